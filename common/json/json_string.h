// Writing byte strings as JSON string literals.
//
// The output is the form the usual default JSON writers produce: quote,
// backslash, line feed, carriage return and tab as their two-character
// escapes; the other control bytes and the HTML-sensitive "<", ">" and "&"
// as \u00XX; U+2028 and U+2029 as \u2028 and \u2029; every byte that does
// not begin a well-formed UTF-8 sequence (overlong forms, surrogates and
// code points above U+10FFFF are not well-formed) as \ufffd, one per byte.
// Any byte string therefore yields valid JSON.
//
// Pure functions; thread-safe.
#ifndef COMMON_JSON_JSON_STRING_H_
#define COMMON_JSON_JSON_STRING_H_

#include <string>
#include <string_view>

namespace common::json {

// Appends `s` to `out` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);

// `s` as a JSON string literal, quotes included.
std::string Quote(std::string_view s);

}  // namespace common::json

#endif  // COMMON_JSON_JSON_STRING_H_
