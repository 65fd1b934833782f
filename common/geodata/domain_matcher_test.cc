/*
 * Exercises domain lists from single records up to registered wrappers, using small site-list
 * files that each fixture writes and a log capture that shows what was skipped or cached. Rules
 * made by the helpers go through a factory, and the result is judged by the names it matches, by
 * pointer equality where sharing matters, and by the size of its inner groups. The probe tests
 * take the whole-list matcher as their reference. Cached matchers live only while a caller holds
 * them, so tests that count entries first release their results and then drain pending removals.
 */
#include "common/geodata/domain_matcher.h"

#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/domain_matcher_internal.h"
#include "common/geodata/domain_registry.h"
#include "common/geodata/domain_registry_internal.h"
#include "common/geodata/uuid_internal.h"
#include "common/geodata/rule_parser.h"
#include "common/geodata/site_fixture.h"
#include "common/log/capture.h"

namespace geodata {
namespace {

using common::log::Severity;
using testing::AssetDir;

DomainRule custom(Domain_Type type, std::string value) {
  DomainRule r;
  r.mutable_custom()->set_type(type);
  r.mutable_custom()->set_value(std::move(value));
  return r;
}

// Empty attrs means no filter, so every record of the entry is taken.
DomainRule site(std::string file, std::string code, std::string attrs = "") {
  DomainRule r;
  r.mutable_geosite()->set_file(std::move(file));
  r.mutable_geosite()->set_code(std::move(code));
  r.mutable_geosite()->set_attrs(std::move(attrs));
  return r;
}

// Returns a shared list, so a later comparison of two lists tests that they are the same object,
// not that their rules are equal.
DomainRuleList list(std::vector<DomainRule> rules) {
  return std::make_shared<const std::vector<DomainRule>>(std::move(rules));
}

TEST(ParseDomain, KindsAndFailures) {
  struct Case {
    int type;
    std::string value;
    std::string want;  // String() of the matcher, or the error text
  };
  // Keywords, domains and full names are lowered, including letters beyond ASCII, while an
  // expression keeps its case because case is part of its meaning. Type 7 has no matcher kind and
  // must come back as an error rather than fall into a default.
  const std::vector<Case> cases = {
      {kSubstr, "Ads", "keyword:ads"},
      {kDomain, "Example.COM", "domain:example.com"},
      {kFull, "\xc3\x89T\xc3\x89", "full:\xc3\xa9t\xc3\xa9"},
      {kRegex, "^A[0-9]$", "regexp:^A[0-9]$"},
      {7, "x", "common/geodata: unknown domain type: 7"},
  };
  for (const Case& c : cases) {
    Domain d;
    d.set_type(static_cast<Domain_Type>(c.type));
    d.set_value(c.value);
    auto m = parseDomain(&d);
    // One string covers both outcomes: the matcher's own text on success, the error's text on
    // failure.
    EXPECT_EQ(m ? (*m)->String() : m.error().Text(), c.want) << c.value;
  }
  auto nil = parseDomain(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "common/geodata: domain must not be nil");

  Domain bad;
  bad.set_type(kRegex);
  bad.set_value("(");
  auto compiled = parseDomain(&bad);
  ASSERT_FALSE(compiled);
  // Only a fragment is compared, because the rest of the message comes from the expression
  // compiler.
  EXPECT_NE(compiled.error().Text().find("missing )"), std::string::npos)
      << compiled.error().Text();
}

// Within one build an expression is compiled once: its entries share the
// matcher, and a failed one its error.
TEST(ParseDomain, RegexCacheSharesCompiledExpressions) {
  regexCache cache;
  auto parse = [&cache](int type, const std::string& value) {
    Domain d;
    d.set_type(static_cast<Domain_Type>(type));
    d.set_value(value);
    return parseDomain(&d, &cache);
  };
  // The key is the source text exactly as written, so expressions that differ only in case are
  // compiled separately and match differently.
  auto a = parse(kRegex, "\\.cn$");
  auto b = parse(kRegex, "\\.cn$");
  auto other = parse(kRegex, "\\.CN$");
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), other->get());
  EXPECT_TRUE((*a)->Match("a.cn"));
  EXPECT_FALSE((*other)->Match("a.cn"));
  auto bad1 = parse(kRegex, "(");
  auto bad2 = parse(kRegex, "(");
  ASSERT_FALSE(bad1);
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad1.error().Text(), bad2.error().Text());
  // A keyword with the same text as a cached expression must not be given that expression's
  // matcher; the cache is for the regex type alone.
  auto keyword = parse(kSubstr, "\\.cn$");
  ASSERT_TRUE(keyword);
  EXPECT_EQ((*keyword)->String(), "keyword:\\.cn$");
  // The three entries are the two spellings of the suffix expression and the failed "(", whose
  // error is kept like a result. The keyword added none.
  EXPECT_EQ(cache.size(), 3u);
}

