// Unicode text helpers over byte strings.
//
// Inputs are byte strings that need not be UTF-8. Case mappings and trimming
// decode UTF-8 where it is valid; bytes that do not form a valid UTF-8
// sequence are copied unchanged and never match anything but themselves. Every
// function takes an ASCII fast path before it reaches ICU.
//
// Thread-safe: no state.
#ifndef COMMON_TEXT_TEXT_H_
#define COMMON_TEXT_TEXT_H_

#include <string>
#include <string_view>

#include "common/utf8/utf8.h"

namespace common::text {

// Simple (one code point to one code point) Unicode case mappings.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when every byte of `s` is below 0x80.
bool IsASCII(std::string_view s);

// The simple case folding of one code point (ICU's default folding).
char32_t SimpleFold(char32_t c);

// True when `a` and `b` are equal under simple case folding, code point by
// code point.
bool EqualFold(std::string_view a, std::string_view b);

// The ICU-free UTF-8 pieces, under this header's names too.
using common::utf8::AppendRune;
using common::utf8::DecodeRune;
using common::utf8::IsSpace;
using common::utf8::TrimSpace;
using common::utf8::ValidUTF8;

}  // namespace common::text

#endif  // COMMON_TEXT_TEXT_H_
