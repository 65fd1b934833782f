/*
 * Tests the matchers from cache keys and set building up to the registry. Most cases compile small
 * rule lists, custom networks or entries of two list files written to a temporary asset directory,
 * and ask the result about addresses in byte form. A log capture shared by the whole suite shows
 * skipped records and whether a set came from the cache, and it is emptied before each test.
 * Pointer comparisons between sets show which callers share one.
 */
#include "common/geodata/ip_matcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_matcher_internal.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/site_fixture.h"
#include "common/log/capture.h"
#include "common/log/log.h"
#include "common/net/ip.h"
#include "common/utils/weak_cache.h"

namespace geodata {
namespace {

using common::log::Capture;

// The byte form a matcher is asked with: 4 bytes for dotted text, 16 for
// IPv6 text (so "::ffff:10.1.2.3" is the 16-byte mapped form).
std::string ip(const std::string& text) {
  auto a = common::net::ParseAddr(text);
  EXPECT_TRUE(a) << text;
  return a->Bytes();
}

CIDR cidr(const std::string& text) {
  auto p = common::net::ParsePrefix(text);
  EXPECT_TRUE(p) << text;
  CIDR c;
  c.set_ip(p->addr.Bytes());
  c.set_prefix(p->bits);
  return c;
}

// Bypasses the text parser, so that a record can carry a length such as 33 for IPv4 or an address
// of 5 bytes.
CIDR rawCIDR(std::string bytes, uint32_t prefix) {
  CIDR c;
  c.set_ip(std::move(bytes));
  c.set_prefix(prefix);
  return c;
}

GeoIPRule ref(const std::string& file, const std::string& code,
              bool reverse = false) {
  GeoIPRule r;
  r.set_file(file);
  r.set_code(code);
  r.set_reverse_match(reverse);
  return r;
}

IPRule custom(const std::string& text, bool reverse = false) {
  IPRule r;
  *r.mutable_custom()->mutable_cidr() = cidr(text);
  r.mutable_custom()->set_reverse_match(reverse);
  return r;
}

IPRule geo(const std::string& file, const std::string& code,
           bool reverse = false) {
  IPRule r;
  *r.mutable_geoip() = ref(file, code, reverse);
  return r;
}

// An asset directory with geoip.dat (CN, PRIVATE, MAPPED) and other.dat (CN),
// and a log capture, for the whole program.
class IPMatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before writeList, which writes through dir_.
    dir_ = new testing::AssetDir;
    writeList("geoip.dat", {{"CN", {"1.0.1.0/24", "1.0.2.0/23", "2400:3200::/32"}},
                            {"PRIVATE", {"10.0.0.0/8", "192.168.0.0/16", "fc00::/7"}},
                            {"MAPPED", {"::ffff:10.0.0.0/104"}}});
    // Uses the code CN again with another network, so a cache key that left out the file name
    // would mix up the two entries.
    writeList("other.dat", {{"CN", {"203.0.113.0/24"}}});
    capture_ = std::make_shared<Capture>();
    common::log::SetHandler(capture_);
  }
  static void TearDownTestSuite() {
    // The handler is taken out before the directory is deleted, and the capture no longer receives
    // records from whatever runs after this suite.
    common::log::SetHandler(nullptr);
    delete dir_;
    dir_ = nullptr;
  }
  // Discards what earlier tests logged, since the capture outlives each test and several tests
  // compare the exact lines.
  void SetUp() override { capture_->TakeLines(); }

  static void writeList(
      const std::string& name,
      const std::vector<std::pair<std::string, std::vector<std::string>>>&
          entries) {
    GeoIPList list;
    for (const auto& [code, nets] : entries) {
      GeoIP* e = list.add_entry();
      e->set_code(code);
      for (const std::string& n : nets) *e->add_cidr() = cidr(n);
    }
    dir_->Write(name, list.SerializeAsString());
  }

  static testing::AssetDir* dir_;
  static std::shared_ptr<Capture> capture_;
};
testing::AssetDir* IPMatcherTest::dir_ = nullptr;
std::shared_ptr<Capture> IPMatcherTest::capture_;

