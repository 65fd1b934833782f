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

}  // namespace
}  // namespace common::text