TEST(BuildDomainRulesKey, TextOfTheList) {
  // Every rule ends in a comma, and a site reference keeps its "@" even with no attributes. Custom
  // rules are part of the key too, since they change what the compiled matcher answers.
  std::vector<DomainRule> rules = {site("geosite.dat", "CN"),
                                   custom(kDomain, "example.com")};
  EXPECT_EQ(buildDomainRulesKey(rules), "geosite.dat:CN@,Domain:example.com,");
  std::vector<DomainRule> swapped = {custom(kDomain, "example.com"),
                                     site("geosite.dat", "CN", "ads")};
  EXPECT_EQ(buildDomainRulesKey(swapped), "Domain:example.com,geosite.dat:CN@ads,");
  // With no site reference the key is empty, which tells the factory not to cache.
  std::vector<DomainRule> customOnly = {custom(kFull, "a"), custom(kRegex, "b")};
  EXPECT_EQ(buildDomainRulesKey(customOnly), "");
}

class DomainFactory : public ::testing::Test {
 protected:
  // The capture is installed before any build so that no message is lost. In CN the broken
  // expression sits at index 2, counted from zero, and the log checks below depend on that
  // position.
  void SetUp() override {
    log_ = std::make_shared<common::log::Capture>();
    common::log::SetHandler(log_);
    assets_.WriteSites(
        "geosite.dat",
        {{"CN", {{kDomain, "cn"}, {kFull, "Baidu.com"}, {kRegex, "(bad"},
                 {kSubstr, "qq"}, {kRegex, "^cdn[0-9]+\\.example\\.org$"}}},
         {"ADS", {{kDomain, "ads.example", {"ads"}}, {kDomain, "track.example"}}},
         {"MIXED",
          {{kFull, "\xc3\x89T\xc3\x89.FR"},
           {kDomain, "Shop.Example-With-A-Long-Label.COM"},
           {kDomain, "A.B"},
           {kSubstr, "\xc3\x89" "COLE"}}}});
  }
  // The handler outlives a single test, so it is cleared here to keep later messages out of this
  // capture. Removals are drained while the factory member still exists.
  void TearDown() override {
    common::log::SetHandler(nullptr);
    utils::DrainRemovals();
  }

  AssetDir assets_;
  std::shared_ptr<common::log::Capture> log_;
  MphDomainMatcherFactory factory_;
};

TEST_F(DomainFactory, SiteEntryCompilesAndSkipsInvalidRecords) {
  std::vector<DomainRule> rules = {site("geosite.dat", "CN")};
  auto m = factory_.BuildMatcher(rules);
  // A broken expression inside a site entry does not fail the build; the entry's other records
  // still take effect.
  ASSERT_TRUE(m) << m.error().Text();
  for (const char* yes : {"shop.example.cn", "cn", "baidu.com", "www.qq.com",
                          "cdn12.example.org"}) {
    EXPECT_TRUE((*m)->MatchAny(yes)) << yes;
  }
  for (const char* no : {"www.baidu.com", "example.com", "cdn.example.org"}) {
    EXPECT_FALSE((*m)->MatchAny(no)) << no;
  }
  auto errors = log_->Texts(Severity::kError);
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 makes this a starts-with test; the compile error that
  // follows the prefix is left open.
  EXPECT_EQ(errors[0].rfind("ignore invalid geosite entry in geosite.dat:CN at index 2, ", 0), 0u)
      << errors[0];
}

