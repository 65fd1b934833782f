/*
 * Checks that patterns of each kind land in the right group and that MatchAny combines the groups'
 * answers. Each test fills a fresh matcher, builds it, stops if Build fails, and then only
 * queries. The last one runs AddPattern and Add side by side and expects equal answers.
 */
#include "common/geodata/strmatcher/valuematcher_mph.h"

#include <gtest/gtest.h>

namespace strmatcher {
namespace {

// A pattern that New rejects marks the test failed but yields null, which Add ignores, so the
// remaining checks still run.
MatcherPtr make(Type t, std::string_view pattern) {
  auto m = New(t, pattern);
  if (!m) ADD_FAILURE() << m.error().Text();
  return m ? *m : nullptr;
}

TEST(MphValueMatcher, SortsMatchersIntoGroups) {
  auto v = NewMphValueMatcher();
  v->Add(make(Type::kDomain, "example.com"), 0);
  v->Add(make(Type::kFull, "test.org"), 1);
  v->Add(make(Type::kSubstr, "tracker"), 2);
  v->Add(make(Type::kRegex, "^ad[0-9]+\\."), 3);
  v->Add(nullptr, 4);
  ASSERT_TRUE(v->Build().ok());
  ASSERT_NE(v->mph(), nullptr);
  ASSERT_NE(v->ac(), nullptr);
  ASSERT_NE(v->regex(), nullptr);
  EXPECT_EQ(v->regex()->size(), 1u);

  // The first two names hit the domain pattern; the others hit the full, substring and regex
  // patterns in turn.
  for (const char* yes : {"example.com", "a.example.com", "test.org",
                          "mytracker.net", "ad12.cdn.net"}) {
    EXPECT_TRUE(v->MatchAny(yes)) << yes;
  }
  // A full pattern does not cover subdomains, so a.test.org misses; ad.cdn.net lacks the digit
  // that [0-9]+ requires.
  for (const char* no : {"a.test.org", "example.org", "ad.cdn.net", ""}) {
    EXPECT_FALSE(v->MatchAny(no)) << no;
  }
}

TEST(MphValueMatcher, OnlyTheGroupsThatWereUsedExist) {
  auto empty = NewMphValueMatcher();
  ASSERT_TRUE(empty->Build().ok());
  EXPECT_EQ(empty->mph(), nullptr);
  EXPECT_EQ(empty->ac(), nullptr);
  EXPECT_EQ(empty->regex(), nullptr);
  // With no group present, even the empty name matches nothing.
  EXPECT_FALSE(empty->MatchAny(""));
  EXPECT_FALSE(empty->MatchAny("example.com"));

  auto regexOnly = NewMphValueMatcher();
  regexOnly->Add(make(Type::kRegex, "com$"), 0);
  ASSERT_TRUE(regexOnly->Build().ok());
  EXPECT_EQ(regexOnly->mph(), nullptr);
  EXPECT_EQ(regexOnly->ac(), nullptr);
  EXPECT_TRUE(regexOnly->MatchAny("example.com"));
  EXPECT_FALSE(regexOnly->MatchAny("example.org"));
}

TEST(MphValueMatcher, EmptyKeywordMatchesEverything) {
  auto v = NewMphValueMatcher();
  v->Add(make(Type::kSubstr, "zzz"), 0);
  // "zzz" occurs in neither name below, so both matches must come from the empty keyword.
  v->Add(make(Type::kSubstr, ""), 1);
  ASSERT_TRUE(v->Build().ok());
  EXPECT_TRUE(v->MatchAny("example.com"));
  EXPECT_TRUE(v->MatchAny(""));
}

// Patterns added by their type answer as the same matchers added whole.
TEST(MphValueMatcher, PatternsByTypeAnswerAsMatchers) {
  const struct {
    Type type;
    const char* pattern;
  } rows[] = {{Type::kDomain, "example.com"},
              {Type::kFull, "test.org"},
              {Type::kSubstr, "tracker"}};
  auto byType = NewMphValueMatcher();
  auto whole = NewMphValueMatcher();
  for (uint32_t i = 0; i < std::size(rows); ++i) {
    byType->AddPattern(rows[i].type, rows[i].pattern, i);
    whole->Add(make(rows[i].type, rows[i].pattern), i);
  }
  ASSERT_TRUE(byType->Build().ok());
  ASSERT_TRUE(whole->Build().ok());
  // xexample.com ends in the domain's text but not at a label boundary, which a plain suffix
  // comparison would miss.
  for (const char* name : {"example.com", "a.example.com", "xexample.com",
                           "test.org", "a.test.org", "mytracker.net",
                           "example.org", ""}) {
    EXPECT_EQ(byType->MatchAny(name), whole->MatchAny(name)) << name;
  }
}

}  // namespace
}  // namespace strmatcher
