#include "common/text/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace common::text {
namespace {

TEST(TextTest, CaseMapping) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"Example.COM", "example.com", "EXAMPLE.COM"},
      {"ÄÖÜ straße", "äöü straße", "ÄÖÜ STRAßE"},      // simple mapping keeps ß
      {"\xC4\xB0", "i", "\xC4\xB0"},                   // U+0130 lowers to i
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},           // Kelvin sign
      {"a\xFF" "B", "a\xFF" "b", "A\xFF" "B"},         // invalid byte kept
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // no one-to-many mapping
}

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(EqualFold("OutboundTag", "outboundtag"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign folds to k
  EXPECT_TRUE(EqualFold("ſ", "S"));  // long s folds to s
  EXPECT_FALSE(EqualFold("outbound_tag", "outboundtag"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(EqualFold("\xFF", "\xFF"));
  EXPECT_FALSE(EqualFold("\xFF", "\xFE"));
}

TEST(TextTest, WhiteSpaceMatchesICU) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    ASSERT_EQ(IsSpace(c), static_cast<bool>(u_isUWhiteSpace(c))) << uint32_t(c);
  }
}

TEST(TextTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t example.com\n"), "example.com");
  EXPECT_EQ(TrimSpace("\u3000x\u00A0"), "x");
  EXPECT_EQ(TrimSpace("\u200Bx"), "\u200Bx");  // zero width space is not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x\x85"), "x\x85");  // a lone byte is not U+0085
  EXPECT_EQ(TrimSpace("x\xC2\x85"), "x");
}

TEST(TextTest, ValidUTF8) {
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
}  // namespace common::text
