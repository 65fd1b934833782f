/*
 * Picks single tokens of a regular expression out of its text by index. The repetition readers
 * only look ahead, so a caller moves on by the end that readRepeat reports, while the flag, name
 * and escape readers advance the caller's position themselves. Names come back as views into the
 * expression and so must not outlive its text. Nothing is kept between calls.
 */
#include "common/geodata/strmatcher/regex_lexer_internal.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "common/utf8/hex.h"

namespace strmatcher {
namespace {

using common::utf8::HexDigit;

constexpr char32_t kMaxScalar = 0x10FFFF;

// Spelled out as ranges, so the locale has no say, and a byte of 0x80 or above fails whether char
// is signed or not.
bool nameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || c == '_';
}

// \x's digits with *pos on the character after "x".
bool readHexEscape(std::string_view s, size_t* pos, char32_t* r) {
  // Works on a copy: *pos and *r are written only once the value has passed every check.
  size_t i = *pos;
  uint32_t v = 0;
  if (i < s.size() && s[i] == '{') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0) {
      // Eight hex digits fill the 32 bits of v, and a ninth would push bits out. Leading zeros
      // count too, so "{000000041}" is refused although its value is small.
      if (++digits > 8) return false;
      v = v * 16 + static_cast<uint32_t>(HexDigit(s[i++]));
    }
    if (digits == 0 || i >= s.size() || s[i] != '}') return false;
    ++i;
  } else {
    const int32_t two = common::utf8::HexValue(s, i, 2);
    if (two < 0) return false;
    v = static_cast<uint32_t>(two);
    i += 2;
  }
  // The surrogates 0xD800 to 0xDFFF are code points but not scalar values, so they fail like
  // anything above the maximum.
  if (v > kMaxScalar || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *pos = i;
  *r = v;
  return true;
}

}  // namespace

// Leading zeros and very long numbers are read differently by RE2
// versions, so they are unsure.
repeatForm readRepeat(std::string_view s, size_t at, int* lo, int* hi,
                      size_t* end) {
  if (at >= s.size() || s[at] != '{') return repeatForm::kNone;
  size_t i = at + 1;
  // Reads digits from the shared i and leaves it on the first non-digit. No digit at all gives
  // kNone, which is what makes "{,5}" a literal.
  auto number = [&](int* v) -> repeatForm {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return repeatForm::kNone;
    if (i - start > 1 && s[start] == '0') return repeatForm::kUnsure;
    // Seven digits reach at most 9999999, which fits an int, so std::stoi below cannot throw.
    if (i - start > 7) return repeatForm::kUnsure;
    *v = std::stoi(std::string(s.substr(start, i - start)));
    return repeatForm::kRepeat;
  };
  repeatForm f = number(lo);
  if (f != repeatForm::kRepeat) return f;
  *hi = *lo;
  if (i < s.size() && s[i] == ',') {
    ++i;
    if (i < s.size() && s[i] == '}') {
      *hi = -1;
    } else {
      f = number(hi);
      if (f != repeatForm::kRepeat) return f;
    }
  }
  // *lo and *hi may already be written here: "{2,5" sets 2 and 5 and still gives kNone. As the
  // brace is tested last, "{02" is kUnsure even without one.
  if (i >= s.size() || s[i] != '}') return repeatForm::kNone;
  *end = i + 1;
  return repeatForm::kRepeat;
}

repeatForm repeatOperatorAt(std::string_view s, size_t at) {
  if (at >= s.size()) return repeatForm::kNone;
  const char c = s[at];
  if (c == '*' || c == '+' || c == '?') return repeatForm::kRepeat;
  int lo, hi;
  size_t end;
  return readRepeat(s, at, &lo, &hi, &end);
}

flagsEnd readFlags(std::string_view s, size_t* pos, regexFlags* flags,
                   bool* any) {
  // Changes gather in a copy, so a group that fails halfway leaves *flags as it was. *any is
  // written along the way.
  regexFlags next = *flags;
  bool negated = false;
  // Starts over at "-", so at the end it tells whether a flag followed the sign: "i-)" is refused
  // although "i" was seen.
  bool sawFlag = false;
  *any = false;
  for (size_t i = *pos; i < s.size();) {
    const char c = s[i++];
    switch (c) {
      case 'i': next.fold = !negated; sawFlag = *any = true; break;
      case 'm': next.multiLine = !negated; sawFlag = *any = true; break;
      case 's': next.dotNL = !negated; sawFlag = *any = true; break;
      // Counts as a named flag, so "-U)" is accepted, but there is no field to change.
      case 'U': sawFlag = *any = true; break;
      case '-':
        if (negated) return flagsEnd::kInvalid;
        negated = true;
        sawFlag = false;
        break;
      case ':':
      case ')':
        if (negated && !sawFlag) return flagsEnd::kInvalid;
        *flags = next;
        *pos = i;
        return c == ':' ? flagsEnd::kColon : flagsEnd::kClose;
      default:
        return flagsEnd::kInvalid;
    }
  }
  return flagsEnd::kUnterminated;
}

bool readGroupName(std::string_view s, size_t* pos, std::string_view* name) {
  const size_t from = *pos + 2;  // past "P<"
  // The length test comes first and proves that s[*pos + 1] exists. The "P" itself is not tested;
  // the caller must have seen it.
  if (from > s.size() || s[*pos + 1] != '<') return false;
  const size_t close = s.find('>', from);
  if (close == std::string_view::npos || close == from) return false;
  for (size_t i = from; i < close; ++i) {
    if (!nameChar(s[i])) return false;
  }
  *name = s.substr(from, close - from);
  *pos = close + 1;
  return true;
}

bool readUnicodeName(std::string_view s, size_t* pos, std::string_view* name,
                     bool* braced) {
  const size_t i = *pos;
  if (i >= s.size()) return false;
  *braced = s[i] == '{';
  if (!*braced) {
    *name = s.substr(i, 1);
    *pos = i + 1;
    return true;
  }
  const size_t close = s.find('}', i);
  if (close == std::string_view::npos) return false;
  *name = s.substr(i + 1, close - i - 1);
  *pos = close + 1;
  return true;
}

bool readCharEscape(std::string_view s, size_t* pos, char32_t* r) {
  if (*pos >= s.size()) return false;
  const char c = s[(*pos)++];
  switch (c) {
    case 'a': *r = 0x07; return true;
    case 'f': *r = 0x0C; return true;
    case 't': *r = 0x09; return true;
    case 'n': *r = 0x0A; return true;
    case 'r': *r = 0x0D; return true;
    case 'v': *r = 0x0B; return true;
    case 'x': return readHexEscape(s, pos, r);
  }
  // std::isalnum is undefined for negative values, which a plain char above 0x7F may have, hence
  // the cast.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && !std::isalnum(u)) {
    *r = u;
    return true;
  }
  return false;
}

}  // namespace strmatcher
