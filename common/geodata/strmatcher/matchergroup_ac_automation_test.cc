#include "common/geodata/strmatcher/matchergroup_ac_automation.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strmatcher {
namespace {

constexpr uint32_t kDenseBounds[] = {1, 2, 5, ACAutomatonMatcherGroup::kDenseStates};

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
  // States past the complete rows answer through their failure links; a
  // small bound on the rows sends these cases through those paths too.
  for (uint32_t dense : kDenseBounds) {
    for (const Case& c : cases) {
      ACAutomatonMatcherGroup g(dense);
      for (size_t i = 0; i < c.patterns.size(); ++i) {
        g.AddSubstrMatcher(c.patterns[i], static_cast<uint32_t>(i));
      }
      g.Build();
      std::string label;
      for (const auto& p : c.patterns) label += "[" + p + "]";
      EXPECT_EQ(g.MatchAny(c.name), c.want)
          << label << " in " << c.name << ", " << dense << " complete rows";
    }
  }
}

TEST(ACAutomatonMatcherGroup, EndAnchoredEntries) {
  for (uint32_t dense : kDenseBounds) {
    ACAutomatonMatcherGroup g(dense);
    g.addPattern(0, "example.com", ACAutomatonMatcherGroup::kFullEntry, 0);
    g.addPattern(0, ".test.org", ACAutomatonMatcherGroup::kDomainEntry, 1);
    g.Build();
    EXPECT_TRUE(g.MatchAny("example.com")) << dense;
    EXPECT_FALSE(g.MatchAny("a.example.com")) << dense;
    EXPECT_FALSE(g.MatchAny("example.co")) << dense;
    EXPECT_TRUE(g.MatchAny("a.test.org")) << dense;
    EXPECT_TRUE(g.MatchAny(".test.org")) << dense;
    EXPECT_FALSE(g.MatchAny("test.org")) << dense;
    EXPECT_FALSE(g.MatchAny("a.test.org.cn")) << dense;
    EXPECT_FALSE(g.MatchAny("xample.com")) << dense;
  }
}

// Random pattern sets over a few symbols against a plain search of the
// names and patterns mapped to the alphabet: a keyword anywhere, a whole
// name entry for the whole name, a "."-led entry at the name's end.
TEST(ACAutomatonMatcherGroup, AgreesWithPlainSearch) {
  auto symbols = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!kept) c = '_';
    }
    return s;
  };
  std::mt19937 rng(7);
  const std::string chars = "abAB.-_%";
  auto random = [&](int maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = chars[rng() % chars.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<int, std::string>> patterns(1 + rng() % 12);
    for (auto& [kind, p] : patterns) {
      kind = static_cast<int>(rng() % 3);
      p = std::string(kind == ACAutomatonMatcherGroup::kDomainEntry ? "." : "") + random(6);
    }
    std::string label;  // kind:pattern ...
    for (const auto& [kind, p] : patterns) {
      label += ' ';
      label += std::to_string(kind);
      label += ':';
      label += p;
    }
    for (uint32_t dense : kDenseBounds) {
      ACAutomatonMatcherGroup g(dense);
      for (const auto& [kind, p] : patterns) g.addPattern(0, p, kind, 0);
      g.Build();
      for (int t = 0; t < 40; ++t) {
        const std::string name = symbols(random(14));
        bool want = false;
        for (const auto& [kind, p] : patterns) {
          const std::string k = symbols(p);
          switch (kind) {
            case ACAutomatonMatcherGroup::kFullEntry: want |= name == k; break;
            case ACAutomatonMatcherGroup::kDomainEntry: want |= name.ends_with(k); break;
            default: want |= name.find(k) != std::string::npos;
          }
        }
        ASSERT_EQ(g.MatchAny(name), want) << name << ", " << dense << " complete rows," << label;
      }
    }
  }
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