TEST(IPSetKeyTest, SortedDistinctReferences) {
  struct Case {
    std::vector<GeoIPRule> rules;
    std::string key;
  } cases[] = {
      {{ref("geoip.dat", "PRIVATE"), ref("geoip.dat", "CN")},
       "geoip.dat:CN,geoip.dat:PRIVATE,"},
      {{ref("geoip.dat", "CN", true), ref("geoip.dat", "PRIVATE"),
        ref("geoip.dat", "CN"), ref("geoip.dat", "PRIVATE", true),
        ref("geoip.dat", "CN")},
       "geoip.dat:CN,geoip.dat:PRIVATE,"},
      {{ref("b.dat", "CN"), ref("a.dat", "CN")}, "a.dat:CN,b.dat:CN,"},
      // A proper prefix sorts first; bytes compare unsigned.
      {{ref("a\xff", "X"), ref("ab", "X"), ref("a", "X")}, "a:X,ab:X,a\xff:X,"},
      {{ref("f", "AB"), ref("f", "A")}, "f:A,f:AB,"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildGeoIPRulesKey(c.rules), c.key);
}

TEST_F(IPMatcherTest, SetBoundsAndSkippedRecords) {
  struct Case {
    std::vector<CIDR> cidrs;
    int max4, max6;
    std::vector<std::string> logs;
  } cases[] = {
      {{cidr("0.0.0.0/0")}, 254, 255, {}},
      {{cidr("::/0")}, 255, 254, {}},
      {{cidr("10.0.0.0/25"), cidr("10.0.0.128/25")}, 24, 255, {}},
      {{cidr("192.0.2.1/32")}, 32, 255, {}},
      {{cidr("::ffff:10.0.0.0/104")}, 255, 104, {}},
      {{rawCIDR(std::string("\x0a\0\0\0", 4), 33), cidr("::1/128")},
       255,
       128,
       {"Error ignore created invalid prefix from addr 10.0.0.0 and length 33"}},
      {{rawCIDR(std::string(16, '\0'), 129), cidr("::ffff:10.0.0.0/104"),
        rawCIDR(std::string(10, '\0') + std::string("\xff\xff\x0a\0\0\0", 6), 129)},
       255,
       104,
       {"Error ignore created invalid prefix from addr :: and length 129",
        "Error ignore created invalid prefix from addr ::ffff:10.0.0.0 and length 129"}},
      {{rawCIDR("\x01\x02\x03\x04\x05", 8), rawCIDR("", 0), cidr("10.0.0.0/8")},
       8,
       255,
       {"Error ignore invalid IP byte slice: [1 2 3 4 5]",
        "Error ignore invalid IP byte slice: []"}},
  };
  IPSetFactory factory;
  for (const Case& c : cases) {
    auto set = factory.CreateFromCIDRs(c.cidrs);
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)->max4, c.max4);
    EXPECT_EQ((*set)->max6, c.max6);
    // Taking the lines also empties the capture, so each case is compared with its own log records
    // only. Cases with an empty list check that nothing was logged.
    EXPECT_EQ(capture_->TakeLines(), c.logs);
  }

  // Host bits are cleared in the set.
  auto set = factory.CreateFromCIDRs(std::vector<CIDR>{cidr("10.1.2.3/8")});
  ASSERT_TRUE(set);
  auto prefixes = (*set)->ipv4->Prefixes();
  ASSERT_EQ(prefixes.size(), 1u);
  EXPECT_EQ(common::net::ToPrefix(prefixes[0]).String(), "10.0.0.0/8");

  // A failing source fails the build with its own error.
  common::Error boom = common::Error::Plain("boom");
  // One good record is added before the error, so this also shows that a half-filled builder does
  // not turn into a set.
  auto failed = createFrom([&](const CIDRAdd& add) {
    add(cidr("10.0.0.0/8"));
    return boom;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), boom);
}

