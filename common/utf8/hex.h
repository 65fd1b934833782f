// Hex digits in ASCII text, for the readers and writers of escapes and
// addresses.
//
// Thread-safe: no state.
#ifndef COMMON_UTF8_HEX_H_
#define COMMON_UTF8_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::utf8 {

// The digits of a number in lower-case hex, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of the hex digit `c` (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `n` hex digits (at most seven) at s[i], or -1 when `s`
// holds fewer bytes there or one of them is not a hex digit.
constexpr int32_t HexValue(std::string_view s, size_t i, size_t n) {
  if (i > s.size() || s.size() - i < n) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + n; ++k) {
    const int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace common::utf8

#endif  // COMMON_UTF8_HEX_H_