// Site-list patterns are lower-cased as custom ones are, whatever their
// length and script.
TEST_F(DomainFactory, SitePatternsAreLowerCased) {
  std::vector<DomainRule> rules = {site("geosite.dat", "MIXED")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m) << m.error().Text();
  // The last literal is split after \xa9 because the "c" of "cole" is a hex digit and would
  // otherwise be read as part of the escape.
  for (const char* yes :
       {"\xc3\xa9t\xc3\xa9.fr", "shop.example-with-a-long-label.com",
        "x.shop.example-with-a-long-label.com", "a.b", "c.a.b",
        "une-\xc3\xa9" "cole.fr"}) {
    EXPECT_TRUE((*m)->MatchAny(yes)) << yes;
  }
  // Lowering applies to the patterns, not to the name asked, so callers must pass lower case. "ab"
  // shows that the dot in "a.b" is an ordinary character.
  for (const char* no : {"\xc3\x89T\xc3\x89.FR", "x.\xc3\xa9t\xc3\xa9.fr",
                         "Shop.Example-With-A-Long-Label.COM", "ab"}) {
    EXPECT_FALSE((*m)->MatchAny(no)) << no;
  }
}

TEST_F(DomainFactory, AttributeFilterSelectsRecords) {
  // Only ads.example carries the attribute, so track.example is left out of the compiled list.
  std::vector<DomainRule> rules = {site("geosite.dat", "ADS", "ads")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->MatchAny("x.ads.example"));
  EXPECT_FALSE((*m)->MatchAny("track.example"));
}

TEST_F(DomainFactory, CacheSharesWhileHeldAndForgetsAfter) {
  // One site reference is enough to make the whole list cacheable, custom rule included.
  std::vector<DomainRule> rules = {site("geosite.dat", "CN"),
                                   custom(kDomain, "example.com")};
  auto first = factory_.BuildMatcher(rules);
  auto second = factory_.BuildMatcher(rules);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(log_->Texts(Severity::kDebug),
            (std::vector<std::string>{
                "geodata mph domain matcher cache MISS for 2 rules",
                "geodata mph domain matcher cache HIT for 2 rules"}));

  // The same rules in another order are another list.
  std::vector<DomainRule> swapped = {rules[1], rules[0]};
  // The key follows the order of the rules, so swapping them gives a different key and a separate
  // matcher.
  auto other = factory_.BuildMatcher(swapped);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());

  // The swapped build logged its own MISS, which must go before the next log check. All three
  // results are then released: first and second hold the same matcher, so dropping just one would
  // keep it alive.
  log_->Clear();
  *first = nullptr;
  *second = nullptr;
  *other = nullptr;
  // An expired entry may still await removal, so the count is reliable only after draining.
  utils::DrainRemovals();
  EXPECT_EQ(factory_.CachedEntries(), 0u);
  auto third = factory_.BuildMatcher(rules);
  ASSERT_TRUE(third);
  EXPECT_EQ(log_->Texts(Severity::kDebug),
            (std::vector<std::string>{
                "geodata mph domain matcher cache MISS for 2 rules"}));
}

TEST_F(DomainFactory, CustomListsAreNeverCached) {
  // No rule here names a site list, so the build bypasses the cache and logs neither HIT nor MISS.
  std::vector<DomainRule> rules = {custom(kDomain, "example.com"),
                                   custom(kFull, "test.org")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m);
  for (const char* yes : {"example.com", "a.example.com", "test.org"}) {
    EXPECT_TRUE((*m)->MatchAny(yes)) << yes;
  }
  EXPECT_FALSE((*m)->MatchAny("a.test.org"));
  EXPECT_EQ(factory_.CachedEntries(), 0u);
  EXPECT_TRUE(log_->Texts(Severity::kDebug).empty());
}

TEST_F(DomainFactory, FailuresCacheNothing) {
  // A broken custom expression fails the whole build, whereas the broken one inside CN is merely
  // logged and skipped.
  std::vector<DomainRule> badRegex = {site("geosite.dat", "CN"),
                                      custom(kRegex, "(")};
  auto r1 = factory_.BuildMatcher(badRegex);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().Text().find("missing )"), std::string::npos);

  // The valid custom rule ahead of the unreadable file does not rescue the list; there are no
  // partial results.
  std::vector<DomainRule> missing = {custom(kDomain, "example.com"),
                                     site("nope.dat", "CN")};
  auto r2 = factory_.BuildMatcher(missing);
  ASSERT_FALSE(r2);
  // message() leaves out the "common/geodata: " prefix that Text() puts in front.
  EXPECT_EQ(r2.error().message(), "failed to open nope.dat");

  auto r3 = factory_.BuildMatcher({});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Text(), "common/geodata: empty domain rule list");
  utils::DrainRemovals();
  EXPECT_EQ(factory_.CachedEntries(), 0u);
}