// Match answers of compiled custom lists.
TEST_F(IPMatcherTest, GroupsAndInversion) {
  struct Case {
    std::string name;
    std::vector<IPRule> rules;
    std::vector<std::pair<std::string, bool>> probes;
  } cases[] = {
      {"network",
       {custom("10.0.0.0/8")},
       {{"10.1.2.3", true},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"::ffff:10.1.2.3", true},
        {"::ffff:192.0.2.1", false}}},
      {"inverted network",
       {custom("10.0.0.0/8", true)},
       {{"192.0.2.1", true},
        {"::ffff:192.0.2.1", true},
        {"10.1.2.3", false},
        {"2001:db8::1", false}}},
      {"inverted networks share one set",
       {custom("10.0.0.0/8", true), custom("192.168.0.0/16", true)},
       {{"8.8.8.8", true}, {"10.1.2.3", false}, {"192.168.1.1", false}}},
      {"network and its inversion",
       {custom("10.0.0.0/8"), custom("10.0.0.0/8", true)},
       {{"10.1.2.3", true}, {"8.8.8.8", true}, {"2001:db8::1", false}}},
      {"IPv6 whole range",
       {custom("::/0")},
       {{"2001:db8::1", true}, {"::", true}, {"10.1.2.3", false}}},
      {"mixed families",
       {custom("2001:db8::/32", true), custom("10.0.0.0/8")},
       {{"2001:db8::1", false},
        {"2001:db9::1", true},
        {"10.0.0.1", true},
        {"11.0.0.1", false}}},
  };
  IPSetFactory factory;
  for (const Case& c : cases) {
    auto m = buildOptimizedIPMatcher(factory, c.rules);
    ASSERT_TRUE(m) << c.name;
    for (const auto& [addr, want] : c.probes) {
      EXPECT_EQ((*m)->Match(ip(addr)), want) << c.name << " " << addr;
    }
    // Neither 4 nor 16 bytes: no address, whatever the inversion.
    for (const std::string& bad : {std::string(5, '\0'), std::string(),
                                   std::string(15, '\x0a')}) {
      EXPECT_FALSE((*m)->Match(bad)) << c.name;
      (*m)->ToggleReverse();
      EXPECT_FALSE((*m)->Match(bad)) << c.name;
      (*m)->ToggleReverse();
    }
  }
}

TEST_F(IPMatcherTest, MappedNetworkInFileNeverMatches) {
  IPSetFactory factory;
  auto m = buildOptimizedIPMatcher(factory, std::vector<IPRule>{geo("geoip.dat", "MAPPED")});
  ASSERT_TRUE(m);
  // The entry is held as an IPv6 /104, but a mapped query is turned into IPv4 before the lookup.
  // Both forms therefore ask the IPv4 family, which has no networks here.
  EXPECT_FALSE((*m)->Match(ip("10.1.2.3")));
  EXPECT_FALSE((*m)->Match(ip("::ffff:10.1.2.3")));
}

TEST_F(IPMatcherTest, CompiledShape) {
  IPSetFactory factory;
  auto one = buildOptimizedIPMatcher(factory, std::vector<IPRule>{custom("10.0.0.0/8")});
  ASSERT_TRUE(one);
  // A single group comes back without the multi-group wrapper around it.
  EXPECT_NE(dynamic_cast<HeuristicIPMatcher*>(one->get()), nullptr);

  auto two = buildOptimizedIPMatcher(
      factory, std::vector<IPRule>{geo("geoip.dat", "CN"), custom("10.0.0.0/8")});
  ASSERT_TRUE(two);
  auto* multi = dynamic_cast<HeuristicMultiIPMatcher*>(two->get());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->matchers().size(), 2u);
  // Custom networks come first, whatever the list's order.
  EXPECT_EQ(multi->matchers()[0]->ipset()->max4, 8);
  // The bound of 32 comes from 2400:3200::/32 and identifies the CN set, just as 8 identifies the
  // custom network above.
  EXPECT_EQ(multi->matchers()[1]->ipset()->max6, 32);
  EXPECT_TRUE((*two)->Match(ip("1.0.2.200")));
  EXPECT_TRUE((*two)->Match(ip("2400:3200::1")));

  auto all = buildOptimizedIPMatcher(
      factory, std::vector<IPRule>{geo("geoip.dat", "CN", true), custom("1.0.0.0/8", true),
                                   geo("geoip.dat", "PRIVATE"), custom("10.0.0.0/8")});
  ASSERT_TRUE(all);
  multi = dynamic_cast<HeuristicMultiIPMatcher*>(all->get());
  ASSERT_NE(multi, nullptr);
  // The rules are given in mixed order, yet the groups come out as custom, inverted custom,
  // referenced, inverted referenced, which gives the flags false, true, false, true.
  std::vector<bool> reversed;
  for (const auto& g : multi->matchers()) reversed.push_back(g->reverse());
  EXPECT_EQ(reversed, (std::vector<bool>{false, true, false, true}));

  auto none = buildOptimizedIPMatcher(factory, std::vector<IPRule>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "common/geodata: no valid ip matcher");
}

