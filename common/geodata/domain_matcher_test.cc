#include "common/geodata/domain_matcher.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/domain_registry.h"
#include "common/geodata/internal.h"
#include "common/geodata/site_fixture.h"

namespace geodata {
namespace {

using common::log::Severity;
using testing::AssetDir;
using testing::RecordingLog;

DomainRule custom(Domain_Type type, std::string value) {
  DomainRule r;
  r.mutable_custom()->set_type(type);
  r.mutable_custom()->set_value(std::move(value));
  return r;
}

DomainRule site(std::string file, std::string code, std::string attrs = "") {
  DomainRule r;
  r.mutable_geosite()->set_file(std::move(file));
  r.mutable_geosite()->set_code(std::move(code));
  r.mutable_geosite()->set_attrs(std::move(attrs));
  return r;
}

DomainRuleList list(std::vector<DomainRule> rules) {
  return std::make_shared<const std::vector<DomainRule>>(std::move(rules));
}

TEST(ParseDomain, KindsAndFailures) {
  struct Case {
    int type;
    std::string value;
    std::string want;  // String() of the matcher, or the error text
  };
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
  EXPECT_NE(compiled.error().Text().find("missing )"), std::string::npos)
      << compiled.error().Text();
}

TEST(BuildDomainRulesKey, TextOfTheList) {
  std::vector<DomainRule> rules = {site("geosite.dat", "CN"),
                                   custom(kDomain, "example.com")};
  EXPECT_EQ(buildDomainRulesKey(rules), "geosite.dat:CN@,Domain:example.com,");
  std::vector<DomainRule> swapped = {custom(kDomain, "example.com"),
                                     site("geosite.dat", "CN", "ads")};
  EXPECT_EQ(buildDomainRulesKey(swapped), "Domain:example.com,geosite.dat:CN@ads,");
  std::vector<DomainRule> customOnly = {custom(kFull, "a"), custom(kRegex, "b")};
  EXPECT_EQ(buildDomainRulesKey(customOnly), "");
}

class DomainFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingLog>();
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
  void TearDown() override {
    common::log::SetHandler(nullptr);
    utils::DrainRemovals();
  }

