// The tokens of RE2 syntax that both of strmatcher's readers of it take
// apart the same way, private to strmatcher (regex_lexer.cc): the parser of
// regex_syntax.cc, which builds the prefilter's tree, and the one-pass size
// floor of regex_floor.cc. Each reads exactly what RE2 reads as that token
// under newRegexMatcher's options, and refuses, rather than guesses, what
// RE2 versions read differently; what a refusal means (a parse error, no
// bound) is the caller's.
//
// Every function takes the expression `s` and a position in it; those that
// consume move `*pos` past the token and leave it unspecified on failure.
// Thread-safe: no state.
#ifndef COMMON_GEODATA_STRMATCHER_REGEX_LEXER_INTERNAL_H_
#define COMMON_GEODATA_STRMATCHER_REGEX_LEXER_INTERNAL_H_

#include <cstddef>
#include <string_view>

namespace strmatcher {

// What stands at a "{": a counted repetition, a literal "{", or a counted
// form that RE2 versions read differently (leading zeros, numbers of more
// than seven digits).
enum class repeatForm { kNone, kRepeat, kUnsure };

// Reads "{lo}", "{lo,}" or "{lo,hi}" at s[at] without consuming it: on
// kRepeat sets *lo, *hi (-1 for no upper bound) and *end, the position
// after "}". The bounds are not checked against RE2's limit.
repeatForm readRepeat(std::string_view s, size_t at, int* lo, int* hi,
                      size_t* end);

// The repetition operator at s[at], if any: "*", "+" and "?" are kRepeat,
// "{" whatever readRepeat says.
repeatForm repeatOperatorAt(std::string_view s, size_t at);

// The flags of a group as RE2 tracks them.
struct regexFlags {
  bool fold = false;       // i
  bool multiLine = false;  // m
  bool dotNL = false;      // s
};

// How a flags group "(?flags)" or "(?flags:" ended: with ":", with ")",
// at something RE2 rejects, or at the end of the text.
enum class flagsEnd { kColon, kClose, kInvalid, kUnterminated };

// The flags after "(?" at *pos, up to and including ":" or ")": i, m, s and
// U (greediness, which changes no language), with one "-" negating those
// after it. Applies them to *flags and sets *any when at least one flag was
// named. kInvalid for any other letter, a second "-", or a "-" with no
// flag after it; kUnterminated at the end of `s`.
flagsEnd readFlags(std::string_view s, size_t* pos, regexFlags* flags,
                   bool* any);

// The name of "(?P<name>" with *pos on "P": letters, digits and "_", at
// least one. False for anything else.
bool readGroupName(std::string_view s, size_t* pos, std::string_view* name);

// The name after "\p" or "\P" with *pos on the character after the letter:
// "{...}" (the text inside, "^" included, unchecked) or one byte. False at
// the end of `s` or without the closing "}".
bool readUnicodeName(std::string_view s, size_t* pos, std::string_view* name,
                     bool* braced);

// The escape of one character with *pos on the character after "\": \a,
// \f, \t, \n, \r, \v, \x with two hex digits or up to eight in braces (a
// scalar value), and any ASCII character other than a letter or digit,
// which stands for itself. False for anything else: letters and digits are
// reserved for other escapes.
bool readCharEscape(std::string_view s, size_t* pos, char32_t* r);

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_REGEX_LEXER_INTERNAL_H_