TEST_F(IPMatcherTest, FileSetsAreSharedWhileHeld) {
  IPSetFactory factory;
  auto a = factory.GetOrCreateFromGeoIPRules(
      std::vector<GeoIPRule>{ref("geoip.dat", "PRIVATE"), ref("geoip.dat", "CN")});
  ASSERT_TRUE(a);
  // Another order, a repeated reference and inversion flags all lead to the same key, so the set
  // held by the first result is handed out again.
  auto b = factory.GetOrCreateFromGeoIPRules(std::vector<GeoIPRule>{
      ref("geoip.dat", "CN", true), ref("geoip.dat", "PRIVATE", true),
      ref("geoip.dat", "CN")});
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  const std::string key = "geoip.dat:CN,geoip.dat:PRIVATE,";
  EXPECT_EQ(capture_->TakeLines(),
            (std::vector<std::string>{
                "Debug geodata geoip matcher cache MISS " + key,
                "Debug geodata geoip matcher cache HIT " + key}));
  EXPECT_EQ((*a)->max4, 24);  // 1.0.1.0/24 + 1.0.2.0/23 do not merge

  // The same code in another file is another set.
  auto other = factory.GetOrCreateFromGeoIPRules(
      std::vector<GeoIPRule>{ref("other.dat", "CN")});
  // Both handles are still held at this point, so different pointers really mean different sets
  // and not one address used twice.
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), a->get());
  capture_->TakeLines();

  // Once every holder is gone the entries are read again.
  const IPSet* old = a->get();
  a->reset();
  b->reset();
  // Both handles have to be released before this call, as the cache entry lives only while some
  // holder keeps the set.
  utils::DrainRemovals();
  auto c = factory.GetOrCreateFromGeoIPRules(
      std::vector<GeoIPRule>{ref("geoip.dat", "CN"), ref("geoip.dat", "PRIVATE")});
  ASSERT_TRUE(c);
  EXPECT_EQ(capture_->TakeLines(),
            (std::vector<std::string>{"Debug geodata geoip matcher cache MISS " + key}));
  (void)old;
}

// A build for given addresses answers each of them as the full build does:
// in every group kind and inversion, inside and outside the entries'
// networks, in the mapped form, and for a family an inverted entry holds
// networks of but none near the address (where an empty family would wrongly
// answer false) or none at all.
TEST_F(IPMatcherTest, ProbeDirectedBuildsAnswerAsTheFullBuild) {
  // The lists cover plain and inverted references, custom networks and mixtures up to three
  // groups. The inverted MAPPED entry is a family case: it holds IPv6 networks only, so IPv4
  // addresses get false from it even though they lie outside its network.
  const std::vector<std::vector<IPRule>> lists = {
      {geo("geoip.dat", "CN")},
      {geo("geoip.dat", "CN", true)},
      {geo("other.dat", "CN", true)},
      {geo("geoip.dat", "MAPPED"), geo("geoip.dat", "MAPPED", true)},
      {geo("geoip.dat", "PRIVATE", true), custom("1.0.0.0/8")},
      {geo("geoip.dat", "CN"), geo("other.dat", "CN", true),
       custom("10.0.0.0/8", true)},
      {custom("192.168.0.0/16"), custom("10.0.0.0/8"),
       custom("2001:db8::/32", true), custom("2400:3200::/32", true)},
  };
  const char* addrs[] = {"1.0.1.7",     "1.0.3.1",     "8.8.8.8",
                         "10.1.2.3",    "::ffff:10.1.2.3", "203.0.113.9",
                         "2400:3200::1", "2001:db8::1", "fc00::1",
                         "192.168.1.1"};
  IPSetFactory factory;
  for (size_t i = 0; i < lists.size(); ++i) {
    auto full = buildOptimizedIPMatcher(factory, lists[i]);
    ASSERT_TRUE(full);
    for (const char* a : addrs) {
      const std::string probe = ip(a);
      auto probed = buildOptimizedIPMatcher(
          factory, lists[i], std::span<const std::string>(&probe, 1));
      ASSERT_TRUE(probed);
      EXPECT_EQ((*probed)->Match(probe), (*full)->Match(probe))
          << "list " << i << " " << a;
    }
  }

  // Such a set holds only what its probes need, is shared among callers with
  // the same probes, and never reaches callers with other probes or none.
  const std::vector<GeoIPRule> cn = {ref("geoip.dat", "CN")};
  auto all = factory.GetOrCreateFromGeoIPRules(cn);
  const std::vector<std::string> p1 = {ip("8.8.8.8")};
  // The same address in mapped and in plain form: both reduce to one text in the key, so this list
  // must hit the set built for p1.
  const std::vector<std::string> p1again = {ip("::ffff:8.8.8.8"), ip("8.8.8.8")};
  const std::vector<std::string> p2 = {ip("1.0.1.7")};
  auto a = factory.GetOrCreateFromGeoIPRules(cn, p1);
  auto b = factory.GetOrCreateFromGeoIPRules(cn, p1again);
  auto c = factory.GetOrCreateFromGeoIPRules(cn, p2);
  ASSERT_TRUE(all && a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), all->get());
  EXPECT_NE(a->get(), c->get());
  // The full set is asked for again after the probed builds, to show that they did not replace it
  // under the plain key.
  EXPECT_EQ(factory.GetOrCreateFromGeoIPRules(cn)->get(), all->get());
  const std::vector<GeoIPRule> priv = {ref("geoip.dat", "PRIVATE")};
  auto privAll = factory.GetOrCreateFromGeoIPRules(priv);
  auto privOne = factory.GetOrCreateFromGeoIPRules(priv, p1);
  ASSERT_TRUE(privAll && privOne);
  EXPECT_EQ((*privAll)->ipv4->RangeCount(), 2u);
  EXPECT_EQ((*privOne)->ipv4->RangeCount(), 1u);

  // Failures are those of the full build.
  auto missing = factory.GetOrCreateFromGeoIPRules(
      std::vector<GeoIPRule>{ref("geoip.dat", "CN"), ref("geoip.dat", "NONE")}, p1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "common/geodata: failed to load code NONE from geoip.dat > EOF");
}

