/*
 * Checks how IP rule entries are parsed, going through ParseIPRules and comparing text. Rules are
 * turned into short strings by describe and failures into their full error chain, so that tables
 * of entry and expected text cover both outcomes. The fixture writes small rule-data files once
 * for the suite, and the file references in the tests are resolved against them. Further tests
 * look at the links of the error chain one by one and at the list as a whole: order, duplicates,
 * an entry that fails, and no entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/geodata/rule_parser.h"
#include "common/geodata/site_fixture.h"
#include "common/net/ip.h"

namespace geodata {
namespace {

// An asset directory holding geoip.dat (codes CN, PRIVATE) and my.dat (TAG),
// selected through the environment for the whole test program.
class IPRuleParserTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the tests share these files and must not change
  // them. The directory has to exist before writeList, which writes through dir_.
  static void SetUpTestSuite() {
    dir_ = new testing::AssetDir;
    writeList("geoip.dat", {"CN", "PRIVATE"});
    writeList("my.dat", {"TAG"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void writeList(const std::string& name,
                        const std::vector<std::string>& codes) {
    GeoIPList list;
    for (const std::string& c : codes) {
      GeoIP* e = list.add_entry();
      e->set_code(c);
      CIDR* cidr = e->add_cidr();
      // The length is passed because the bytes contain zeros; read as a C string, the address
      // would end after its first byte.
      cidr->set_ip(std::string("\x0a\0\0\0", 4));
      cidr->set_prefix(8);
    }
    dir_->Write(name, list.SerializeAsString());
  }

  // Static because the suite's set-up and tear-down are static and run outside any single test
  // object.
  static testing::AssetDir* dir_;
};
testing::AssetDir* IPRuleParserTest::dir_ = nullptr;

// "a.b.c.d/len" or "ipv6/len" of a parsed custom rule, "!" first if negated.
std::string describe(const IPRule& r) {
  if (r.has_geoip()) {
    return (r.geoip().reverse_match() ? "!" : "") + r.geoip().file() + ":" +
           r.geoip().code();
  }
  const CIDR& c = r.custom().cidr();
  std::string out = r.custom().reverse_match() ? "!" : "";
  common::net::Addr a;
  if (c.ip().size() == 4) {
    a = common::net::Addr::From4(
        {uint8_t(c.ip()[0]), uint8_t(c.ip()[1]), uint8_t(c.ip()[2]),
         uint8_t(c.ip()[3])});
  } else {
    common::net::Addr::Bytes16 b;
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(c.ip()[i]);
    a = common::net::Addr::From16(b);
    out += "6:";
  }
  return out + a.String() + "/" + std::to_string(c.prefix());
}

// Folds success and failure into one string, so a table row needs no flag for which one it
// expects. The size check is an EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
std::string parseOne(const std::string& entry) {
  auto r = ParseIPRules({entry});
  if (!r) return "error: " + r.error().Text();
  EXPECT_EQ((*r)->size(), 1u);
  return describe((*r)->at(0));
}

TEST_F(IPRuleParserTest, Entries) {
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"!10.0.0.0/8", "!10.0.0.0/8"},
      {"!!10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"2001:db8::1", "6:2001:db8::1/128"},
      {"10.0.0.0/", "10.0.0.0/32"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept as written
      {"[2001:db8::]/32", "6:2001:db8::/32"},
      {" 10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0 /8", "10.0.0.0/8"},
      {"\xe3\x80\x80" "10.0.0.0/8", "10.0.0.0/8"},  // Unicode white space
      {"::ffff:10.0.0.0/8", "10.0.0.0/8"},
      {"::/0", "6:::/0"},
      {"geoip:cn", "geoip.dat:CN"},
      {"geoip:!cn", "!geoip.dat:CN"},
      {"!geoip:cn", "!geoip.dat:CN"},
      {"!geoip:!cn", "geoip.dat:CN"},
      {"geoip:Private", "geoip.dat:PRIVATE"},
      {"ext:my.dat:!tag", "!my.dat:TAG"},
      {"ext-ip:my.dat:tag", "my.dat:TAG"},
      {"ext:geoip.dat:cn", "geoip.dat:CN"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOne(c.entry), c.want) << c.entry;
}

// Each row spells out the whole chain. Length texts that are not a 32-bit number have a third
// link, from parseUint32, which carries no origin; 4294967295 still fits and so fails later, at
// the limit of 32.
TEST_F(IPRuleParserTest, Failures) {
  const std::string p = "error: common/geodata: illegal ip rule: ";
  // Separates the entry from its cause and includes the cause's origin.
  const std::string g = " > common/geodata: ";
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {"::ffff:10.0.0.0/104",
       p + "::ffff:10.0.0.0/104" + g + "CIDR prefix length 104 exceeds max 32"},
      {"10.0.0.0/33", p + "10.0.0.0/33" + g + "CIDR prefix length 33 exceeds max 32"},
      {"::/129", p + "::/129" + g + "CIDR prefix length 129 exceeds max 128"},
      {"10.0.0.0/4294967296",
       p + "10.0.0.0/4294967296" + g +
           "invalid CIDR prefix length: 4294967296 > parsing \"4294967296\": "
           "value out of range"},
      {"10.0.0.0/4294967295",
       p + "10.0.0.0/4294967295" + g +
           "CIDR prefix length 4294967295 exceeds max 32"},
      {"10.0.0.0/-1",
       p + "10.0.0.0/-1" + g +
           "invalid CIDR prefix length: -1 > parsing \"-1\": invalid syntax"},
      {"10.0.0.0/ 8",
       p + "10.0.0.0/ 8" + g +
           "invalid CIDR prefix length:  8 > parsing \" 8\": invalid syntax"},
      {"10.0.0.0/8/8",
       p + "10.0.0.0/8/8" + g +
           "invalid CIDR prefix length: 8/8 > parsing \"8/8\": invalid syntax"},
      {"example.com/8", p + "example.com/8" + g + "unsupported address family"},
      {"10.0.0.0.1", p + "10.0.0.0.1" + g + "unsupported address family"},
      {"fe80::1%en0", p + "fe80::1%en0" + g + "unsupported address family"},
      {"01.2.3.4", p + "01.2.3.4" + g + "unsupported address family"},
      {"GEOIP:cn", p + "GEOIP:cn" + g + "unsupported address family"},
      {"", p + g + "unsupported address family"},
      {"[]", p + "[]" + g + "unsupported address family"},
      {"geoip:", p + "geoip:" + g + "empty code"},
      {"geoip:!!", p + "geoip:!!" + g + "empty code"},
      {"ext:geoip.dat", p + "ext:geoip.dat" + g + "syntax error"},
      {"ext-ip::cn", p + "ext-ip::cn" + g + "empty file"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOne(c.entry), c.want) << c.entry;
}

// The three entries are a code absent from geoip.dat, a file that does not exist, and a negated
// reference whose code my.dat lacks.
TEST_F(IPRuleParserTest, FileReferencesAreChecked) {
  // The store's own message is passed through under the entry.
  for (const char* entry : {"geoip:xx", "ext:none.dat:cn", "!ext:my.dat:cn"}) {
    auto r = ParseIPRules({entry});
    ASSERT_FALSE(r) << entry;
    // The outer message keeps the entry as written, "!" included.
    EXPECT_EQ(r.error().message(), std::string("illegal ip rule: ") + entry);
    EXPECT_FALSE(r.error().cause().ok()) << entry;
    EXPECT_EQ(r.error().cause().origin(), "common/geodata") << entry;
  }
  auto r = ParseIPRules({"geoip:xx"});
  // The cause, by contrast, shows the expanded file name and the upper-cased code.
  EXPECT_EQ(r.error().cause().message(),
            "failed to check code XX from geoip.dat");
}

// "geoip:cn" appears twice and must come back twice, each in its own place.
TEST_F(IPRuleParserTest, ListIsAllOrNothingAndKeepsOrder) {
  auto ok = ParseIPRules({"geoip:cn", "10.0.0.0/8", "geoip:cn", "!::1"});
  ASSERT_TRUE(ok);
  std::vector<std::string> got;
  for (const IPRule& r : **ok) got.push_back(describe(r));
  EXPECT_EQ(got, (std::vector<std::string>{"geoip.dat:CN", "10.0.0.0/8",
                                           "geoip.dat:CN", "!6:::1/128"}));

  // The bad entry stands between two good ones, and neither of them survives.
  auto bad = ParseIPRules({"10.0.0.0/8", "bad", "geoip:cn"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "illegal ip rule: bad");

  // No entries is a success with an empty list, not a failure or a null pointer.
  auto empty = ParseIPRules({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
}

}  // namespace
}  // namespace geodata
