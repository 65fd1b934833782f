// UTF-8 over byte strings, without ICU: decoding and encoding one code
// point, validation, and the Unicode White_Space set with trimming by it.
//
// Inputs are byte strings that need not be UTF-8. A byte that does not begin
// a well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) decodes as an error one byte long and is never white space.
// Small enough for the tunnel helper and the speed test, which do not link
// ICU; common/text builds its case mappings on it.
//
// Thread-safe: no state.
#ifndef COMMON_UTF8_UTF8_H_
#define COMMON_UTF8_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// Decodes one code point at s[i]. On success returns it and sets *len to its
// byte length; on an invalid sequence returns -1 and sets *len to 1.
// REQUIRES: i < s.size().
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 form of `c` (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t c);

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s);

// Unicode White_Space property.
bool IsSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace common::utf8

#endif  // COMMON_UTF8_UTF8_H_