TEST_F(IPMatcherTest, LoadFailureCachesNothing) {
  IPSetFactory factory;
  const std::vector<GeoIPRule> rules = {ref("geoip.dat", "CN"),
                                        ref("geoip.dat", "NOPE")};
  auto first = factory.GetOrCreateFromGeoIPRules(rules);
  ASSERT_FALSE(first);
  // Loading the entry directly supplies the expected text, so the test checks that the factory
  // passes the loader's error on without wrapping it.
  auto direct = loadIP("geoip.dat", "NOPE");
  ASSERT_FALSE(direct);
  EXPECT_EQ(first.error().Text(), direct.error().Text());
  auto again = factory.GetOrCreateFromGeoIPRules(rules);
  ASSERT_FALSE(again);
  auto logs = capture_->TakeLines();
  // Two equal MISS lines mean that the second call looked for the same key and found nothing,
  // neither a partial set nor a remembered failure.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_NE(logs[1].find("MISS"), std::string::npos);
}

TEST_F(IPMatcherTest, DynamicInversionSurvivesReload) {
  IPSetFactory factory;
  auto compile = [&](std::vector<IPRule> rules) {
    auto m = buildOptimizedIPMatcher(factory, rules);
    EXPECT_TRUE(m);
    return std::move(*m);
  };
  const std::string inside = ip("10.1.2.3"), outside = ip("8.8.8.8");

  // A null rule list will do, because the wrapper only stores it and hands it back through
  // rules().
  DynamicIPMatcher d(nullptr);
  EXPECT_FALSE(d.Match(inside));  // nothing installed yet
  d.Reload(compile({custom("10.0.0.0/8")}));
  EXPECT_TRUE(d.Match(inside));

  d.ToggleReverse();
  EXPECT_FALSE(d.Match(inside));
  EXPECT_TRUE(d.Match(outside));
  d.Reload(compile({custom("10.0.0.0/8")}));  // one toggle carried over
  EXPECT_TRUE(d.Match(outside));
  // This toggle brings the wrapper's flag back to false, so the next Reload leaves the new matcher
  // as compiled.
  d.ToggleReverse();
  d.Reload(compile({custom("10.0.0.0/8")}));  // two toggles: none
  EXPECT_TRUE(d.Match(inside));
  EXPECT_FALSE(d.Match(outside));

  // An explicit setting is repeated on the new matcher and overrides the
  // per-group flags of a multi-group matcher.
  DynamicIPMatcher s(nullptr);
  // Called before anything is installed, so the setting can only be remembered and takes effect at
  // the Reload that follows.
  s.SetReverse(false);
  s.Reload(compile({custom("10.0.0.0/8"), custom("192.168.0.0/16", true)}));
  auto* multi = dynamic_cast<const HeuristicMultiIPMatcher*>(s.inner());
  ASSERT_NE(multi, nullptr);
  EXPECT_FALSE(multi->matchers()[1]->reverse());
  EXPECT_FALSE(s.Match(outside));
  EXPECT_TRUE(s.Match(ip("192.168.1.1")));

  s.ToggleReverse();  // flips each group's own flag
  EXPECT_TRUE(multi->matchers()[0]->reverse());
  EXPECT_TRUE(multi->matchers()[1]->reverse());
  EXPECT_TRUE(s.Match(outside));
  s.SetReverse(true);
  s.Reload(compile({custom("10.0.0.0/8"), custom("192.168.0.0/16", true)}));
  // The pointer has to be fetched again: the earlier one still leads to the retired matcher, whose
  // flags say nothing about the new one.
  multi = dynamic_cast<const HeuristicMultiIPMatcher*>(s.inner());
  EXPECT_TRUE(multi->matchers()[0]->reverse());
  EXPECT_TRUE(multi->matchers()[1]->reverse());
}

