/*
 * Checks how domain rule entries are parsed, through ParseDomainRules alone. The fixture writes
 * two site files before each test, and describe turns a parsed rule into a string that tables of
 * entries can be compared with. Failures are checked by their error text, which must name the
 * entry and carry the cause. The last test also removes a file partway through, so the order of
 * its steps matters.
 */
#include "common/geodata/rule_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/site_fixture.h"

namespace geodata {
namespace {

using testing::AssetDir;

// Files are written anew for each test, unlike a suite-wide set-up, so a test may remove one
// without upsetting the others.
class DomainRuleParsing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code "A:B" contains a colon itself, which lets "geosite:a:b" show that only the first
    // colon after the file name separates.
    assets_.WriteSites("geosite.dat", {{"CN", {{kDomain, "cn"}}},
                                       {"A:B", {{kFull, "x"}}}});
    assets_.WriteSites("my.dat", {{"TAG", {{kFull, "tag.example"}}}});
  }
  AssetDir assets_;
};

// What one entry becomes: "site file/code/attrs" or "custom type/value".
std::string describe(const DomainRule& r) {
  // Without attributes the text ends in a slash, as in "site geosite.dat/CN/".
  if (r.has_geosite()) {
    return "site " + r.geosite().file() + "/" + r.geosite().code() + "/" +
           r.geosite().attrs();
  }
  return "custom " + TypeName(r.custom().type()) + "/" + r.custom().value();
}

// Prefixes must match exactly: "GEOSITE:cn", "!geosite:cn" and "Full:x" are taken whole as
// patterns of the default type. Codes come back in upper case and attributes in lower case, while
// custom values keep their case.
TEST_F(DomainRuleParsing, EntriesBecomeRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"geosite:cn", "site geosite.dat/CN/"},
      {"geosite:cn@Ads@!cn", "site geosite.dat/CN/ads@!cn"},
      {"geosite:a:b", "site geosite.dat/A:B/"},
      {"ext:my.dat:tag", "site my.dat/TAG/"},
      {"ext-domain:my.dat:tag", "site my.dat/TAG/"},
      {"ext-site:my.dat:tag", "site my.dat/TAG/"},
      {"GEOSITE:cn", "custom Substr/GEOSITE:cn"},
      {"!geosite:cn", "custom Substr/!geosite:cn"},
      {" example.com", "custom Substr/ example.com"},
      {"Example.COM", "custom Substr/Example.COM"},
      {"dotless:", "custom Regex/^[^.]*$"},
      {"dotless:foo", "custom Regex/^[^.]*foo[^.]*$"},
      {"dotless:a+", "custom Regex/^[^.]*a+[^.]*$"},
      {"keyword:", "custom Substr/"},
      {"keyword:Ads", "custom Substr/Ads"},
      {"domain:", "custom Domain/"},
      {"domain:Example.com", "custom Domain/Example.com"},
      {"full:x:y", "custom Full/x:y"},
      {"regexp:domain:x", "custom Regex/domain:x"},
      {"regexp:(", "custom Regex/("},
      {"Full:x", "custom Substr/Full:x"},
  };
  for (const auto& [entry, want] : cases) {
    auto rules = ParseDomainRules({entry}, kSubstr);
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(rules) << entry << ": " << rules.error().Text();
    ASSERT_EQ((*rules)->size(), 1u);
    EXPECT_EQ(describe((**rules)[0]), want) << entry;
  }
}

// Uses a default other than the kSubstr of the other tests, to show that the argument decides the
// type.
TEST_F(DomainRuleParsing, DefaultTypeAppliesToPlainEntries) {
  auto rules = ParseDomainRules({"example.com"}, kFull);
  ASSERT_TRUE(rules);
  EXPECT_EQ(describe((**rules)[0]), "custom Full/example.com");
}

// Indexes 2 and 3 are the two adjacent "a" entries, the likeliest to be merged if duplicates were
// dropped.
TEST_F(DomainRuleParsing, OrderAndDuplicatesAreKept) {
  auto rules = ParseDomainRules({"a", "geosite:cn", "a", "a"}, kSubstr);
  ASSERT_TRUE(rules);
  ASSERT_EQ((*rules)->size(), 4u);
  EXPECT_EQ(describe((**rules)[1]), "site geosite.dat/CN/");
  EXPECT_EQ(describe((**rules)[2]), describe((**rules)[3]));
}

// Each bad entry sits between two good ones, so the message must pick out the right one and the
// good ones must not rescue the list.
TEST_F(DomainRuleParsing, FailuresNameTheEntryAndCarryTheCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ext:my.dat", "syntax error"},
      {"ext::cn", "empty file"},
      {"geosite:", "empty code"},
      {"geosite:@ads", "empty code"},
      {"geosite:cn@", "empty attr"},
      {"geosite:cn@@ads", "empty attr"},
      {"dotless:a.b", "substr in dotless rule should not contain a dot"},
  };
  for (const auto& [entry, cause] : cases) {
    auto rules = ParseDomainRules({"fine", entry, "also fine"}, kSubstr);
    ASSERT_FALSE(rules) << entry;
    EXPECT_EQ(rules.error().Text(), "common/geodata: illegal domain rule: " +
                                        entry + " > common/geodata: " + cause);
  }
}

TEST_F(DomainRuleParsing, FileReferencesAreChecked) {
  // Has to run while geosite.dat still exists, so that the failure is about the code and not the
  // file.
  auto noCode = ParseDomainRules({"geosite:us"}, kSubstr);
  ASSERT_FALSE(noCode);
  EXPECT_EQ(noCode.error().message(), "illegal domain rule: geosite:us");
  EXPECT_EQ(noCode.error().cause().message(),
            "failed to check code US from geosite.dat");

  // The file was there for the parse above, so this also shows that its removal is noticed by the
  // next one.
  assets_.Remove("geosite.dat");
  auto noFile = ParseDomainRules({"geosite:cn"}, kSubstr);
  ASSERT_FALSE(noFile);
  EXPECT_EQ(noFile.error().message(), "illegal domain rule: geosite:cn");
  EXPECT_EQ(noFile.error().cause().message(), "failed to open geosite.dat");

  // The file name is confined to the asset directory.
  auto escape = ParseDomainRules({"ext:../my.dat:tag"}, kSubstr);
  // The failure reads the same as for a file that does not exist, with the path as written.
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().cause().message(), "failed to open ../my.dat");
}

}  // namespace
}  // namespace geodata
