/*
 * Changes and compares the case of UTF-8 text one code point at a time, with ICU's
 * single-character mappings and a shortcut for ASCII. ToLower and ToUpper share one loop, mapCase,
 * and differ only in the mappings they pass; EqualFold walks two strings side by side and compares
 * folded code points. Malformed input is carried through, not rejected.
 */
#include "common/text/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace common::text {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

namespace {

template <typename AsciiMap, typename RuneMap>
std::string mapCase(std::string_view s, AsciiMap ascii, RuneMap rune) {
  std::string out;
  // Only an estimate, as a mapped character can differ in length: the Kelvin sign takes 3 bytes
  // and its lower case "k" takes 1.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii(static_cast<char>(b)));
      ++i;
      continue;
    }
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      // Copies a single byte, so DecodeRune has to report a length of 1 on failure or the bytes
      // after it would be lost.
      out.push_back(s[i]);
    } else {
      AppendRune(out, static_cast<char32_t>(rune(r)));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return mapCase(
      s, [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; },
      [](int32_t r) { return u_tolower(r); });
}

std::string ToUpper(std::string_view s) {
  return mapCase(
      s, [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; },
      [](int32_t r) { return u_toupper(r); });
}

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c),
                                          U_FOLD_CASE_DEFAULT));
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Two positions, because equal characters can differ in length: "k" matches the Kelvin sign,
  // moving i by 1 and j by 3. Comparing sizes up front would therefore be wrong.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (SimpleFold(ca) != SimpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t la, lb;
    int32_t ra = DecodeRune(a, i, &la);
    int32_t rb = DecodeRune(b, j, &lb);
    if (ra < 0 || rb < 0) {
      // An invalid byte equals only the same invalid byte.
      if (ra >= 0 || rb >= 0 || ca != cb) return false;
    } else if (ra != rb &&
               SimpleFold(static_cast<char32_t>(ra)) !=
                   SimpleFold(static_cast<char32_t>(rb))) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both must be used up: "ab" against "abc" ends the loop with j at 2 of 3.
  return i == a.size() && j == b.size();
}

}  // namespace common::text
