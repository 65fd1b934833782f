/*
 * Compares the hand-written white space set with ICU's, then checks trimming and validation on
 * small strings at the edges of what is well formed.
 */
#include "common/utf8/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace common::utf8 {
namespace {

TEST(UTF8Test, WhiteSpaceMatchesICU) {
  // The range takes in surrogates and unassigned code points, so an extra member is caught as well
  // as a missing one.
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(IsSpace(c), static_cast<bool>(u_isUWhiteSpace(c))) << uint32_t(c);
  }
}

TEST(UTF8Test, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t example.com\n"), "example.com");
  EXPECT_EQ(TrimSpace("\u3000x\u00A0"), "x");
  EXPECT_EQ(TrimSpace("\u200Bx"), "\u200Bx");  // zero width space is not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x\x85"), "x\x85");  // a lone byte is not U+0085
  // C2 85 is the well-formed U+0085, so both bytes go, unlike the bare 85 above.
  EXPECT_EQ(TrimSpace("x\xC2\x85"), "x");
}

TEST(UTF8Test, ValidUTF8) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii text, long enough for the word loop", true},
      {"\xC2\xB7", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xED\xA0\x80", false},      // surrogate
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xC2", false},              // truncated
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.ok) << c.s;
}

}  // namespace
}  // namespace common::utf8