  AssetDir assets_;
  std::shared_ptr<RecordingLog> log_;
  MphDomainMatcherFactory factory_;
};

TEST_F(DomainFactory, SiteEntryCompilesAndSkipsInvalidRecords) {
  std::vector<DomainRule> rules = {site("geosite.dat", "CN")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m) << m.error().Text();
  for (const char* yes : {"shop.example.cn", "cn", "baidu.com", "www.qq.com",
                          "cdn12.example.org"}) {
    EXPECT_TRUE((*m)->MatchAny(yes)) << yes;
  }
  for (const char* no : {"www.baidu.com", "example.com", "cdn.example.org"}) {
    EXPECT_FALSE((*m)->MatchAny(no)) << no;
  }
  auto errors = log_->Texts(Severity::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ignore invalid geosite entry in geosite.dat:CN at index 2, ", 0), 0u)
      << errors[0];
}

// Site-list patterns are lower-cased as custom ones are, whatever their
// length and script.
TEST_F(DomainFactory, SitePatternsAreLowerCased) {
  std::vector<DomainRule> rules = {site("geosite.dat", "MIXED")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m) << m.error().Text();
  for (const char* yes :
       {"\xc3\xa9t\xc3\xa9.fr", "shop.example-with-a-long-label.com",
        "x.shop.example-with-a-long-label.com", "a.b", "c.a.b",
        "une-\xc3\xa9" "cole.fr"}) {
    EXPECT_TRUE((*m)->MatchAny(yes)) << yes;
  }
  for (const char* no : {"\xc3\x89T\xc3\x89.FR", "x.\xc3\xa9t\xc3\xa9.fr",
                         "Shop.Example-With-A-Long-Label.COM", "ab"}) {
    EXPECT_FALSE((*m)->MatchAny(no)) << no;
  }
}

TEST_F(DomainFactory, AttributeFilterSelectsRecords) {
  std::vector<DomainRule> rules = {site("geosite.dat", "ADS", "ads")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->MatchAny("x.ads.example"));
  EXPECT_FALSE((*m)->MatchAny("track.example"));
}

TEST_F(DomainFactory, CacheSharesWhileHeldAndForgetsAfter) {
  std::vector<DomainRule> rules = {site("geosite.dat", "CN"),
                                   custom(kDomain, "example.com")};
  auto first = factory_.BuildMatcher(rules);
  auto second = factory_.BuildMatcher(rules);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(log_->Texts(Severity::Debug),
            (std::vector<std::string>{
                "geodata mph domain matcher cache MISS for 2 rules",
                "geodata mph domain matcher cache HIT for 2 rules"}));

  // The same rules in another order are another list.
  std::vector<DomainRule> swapped = {rules[1], rules[0]};
  auto other = factory_.BuildMatcher(swapped);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());

  log_->Clear();
  *first = nullptr;
  *second = nullptr;
  *other = nullptr;
  utils::DrainRemovals();
  EXPECT_EQ(factory_.CachedEntries(), 0u);
  auto third = factory_.BuildMatcher(rules);
  ASSERT_TRUE(third);
  EXPECT_EQ(log_->Texts(Severity::Debug),
            (std::vector<std::string>{
                "geodata mph domain matcher cache MISS for 2 rules"}));
}

TEST_F(DomainFactory, CustomListsAreNeverCached) {
  std::vector<DomainRule> rules = {custom(kDomain, "example.com"),
                                   custom(kFull, "test.org")};
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m);
  for (const char* yes : {"example.com", "a.example.com", "test.org"}) {
    EXPECT_TRUE((*m)->MatchAny(yes)) << yes;
  }
  EXPECT_FALSE((*m)->MatchAny("a.test.org"));
  EXPECT_EQ(factory_.CachedEntries(), 0u);
  EXPECT_TRUE(log_->Texts(Severity::Debug).empty());
}

TEST_F(DomainFactory, FailuresCacheNothing) {
  std::vector<DomainRule> badRegex = {site("geosite.dat", "CN"),
                                      custom(kRegex, "(")};
  auto r1 = factory_.BuildMatcher(badRegex);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().Text().find("missing )"), std::string::npos);

  std::vector<DomainRule> missing = {custom(kDomain, "example.com"),
                                     site("nope.dat", "CN")};
  auto r2 = factory_.BuildMatcher(missing);
  ASSERT_FALSE(r2);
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
  EXPECT_EQ(registry.TableEntries(), 0u);

  DomainRuleList rules = list({site("geosite.dat", "CN")});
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
  EXPECT_EQ(registry.TableEntries(), 2u);
  *a = nullptr;
  *b = nullptr;
  utils::DrainRemovals();
  EXPECT_EQ(registry.TableEntries(), 0u);
}

TEST(DynamicDomainMatcher, ReloadSwapsTheInnerMatcher) {
  MphDomainMatcherFactory factory;
  std::vector<DomainRule> one = {custom(kFull, "one.example")};
  std::vector<DomainRule> two = {custom(kFull, "two.example")};
  auto d = NewDynamicDomainMatcher(list(one), *factory.BuildMatcher(one));
  EXPECT_TRUE(d->MatchAny("one.example"));
  d->Reload(*factory.BuildMatcher(two));
  EXPECT_FALSE(d->MatchAny("one.example"));
  EXPECT_TRUE(d->MatchAny("two.example"));
  DynamicDomainMatcher unset(list(one));
  EXPECT_FALSE(unset.MatchAny("one.example"));
}

TEST(NewUUIDv4, VersionAndVariantBits) {
  std::string a = newUUIDv4();
  std::string b = newUUIDv4();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(static_cast<uint8_t>(a[6]) & 0xF0, 0x40);
  EXPECT_EQ(static_cast<uint8_t>(a[8]) & 0xC0, 0x80);
}

}  // namespace
}  // namespace geodata
