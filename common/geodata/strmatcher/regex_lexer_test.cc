/*
 * Runs the token readers over tables of short texts, comparing the result first and then, on
 * success, the values and the position reached. Rows that must fail stop at the result, because
 * the outputs are unspecified then. ASSERT_EQ on the result ends the test at the first wrong row,
 * so later checks never look at values that were not set.
 */
#include "common/geodata/strmatcher/regex_lexer_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace strmatcher {
namespace {

// Each row also goes through repeatOperatorAt, which must give the same form as readRepeat. The
// zeros in the rows that fail are fillers and are not compared.
TEST(RegexLexerTest, CountedRepetition) {
  struct Case {
    std::string s;
    repeatForm want;
    int lo, hi;
    size_t end;
  } cases[] = {
      {"{3}", repeatForm::kRepeat, 3, 3, 3},
      {"{2,}x", repeatForm::kRepeat, 2, -1, 4},
      {"{2,5}", repeatForm::kRepeat, 2, 5, 5},
      {"{0,0}", repeatForm::kRepeat, 0, 0, 5},
      {"{,5}", repeatForm::kNone, 0, 0, 0},    // a literal "{"
      {"{2,5", repeatForm::kNone, 0, 0, 0},
      {"{a}", repeatForm::kNone, 0, 0, 0},
      {"{02}", repeatForm::kUnsure, 0, 0, 0},  // versions differ
      {"{1,02}", repeatForm::kUnsure, 0, 0, 0},
      {"{12345678}", repeatForm::kUnsure, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int lo = 0, hi = 0;
    size_t end = 0;
    ASSERT_EQ(readRepeat(c.s, 0, &lo, &hi, &end), c.want) << c.s;
    EXPECT_EQ(repeatOperatorAt(c.s, 0), c.want) << c.s;
    if (c.want != repeatForm::kRepeat) continue;
    EXPECT_EQ(lo, c.lo) << c.s;
    EXPECT_EQ(hi, c.hi) << c.s;
    EXPECT_EQ(end, c.end) << c.s;
  }
  EXPECT_EQ(repeatOperatorAt("a*", 1), repeatForm::kRepeat);
  // Position 1 is the end of the text, where there is no operator and no byte to read.
  EXPECT_EQ(repeatOperatorAt("a", 1), repeatForm::kNone);
}

TEST(RegexLexerTest, Flags) {
  struct Case {
    std::string s;  // after "(?"
    flagsEnd want;
    bool fold, multiLine, dotNL, any;
  } cases[] = {
      {"i)", flagsEnd::kClose, true, false, false, true},
      {"sm:x)", flagsEnd::kColon, false, true, true, true},
      {"i-s:", flagsEnd::kColon, true, false, false, true},
      {"U)", flagsEnd::kClose, false, false, false, true},
      {")", flagsEnd::kClose, false, false, false, false},
      {"-)", flagsEnd::kInvalid},
      {"i--s)", flagsEnd::kInvalid},
      {"x)", flagsEnd::kInvalid},
      {"i", flagsEnd::kUnterminated},
  };
  for (const Case& c : cases) {
    regexFlags f;
    // The other rows start with every flag off, where clearing one would look the same as ignoring
    // it.
    f.dotNL = c.s == "i-s:";  // set outside, cleared by the group
    size_t pos = 0;
    bool any = false;
    ASSERT_EQ(readFlags(c.s, &pos, &f, &any), c.want) << c.s;
    if (c.want == flagsEnd::kInvalid || c.want == flagsEnd::kUnterminated) {
      continue;
    }
    EXPECT_EQ(f.fold, c.fold) << c.s;
    EXPECT_EQ(f.multiLine, c.multiLine) << c.s;
    EXPECT_EQ(f.dotNL, c.dotNL) << c.s;
    EXPECT_EQ(any, c.any) << c.s;
    // The position must be just past the terminator: "sm:x)" ends at 3, leaving "x)" for the
    // caller.
    EXPECT_EQ(c.s[pos - 1], c.want == flagsEnd::kClose ? ')' : ':') << c.s;
  }
}

TEST(RegexLexerTest, Escapes) {
  // The rows sit on both sides of each limit: 0xD7FF and 0xE000 around the surrogates, 0x10FFFF
  // against 0x110000, and eight digits against nine. The end counts the "x" and the braces, so
  // "x{00000041}" gives 1 + 1 + 8 + 1 = 11.
  struct Case {
    std::string s;  // after "\"
    bool ok;
    char32_t r;
    size_t end;
  } cases[] = {
      {"n", true, 0x0A, 1},         {"a", true, 0x07, 1},
      {"x41z", true, 0x41, 3},      {"x{1F600}", true, 0x1F600, 8},
      {"x{110000}", false},         {"x{D800}", false},
      {"x{}", false},               {"x{000000041}", false},
      {"x{00000041}", true, 0x41, 11}, {"x{10FFFF}", true, 0x10FFFF, 9},
      {"x{D7FF}", true, 0xD7FF, 7}, {"x{DFFF}", false},
      {"x{E000}", true, 0xE000, 7},
      {"x4", false},                {".", true, '.', 1},
      {"d", false},                 {"1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    char32_t r = 0;
    ASSERT_EQ(readCharEscape(c.s, &pos, &r), c.ok) << c.s;
    if (!c.ok) continue;
    EXPECT_EQ(r, c.r) << c.s;
    EXPECT_EQ(pos, c.end) << c.s;
  }
}

TEST(RegexLexerTest, Names) {
  // Views a string literal after each successful call, so it stays valid for the comparisons.
  std::string_view name;
  size_t pos = 0;
  EXPECT_TRUE(readGroupName("P<word_1>x", &pos, &name));
  EXPECT_EQ(name, "word_1");
  EXPECT_EQ(pos, 9u);
  // In turn: an empty name, a character outside the allowed set, no ">", no "<", and a text that
  // ends before the "<" could be looked at.
  for (std::string_view bad : {"P<>", "P<a-b>", "P<ab", "Pab>", "P"}) {
    pos = 0;
    EXPECT_FALSE(readGroupName(bad, &pos, &name)) << bad;
  }
  bool braced = false;
  // Set back before each call, since a success moves it and a failure leaves it unspecified.
  pos = 0;
  EXPECT_TRUE(readUnicodeName("{^Greek}x", &pos, &name, &braced));
  EXPECT_EQ(name, "^Greek");
  EXPECT_TRUE(braced);
  EXPECT_EQ(pos, 8u);
  pos = 0;
  EXPECT_TRUE(readUnicodeName("Lx", &pos, &name, &braced));
  EXPECT_EQ(name, "L");
  EXPECT_FALSE(braced);
  pos = 0;
  EXPECT_FALSE(readUnicodeName("{Greek", &pos, &name, &braced));
  pos = 0;
  EXPECT_FALSE(readUnicodeName("", &pos, &name, &braced));
}

}  // namespace
}  // namespace strmatcher