TEST_F(DomainFactory, RegistryWrapsAndRegistersEachBuild) {
  DomainRegistry registry(newDomainMatcherFactory());
  auto empty = registry.BuildDomainMatcher(list({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "common/geodata: empty domain rule list");
  // A failed build must leave no registration behind.
  EXPECT_EQ(registry.TableEntries(), 0u);

  DomainRuleList rules = list({site("geosite.dat", "CN")});
  // Both results stay held, so the second build finds the first one's compiled matcher in the
  // factory's cache. Each call still gets its own wrapper, which can then be reloaded on its own.
  auto a = registry.BuildDomainMatcher(rules);
  auto b = registry.BuildDomainMatcher(rules);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  auto* da = dynamic_cast<DynamicDomainMatcher*>(a->get());
  auto* db = dynamic_cast<DynamicDomainMatcher*>(b->get());
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(da, db);
  EXPECT_EQ(da->inner(), db->inner());
  EXPECT_EQ(da->rules(), rules);
  EXPECT_TRUE((*a)->MatchAny("example.cn"));
  // The table counts wrappers, not compiled matchers: two entries although the inner matcher is
  // shared.
  EXPECT_EQ(registry.TableEntries(), 2u);
  *a = nullptr;
  *b = nullptr;
  utils::DrainRemovals();
  EXPECT_EQ(registry.TableEntries(), 0u);
}

// Records of every form the perfect-hash group and the automaton accept,
// with the names each can match; unknown types and invalid expressions are
// skipped by both builds.
class ProbeDirected : public DomainFactory {
 protected:
  // The base set-up comes first because it installs the log capture and writes geosite.dat, which
  // one of the probe tests also reads.
  void SetUp() override {
    DomainFactory::SetUp();
    assets_.WriteSites(
        "probe.dat",
        {{"P",
          {{kFull, ".Lead.example"},
           {kDomain, ".dot.example"},
           {kDomain, "\xe2\x84\xaa.example"},  // the Kelvin sign: "k.example"
           {kFull, ""},
           {kDomain, "Up.EXAMPLE"},
           {kSubstr, "\xc3\xa9"},  // two bytes outside the alphabet
           {kSubstr, "MiD"},
           {kRegex, "^r[0-9]+\\.example$"},
           {kRegex, "(broken"},
           {static_cast<Domain_Type>(9), "nine.example"},
           {kFull, "attr.example", {"x"}},
           {kDomain, "end.\xe2\x84\xaa"},    // ends in the Kelvin sign
           {kFull, "CAF\xc3\x89"},            // "café" in upper case
           {kSubstr, "Q"},
           {kDomain, "z"}}},
         {"EMPTYKW", {{kSubstr, ""}, {kDomain, "other.example"}}}});
  }
};

TEST_F(ProbeDirected, AnswersEveryProbeAsTheWholeList) {
  const std::vector<std::vector<DomainRule>> lists = {
      {site("probe.dat", "P")},
      {site("probe.dat", "P", "x")},
      {site("probe.dat", "EMPTYKW")},
      {custom(kFull, ".Cu.example"), custom(kSubstr, "kw"),
       custom(kRegex, "^a+$"), site("probe.dat", "P")},
  };
  // "end.k" checks that a pattern may be longer than the name it matches: "end." plus the Kelvin
  // sign is 7 bytes, but lowers to the 5 bytes of "end.k". A length test before lowering would
  // wrongly drop it, so the probe applies that test early only to ASCII values.
  const std::vector<std::string> names = {
      ".lead.example", "a.lead.example", "lead.example", "x.dot.example",
      "dot.example", "k.example", "a.k.example", "", "up.example",
      "b.up.example", "a__b", "a-b", "xmidx", "r12.example", "r.example",
      "nine.example", "attr.example", "a.z", "z", "x.cu.example",
      "cu.example", "akwb", "aaa", "nothing.at.all", "end.k", "a.end.k",
      "caf\xc3\xa9", "aqa"};
  for (const auto& rules : lists) {
    MphDomainMatcherFactory whole;
    auto full = whole.BuildMatcher(rules);
    ASSERT_TRUE(full) << full.error().Text();
    for (const std::string& name : names) {
      // A fresh factory for each name keeps every build independent of earlier cached results.
      MphDomainMatcherFactory directed;
      auto probed = directed.BuildMatcher(rules, std::span(&name, 1));
      ASSERT_TRUE(probed) << probed.error().Text();
      EXPECT_EQ((*probed)->MatchAny(name), (*full)->MatchAny(name))
          << buildDomainRulesKey(rules) << " name " << name;
    }
    // All names together take a different path from one alone: the probe prepares its packed tail
    // comparison only when it holds exactly one name.
    MphDomainMatcherFactory directed;
    auto all = directed.BuildMatcher(rules, names);
    ASSERT_TRUE(all) << all.error().Text();
    for (const std::string& name : names) {
      EXPECT_EQ((*all)->MatchAny(name), (*full)->MatchAny(name)) << name;
    }
  }
}

// What a name needs is its own records and nothing more: the empty full
// pattern (which the perfect-hash group keeps for the empty name) and those
// that can match it. Per name: keys of the group, then whether the automaton
// and the expression list exist.
TEST_F(ProbeDirected, BuildsOnlyWhatCanMatch) {
  auto groups = [&](std::string name) {
    std::vector<DomainRule> rules = {site("probe.dat", "P")};
    auto m = factory_.BuildMatcher(rules, std::span(&name, 1));
    EXPECT_TRUE(m) << m.error().Text();
    // The cast to a reference throws if the factory ever returns another type, so the counts
    // cannot come from the wrong object.
    const auto& v = dynamic_cast<const mphDomainMatcher&>(**m).matcher();
    return std::vector<int>{v.mph() != nullptr ? int(v.mph()->n1()) : 0,
                            v.ac() != nullptr, v.regex() != nullptr};
  };
  // The single key is the empty full pattern, which is a suffix of every name and so always passes
  // the filter.
  EXPECT_EQ(groups("nothing.at.all"), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(groups("r7.example"), (std::vector<int>{1, 0, 1}));
  // The second key is k.example, stored with the Kelvin sign and admitted only after lowering.
  EXPECT_EQ(groups("a.k.example"), (std::vector<int>{2, 0, 0}));
  // Just two records pass here, the empty pattern and ".lead.example", yet the group has three
  // keys, so this number is not a count of records. The full pattern is admitted although it
  // cannot equal the name, because the filter tests suffixes for both kinds.
  EXPECT_EQ(groups("a.lead.example"), (std::vector<int>{3, 0, 0}));
  // "MiD" is found in "amidb" because the keyword search ignores ASCII case.
  EXPECT_EQ(groups("amidb"), (std::vector<int>{1, 1, 0}));
}

TEST_F(ProbeDirected, CachedApartUnderTheProbes) {
  std::vector<DomainRule> rules = {site("probe.dat", "P")};
  const std::string a = "k.example", b = "nothing.at.all";
  auto whole = factory_.BuildMatcher(rules);
  auto pa = factory_.BuildMatcher(rules, std::span(&a, 1));
  auto pa2 = factory_.BuildMatcher(rules, std::span(&a, 1));
  auto pb = factory_.BuildMatcher(rules, std::span(&b, 1));
  ASSERT_TRUE(whole && pa && pa2 && pb);
  EXPECT_EQ(pa->get(), pa2->get());
  EXPECT_NE(pa->get(), pb->get());
  EXPECT_NE(pa->get(), whole->get());
  // Only its own probe is asked; for any other name this matcher's answer is unspecified.
  EXPECT_TRUE((*pa)->MatchAny(a));
  // Four builds leave three entries: the whole list and one for each distinct probe, the repeated
  // probe having reused its own.
  EXPECT_EQ(factory_.CachedEntries(), 3u);
  // No probes: the whole list, from its own cache entry.
  auto none = factory_.BuildMatcher(rules, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), whole->get());
}

// The probe sees records only after the decoder has checked them, and the
// log's index counts the records it dropped.
TEST_F(ProbeDirected, FailsAndLogsAsTheWholeList) {
  // Entry D: a valid record, then one whose value runs past its record.
  std::string body = "\x0a\x01" "D" "\x12\x06\x08\x02\x12\x02ok"
                     "\x12\x05\x08\x02\x12\x09x";
  // One byte can hold the length because the body is 18 bytes; from 128 on it would need a longer
  // encoding. Inside, the last record is 5 bytes long but declares a 9-byte value with a single
  // byte left.
  std::string file = "\x0a" + std::string(1, static_cast<char>(body.size())) + body;
  std::ofstream(assets_.path() + "/bad.dat", std::ios::binary) << file;
  std::vector<DomainRule> bad = {site("bad.dat", "D")};
  // This name can match nothing in the entry, so an equal error shows that the damaged record is
  // decoded before the filter could discard it.
  const std::string name = "nothing.at.all";
  auto full = factory_.BuildMatcher(bad);
  auto probed = factory_.BuildMatcher(bad, std::span(&name, 1));
  ASSERT_FALSE(full);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Text(), full.error().Text());

  // For "baidu.com" the probe drops "cn" at index 0, yet the broken expression must still be
  // reported at index 2, its place in the stored entry.
  std::vector<DomainRule> cn = {site("geosite.dat", "CN")};
  const std::string baidu = "baidu.com";
  auto m = factory_.BuildMatcher(cn, std::span(&baidu, 1));
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->MatchAny(baidu));
  auto errors = log_->Texts(Severity::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ignore invalid geosite entry in geosite.dat:CN at index 2, ", 0), 0u)
      << errors[0];
}

// A list that names one entry many times reads it once; another attribute
// filter is another reference.
TEST_F(DomainFactory, RepeatedReferencesLoadOnce) {
  // The spellings "ads" and "ADS" name the same entry, so 6001 rules come down to two distinct
  // references: one filtered by attribute, one not.
  std::vector<std::string> entries(3000, "geosite:ads@ads");
  entries.push_back("geosite:ads");
  entries.insert(entries.end(), 3000, "geosite:ADS");
  auto rules = ParseDomainRules(entries, kSubstr);
  ASSERT_TRUE(rules) << rules.error().Text();
  auto m = factory_.BuildMatcher(**rules);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->MatchAny("a.ads.example"));
  EXPECT_TRUE((*m)->MatchAny("track.example"));
  // A domain pattern matches itself and names below it, never a parent such as "example".
  EXPECT_FALSE((*m)->MatchAny("example"));
  const auto& v = dynamic_cast<const mphDomainMatcher&>(**m).matcher();
  // ads.example and track.example, once each, with two rule indices.
  EXPECT_EQ(v.mph()->n1(), 2u);

  // With the file gone, the failure already comes from parsing the rules, before any factory is
  // involved.
  std::vector<std::string> gone = {"geosite:ads", "geosite:ads"};
  assets_.Remove("geosite.dat");
  auto missing = ParseDomainRules(gone, kSubstr);
  ASSERT_FALSE(missing);
}

