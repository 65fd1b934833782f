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

// Unicode White_Space property.
bool IsSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s);

// Decodes one code point at s[i]. On success returns it and sets *len to its
// byte length; on an invalid sequence returns -1 and sets *len to 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 form of `c` (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t c);

}  // namespace common::text

#endif  // COMMON_TEXT_TEXT_H_