TEST_F(IPMatcherTest, ListOperations) {
  IPSetFactory factory;
  auto m = buildOptimizedIPMatcher(factory, std::vector<IPRule>{custom("10.0.0.0/8")});
  ASSERT_TRUE(m);
  const std::vector<std::string> mixed = {ip("10.0.0.1"), ip("8.8.8.8"),
                                          ip("10.0.0.2")};
  const std::vector<std::string> inside = {ip("10.0.0.1"), ip("10.9.9.9")};
  EXPECT_TRUE((*m)->AnyMatch(mixed));
  EXPECT_FALSE((*m)->Matches(mixed));
  EXPECT_TRUE((*m)->Matches(inside));
  // An empty list gives false for both operations, although "every address matches" would hold
  // trivially for it.
  EXPECT_FALSE((*m)->Matches({}));
  EXPECT_FALSE((*m)->AnyMatch({}));
  auto [in, out] = (*m)->FilterIPs(mixed);
  // The addresses at positions 0 and 2 match and keep their order, which leaves position 1 for the
  // other half.
  EXPECT_EQ(in, (std::vector<std::string>{mixed[0], mixed[2]}));
  EXPECT_EQ(out, (std::vector<std::string>{mixed[1]}));
}

TEST_F(IPMatcherTest, RegistryBuildsSharedMatchers) {
  IPRegistry registry;
  auto rules1 = std::make_shared<const std::vector<IPRule>>(
      std::vector<IPRule>{geo("geoip.dat", "CN"), custom("10.0.0.0/8")});
  auto rules2 = std::make_shared<const std::vector<IPRule>>(
      std::vector<IPRule>{geo("geoip.dat", "CN", true)});
  auto m1 = registry.BuildIPMatcher(rules1);
  auto m2 = registry.BuildIPMatcher(rules2);
  ASSERT_TRUE(m1 && m2);
  auto* d1 = dynamic_cast<DynamicIPMatcher*>(m1->get());
  auto* d2 = dynamic_cast<DynamicIPMatcher*>(m2->get());
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->rules(), rules1);
  auto* multi = dynamic_cast<const HeuristicMultiIPMatcher*>(d1->inner());
  auto* single = dynamic_cast<const HeuristicIPMatcher*>(d2->inner());
  ASSERT_TRUE(multi && single);
  // Index 1 is the referenced group, since the custom network takes index 0. Equal pointers show
  // that two separate builds of one registry share the CN set, even though only the second inverts
  // it.
  EXPECT_EQ(multi->matchers()[1]->ipset().get(), single->ipset().get());

  EXPECT_TRUE((*m1)->Match(ip("::ffff:1.0.1.1")));
  EXPECT_FALSE((*m2)->Match(ip("::ffff:1.0.1.1")));
  EXPECT_TRUE((*m2)->Match(ip("::ffff:8.8.8.8")));

  auto empty = registry.BuildIPMatcher(
      std::make_shared<const std::vector<IPRule>>());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "common/geodata: no valid ip matcher");
  // The custom network alone would compile, but a reference that cannot be loaded fails the whole
  // list instead of being left out.
  auto missing = registry.BuildIPMatcher(std::make_shared<const std::vector<IPRule>>(
      std::vector<IPRule>{custom("10.0.0.0/8"), geo("none.dat", "CN")}));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace geodata
