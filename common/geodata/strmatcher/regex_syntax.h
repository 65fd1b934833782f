// A parser of RE2 syntax into an unsimplified syntax tree, for the regex
// prefilter, and a one-pass lower bound of the size of RE2's program for the
// same syntax, for refusing early what RE2 would refuse as too large. Both
// take its tokens apart with the one lexer of regex_lexer_internal.h.
// Package-private: only strmatcher's sources and tests and the prefilter's
// fuzz target include it.
//
// The installed RE2 does not expose its parse tree, so the prefilter reads
// expressions with this parser instead. It reads RE2 syntax under the options
// newRegexMatcher compiles with (Perl classes and escapes, \p{...}, "^" and
// "$" at the text's ends unless (?m), "." excluding "\n" unless (?s),
// negated classes free to match "\n") and must never give an expression a
// meaning other than RE2's: whatever it is not sure about (\Q...\E, \C,
// octal escapes, repetition right after a flags group, ...) fails, and the
// matcher then does without a prefilter. Callers parse only expressions RE2
// has already compiled, which also covers RE2's limits on program size.
//
// Character classes are exact within ASCII. Beyond ASCII, case-folded
// classes may hold a few more code points than RE2's (those equal under full
// case folding) and \p{...} comes from ICU's Unicode tables rather than
// RE2's; neither changes which bytes a class can produce, which is all the
// prefilter reads of them.
//
// Thread-safe: no mutable state besides ICU's own caches.
#ifndef COMMON_GEODATA_STRMATCHER_REGEX_SYNTAX_H_
#define COMMON_GEODATA_STRMATCHER_REGEX_SYNTAX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/result.h"

namespace strmatcher {

enum class regexOp : uint8_t {
  kNoMatch,
  kEmptyMatch,
  kLiteral,         // runes, foldCase
  kCharClass,       // ranges
  kAnyCharNotNL,
  kAnyChar,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,         // subs[0]
  kStar,            // subs[0]
  kPlus,            // subs[0]
  kQuest,           // subs[0]
  kRepeat,          // subs[0], min, max (-1: unbounded)
  kConcat,          // subs, two or more
  kAlternate,       // subs, two or more
};

struct runeRange {
  char32_t lo;
  char32_t hi;
  friend bool operator==(const runeRange&, const runeRange&) = default;
};

// One node of the tree. Adjacent literal characters of a concatenation with
// the same case-folding flag share one Literal node, as in RE2's own tree.
// Class ranges are sorted, disjoint and not adjacent.
struct regexNode {
  regexOp op = regexOp::kEmptyMatch;
  bool foldCase = false;
  int min = 0;
  int max = 0;
  std::vector<char32_t> runes;
  std::vector<runeRange> ranges;
  std::vector<std::unique_ptr<regexNode>> subs;
};

// Parses `pattern`. Fails on syntax RE2 rejects and on syntax this parser
// does not model exactly.
common::Result<std::unique_ptr<regexNode>> parseRegex(std::string_view pattern);

// Appends to `out` every other member of the orbit of `c` under Unicode simple
// case folding (k gives K and U+212A KELVIN SIGN). ASCII takes a table built
// once; other code points ask ICU.
void appendFoldOrbit(char32_t c, std::vector<char32_t>& out);

// ---- Code-point sets used while parsing (regex_classes.cc) ----

inline constexpr char32_t kMaxRune = 0x10FFFF;

// Sorts `r` and merges overlapping and adjacent ranges.
void normalize(std::vector<runeRange>& r);
// The complement of normalized `r` within 0..kMaxRune.
std::vector<runeRange> negate(const std::vector<runeRange>& r);
// Adds every code point equal to a member of normalized `r` under case
// folding, and normalizes. Exact within ASCII; beyond it ICU's case closure
// may add a few code points that are only equal under full folding.
void foldRanges(std::vector<runeRange>& r);
// \p{name}: "Any", one of RE2's general categories, or a script under its
// long name, spelt exactly as RE2 wants it. False for any other name.
bool unicodeGroup(std::string_view name, std::vector<runeRange>* out);
// \d, \s, \w (ASCII, as in RE2) and their upper-case negations.
bool perlClass(char c, std::vector<runeRange>* out, bool* negated);
// [:name:] (ASCII, as in RE2), without negation.
bool posixClass(std::string_view name, std::vector<runeRange>* out);

// ---- A lower bound of RE2's program size (regex_floor.cc) ----

// The instructions one class atom costs RE2 wherever it stands: `text` is the
// atom as written (a bracket class, \d and the like, \p{...}, or "."),
// `fold` whether (?i) applies, `dotNL` whether "." matches "\n". Nothing
// when RE2 rejects the atom or its cost is unknown.
using classCostFn = std::function<std::optional<int64_t>(
    std::string_view text, bool fold, bool dotNL)>;

// A lower bound of the instructions RE2 allocates compiling the forward
// program of `pattern` (its start, match and unanchored loop not counted),
// read in one pass linear in the pattern's length with classes priced by
// `classCost` (asked once per distinct atom, for at most a few dozen). Above
// 0 only for an expression RE2 accepts syntactically; 0 whenever nothing can
// be proved, for instance under an alternation at the outermost level or for
// syntax the pass does not model exactly.
int64_t programFloor(std::string_view pattern, const classCostFn& classCost);

// ---- RE2's own limit on program size (regex_size.cc) ----

// An expression whose bound (programFloor) passes this many instructions is
// refused without RE2: the installed RE2 allocates at most about 699,000
// under the default max_mem, and the margin leaves the rest to RE2.
inline constexpr int64_t kFloorLimit = 720000;
// The max_mem under which classes are priced: small, so that each pricing
// compiles programs of a few hundred instructions. A class is priced at most
// what such a program holds, which is plenty: it takes over a thousand such
// classes to pass kFloorLimit.
inline constexpr int64_t kProbeMaxMem = 1 << 13;

// RE2's own error for `pattern` when its program is certainly too large for
// newRegexMatcher's options; success otherwise, and always for expressions
// shorter than a kilobyte, which RE2 parses fast enough itself.
common::Error oversizedRegex(std::string_view pattern);
// programFloor with every class priced by RE2 itself.
int64_t re2ProgramFloor(std::string_view pattern);
// How many one-byte literals a program compiled under kProbeMaxMem holds.
int64_t probeRoom();

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_REGEX_SYNTAX_H_
