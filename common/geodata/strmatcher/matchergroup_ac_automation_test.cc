#include "common/geodata/strmatcher/matchergroup_ac_automation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strmatcher {
namespace {

struct Case {
  std::vector<std::string> patterns;
  std::string name;
  bool want;
};

TEST(ACAutomatonMatcherGroup, MatchAny) {
  const std::vector<Case> cases = {
      {{"oogl"}, "google.com", true},
      {{"oogl"}, "GOOGLE.COM", true},
      {{"oogl"}, "gogle.com", false},
      {{"ab"}, "xaby", true},
      {{"ab"}, "ab", true},
      {{"ab"}, "a-b", false},
      {{"a_b"}, "a%b", true},
      {{"a_b"}, "a b", true},
      {{"a_b"}, "a-b", false},
      {{"a_b"}, "a.b", false},
      {{"bc", "abcd"}, "abcd", true},
      {{"bc", "abcd"}, "xbcx", true},
      {{"bc", "abcd"}, "bc", true},
      {{"bc", "abcd"}, "ab", false},
      // A shorter pattern ending inside a longer one is found through the
      // output link, not only at a node of its own.
      {{"abcde", "cd"}, "xabcdx", true},
      {{"abcde", "cd"}, "abce", false},
      {{"aab"}, "aaab", true},
      {{}, "", false},
      {{}, "anything", false},
      // Two bytes outside the alphabet stand for any two such bytes.
      {{"\xc3\xa9t\xc3\xa9"}, "\xe2\x82t\xff\x01", true},
      {{"\xc3\xa9t\xc3\xa9"}, "\xe2t\xff\x01", false},
      // The empty keyword occurs in every name, whatever else is there.
      {{""}, "", true},
      {{""}, "example.com", true},
      {{"zzz", ""}, "example.com", true},
      {{"example", ""}, "abc", true},
  };
  for (const Case& c : cases) {
    ACAutomatonMatcherGroup g;
    for (size_t i = 0; i < c.patterns.size(); ++i) {
      g.AddSubstrMatcher(c.patterns[i], static_cast<uint32_t>(i));
    }
    g.Build();
    std::string label;
    for (const auto& p : c.patterns) label += "[" + p + "]";
    EXPECT_EQ(g.MatchAny(c.name), c.want) << label << " in " << c.name;
  }
}

TEST(ACAutomatonMatcherGroup, EndAnchoredEntries) {
  ACAutomatonMatcherGroup g;
  g.addPattern(0, "example.com", ACAutomatonMatcherGroup::kFullEntry, 0);
  g.addPattern(0, ".test.org", ACAutomatonMatcherGroup::kDomainEntry, 1);
  g.Build();
  EXPECT_TRUE(g.MatchAny("example.com"));
  EXPECT_FALSE(g.MatchAny("a.example.com"));
  EXPECT_FALSE(g.MatchAny("example.co"));
  EXPECT_TRUE(g.MatchAny("a.test.org"));
  EXPECT_TRUE(g.MatchAny(".test.org"));
  EXPECT_FALSE(g.MatchAny("test.org"));
  EXPECT_FALSE(g.MatchAny("a.test.org.cn"));
}

TEST(ACAutomatonMatcherGroup, SharedPrefixesShareNodes) {
  ACAutomatonMatcherGroup g;
  g.AddSubstrMatcher("ads", 0);
  g.AddSubstrMatcher("ADS", 1);  // same path under the alphabet
  g.AddSubstrMatcher("xads", 2);
  EXPECT_EQ(g.NodeCount(), 5u);  // root, s, d, a, x (reversed)
}

}  // namespace
}  // namespace strmatcher