TEST(DynamicDomainMatcher, ReloadSwapsTheInnerMatcher) {
  MphDomainMatcherFactory factory;
  std::vector<DomainRule> one = {custom(kFull, "one.example")};
  std::vector<DomainRule> two = {custom(kFull, "two.example")};
  auto d = NewDynamicDomainMatcher(list(one), *factory.BuildMatcher(one));
  EXPECT_TRUE(d->MatchAny("one.example"));
  // Reload replaces the inner matcher outright; nothing of the old list is merged in, so the first
  // name stops matching.
  d->Reload(*factory.BuildMatcher(two));
  EXPECT_FALSE(d->MatchAny("one.example"));
  EXPECT_TRUE(d->MatchAny("two.example"));
  // The rules given to the constructor are only stored, so even a name they list does not match
  // until a matcher is published.
  DynamicDomainMatcher unset(list(one));
  EXPECT_FALSE(unset.MatchAny("one.example"));
}

TEST(NewUUIDv4, VersionAndVariantBits) {
  std::string a = newUUIDv4();
  std::string b = newUUIDv4();
  // The result is 16 raw bytes, not the hyphenated text form.
  ASSERT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, 4. The top two bits of byte 8 are the variant,
  // binary 10, so that byte lies between 0x80 and 0xBF.
  EXPECT_EQ(static_cast<uint8_t>(a[6]) & 0xF0, 0x40);
  EXPECT_EQ(static_cast<uint8_t>(a[8]) & 0xC0, 0x80);
}

}  // namespace
}  // namespace geodata
