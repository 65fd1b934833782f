#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/regex_syntax.h"

namespace strmatcher {
namespace {

std::string times(std::string_view atom, int64_t n) {
  std::string s;
  s.reserve(atom.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) s += atom;
  return s;
}

RE2::Options optionsUnder(int64_t maxMem) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(maxMem);
  return o;
}

// The rules of the bound, with every class costing 10 and "x" (which RE2
// rejects here) rejected.
TEST(RegexSizeTest, FloorRules) {
  const classCostFn tenEach = [](std::string_view text, bool,
                                 bool) -> std::optional<int64_t> {
    if (text.find('x') != std::string_view::npos) return std::nullopt;
    return 10;
  };
  const struct {
    const char* pattern;
    int64_t want;
  } cases[] = {
      {"abc", 3},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},  // 2, 3 and 4 bytes
      {"\\x{1F600}\\n\\.", 6},
      {"\\d\\pL\\p{Greek}[a-z].", 50},
      {"(?i)k\\d", 11},
      {"a*b?c+d{3}e{2,}f{0,4}", 6},
      {"(?:ab){3}(c)+", 7},
      {"\\d{0}\\d{0,0}(?:\\d\\d){0}a", 1},
      {"(?:a|b)c|d", 0},  // an alternation at the outermost level
      {"(?:a|bb)c", 1},
      {"((?:a|b)cd)e", 3},
      {"(?i)(?s).(?-i:a)", 11},
      // The literal after "^" is RE2's to strip; a class that cannot be a
      // literal ends that, at the outermost level only.
      {"^abc", 0},
      {"\\Aabc\\d", 10},
      {"^abc\\dabc", 13},
      {"^(?:ab\\d)cd", 10},
      {"a^bc", 1},
      {"^ab\\d*cd", 0},
      {"^ab\\d+cd", 12},
      // Syntax the pass does not read, or that RE2 rejects.
      {"[x]abc", 0},
      {"a**", 0},
      {"a{2}{3}", 0},
      {"(?i)*a", 0},
      {"(a", 0},
      {"a)", 0},
      {"a{1001}", 0},
      {"(?:a{100}){11}", 0},
      {"\\Qabc\\E", 0},
      {"\\1", 0},
      {"[[:foo]", 0},
      {"(?P<n>a)(?P<n>b)", 0},
      {"\xC3", 0},
      {"abc\\", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(programFloor(c.pattern, tenEach), c.want) << c.pattern;
  }
}

// An expression made of `atom` repeated `n` times.
struct construct {
  const char* atom;
  const char* prefix;
  bool bounded;  // the bound reaches the probe's limit at some n
};

// Differential check at a small limit, where every construct is cheap to
// compile: whenever the bound says RE2 must refuse, RE2 refuses. Each
// construct is grown until the bound, or RE2, passes the limit.
TEST(RegexSizeTest, BoundNeverPassesRE2) {
  const int64_t room = probeRoom();
  ASSERT_GT(room, 100);
  const construct constructs[] = {
      {"a", "", true},
      {"\xCE\xA3", "", true},
      {"\\d", "", true},
      {"[a-z]", "", true},
      {"[^a-z]", "", true},
      {"\\p{Greek}", "", true},
      {"\\PL", "", true},
      {"[\\p{Lu}\\d]", "", true},
      {".", "", true},
      {"(?s:.)", "", true},
      {"(?i)k", "", true},
      {"(?i:[a-z])", "", true},
      {"(?i)\xC3\xA9", "", true},
      {"(\\d)", "", true},
      {"(?:[a-z]{10})", "", true},
      {"\\b\\w", "", true},
      // Coalescing: x*x, x+x+, x?x, x{2}x{3}, a*aab.
      {"\\d*\\d", "", true},
      {"\\d+\\d+", "", true},
      {"\\d?\\d", "", true},
      {"[a-c]{2}[a-c]{3}", "", true},
      {"a*aab", "", true},
      {"(?:\\d|\\w)x", "", true},
      {"(?:ab|ac)", "", false},
      {"(?:\\p{Greek}{10}){0}x", "", true},
      {"\\p{Greek}*", "", false},
      {"a", "^", false},
      {"a", "^(?i)", false},
      {"\\p{Greek}", "^abc", true},
      {"\\d", "^abc", false},  // cheap enough to be a literal
      {"[a]", "^", false},
      {"[aA]", "^", false},
      {"\\p{Zl}", "^", false},
      {"[^\\x00-\\x{10FFFF}]a", "", false},
      {"\\P{Any}a", "", false},
  };
  for (const construct& c : constructs) {
    bool predicted = false;
    for (int64_t n = 1; n <= 4 * room; n *= 2) {
      const std::string re = std::string(c.prefix).append(times(c.atom, n));
      const int64_t floor = re2ProgramFloor(re);
      const RE2 compiled(re, optionsUnder(kProbeMaxMem));
      // The start, the match and the unanchored loop come on top.
      if (floor > room + 8) {
        predicted = true;
        EXPECT_EQ(compiled.error_code(), RE2::ErrorPatternTooLarge)
            << c.prefix << c.atom << " x" << n << ": bound " << floor
            << ", room " << room;
      }
      if (!compiled.ok() && predicted) break;
    }
    EXPECT_EQ(predicted, c.bounded) << c.prefix << c.atom;
  }
}

// At the real limit: what the bound refuses, RE2 refuses with the same
// text, and what RE2 accepts, the bound lets through. Atoms whose RE2 parse
// is fast, so that RE2 can be asked directly.
TEST(RegexSizeTest, RefusalsAtTheRealLimit) {
  const struct {
    std::string pattern;
    bool refused;
  } cases[] = {
      {times("a", kFloorLimit + 1), true},
      {times("a", 2 * kFloorLimit), true},
      {times("(?:[a-z]{1000})", kFloorLimit / 1000 + 1), true},
      {times("\\p{Greek}", 15000), true},
      {times("(?i:\\x{212A})", kFloorLimit / 3 + 1), true},
      {std::string("(?:").append(times("a", kFloorLimit + 1)).append(")+"), true},
      {times("a", 600000), false},
      {std::string("^").append(times("a", 2 * kFloorLimit)), false},
      {times("\\p{Braille}", 60000), false},
      {times("(?:\\p{Greek}|x)", 2000), false},
      {std::string("(?:").append(times("\\p{Greek}", 20000)).append("){0}"),
       false},
      {times("\\p{Greek}", 4000).append("|").append(times("\\p{Greek}", 4000)),
       false},
  };
  const RE2 tooLarge(times("a", 2 * kFloorLimit), optionsUnder(8 << 20));
  ASSERT_EQ(tooLarge.error_code(), RE2::ErrorPatternTooLarge);
  for (const auto& c : cases) {
    const std::string head = c.pattern.substr(0, 40);
    const common::Error refusal = oversizedRegex(c.pattern);
    EXPECT_EQ(!refusal.ok(), c.refused) << head;
    const RE2 compiled(c.pattern, optionsUnder(RE2::Options::kDefaultMaxMem));
    EXPECT_EQ(compiled.ok(), !c.refused) << head;
    auto m = New(Type::kRegex, c.pattern);
    EXPECT_EQ(m.has_value(), compiled.ok()) << head;
    if (!refusal.ok()) {
      EXPECT_EQ(refusal.Text(), compiled.error()) << head;
      EXPECT_EQ(refusal.Text(), tooLarge.error());
      if (!m) {
        EXPECT_EQ(m.error().Text(), compiled.error()) << head;
      }
    }
  }
}

}  // namespace
}  // namespace strmatcher
