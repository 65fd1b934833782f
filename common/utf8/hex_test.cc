/*
 * Checks the single-digit lookup against the C library's classification for all 256 byte values,
 * then the multi-digit reader against a table of offsets, lengths and failures.
 */
#include "common/utf8/hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace common::utf8 {
namespace {

TEST(HexTest, DigitOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Counting in int keeps the isxdigit argument within 0 to 255; a negative char passed there
    // would be undefined behaviour.
    const int want = !std::isxdigit(b)          ? -1
                     : b <= '9'                 ? b - '0'
                                                : std::tolower(b) - 'a' + 10;
    ASSERT_EQ(HexDigit(c), want) << b;
    if (want >= 0) {
      EXPECT_EQ(HexDigit(kHexDigits[want]), want);
    }
  }
}

TEST(HexTest, Value) {
  struct Case {
    std::string s;
    size_t at, n;
    int32_t want;
  } cases[] = {
      {"00e9", 0, 4, 0xe9},  {"xD83D", 1, 4, 0xD83D},
      {"fFfF", 0, 4, 0xFFFF}, {"12", 0, 2, 0x12},
      {"123", 1, 4, -1},     {"12g4", 0, 4, -1},
      {"", 0, 0, 0},         {"ab", 3, 1, -1},
      {"7fffffff", 1, 7, 0xfffffff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexValue(c.s, c.at, c.n), c.want) << c.s << " at " << c.at;
  }
}

}  // namespace
}  // namespace common::utf8
