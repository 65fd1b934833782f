// Code-point sets for the syntax-tree parser: the Perl, POSIX and Unicode
// classes, set algebra on range lists and simple case folding.
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/geodata/strmatcher/regex_syntax.h"

namespace strmatcher {
namespace {

// Needs ranges sorted by start, as normalize leaves them: the first range that begins past c ends
// the scan, because later ones begin higher still. In {0-9, a-z}, "A" lies above 9 and below a, so
// the second range answers false.
bool contains(const std::vector<runeRange>& r, char32_t c) {
  for (const runeRange& x : r) {
    if (c < x.lo) return false;
    if (c <= x.hi) return true;
  }
  return false;
}

// The simple-folding orbit of each ASCII code point, without the code point
// itself; computed once from ICU.
struct asciiOrbits {
  // Indexed by code point: the entry for "k" holds "K" and the Kelvin sign U+212A.
  std::array<std::vector<char32_t>, 128> of;
  asciiOrbits() {
    for (char32_t c = 0; c < 128; ++c) {
      icu::UnicodeSet s(static_cast<UChar32>(c), static_cast<UChar32>(c));
      s.closeOver(USET_CASE_INSENSITIVE);
      // The closure follows full case folding and can add multi-character strings; only single
      // code points belong in an orbit.
      s.removeAllStrings();
      const UChar32 f = u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT);
      for (int32_t i = 0; i < s.getRangeCount(); ++i) {
        for (UChar32 x = s.getRangeStart(i); x <= s.getRangeEnd(i); ++x) {
          if (x != static_cast<UChar32>(c) &&
              u_foldCase(x, U_FOLD_CASE_DEFAULT) == f) {
            of[c].push_back(static_cast<char32_t>(x));
          }
        }
      }
    }
  }
};

// Initialization of a local static runs once even when several threads arrive together. The table
// is never deleted, so it stays usable during program exit.
const asciiOrbits& orbits() {
  static const asciiOrbits* table = new asciiOrbits();
  return *table;
}

// ICU hands out ranges in ascending order and never touching, so the result is already in
// normalized form.
std::vector<runeRange> fromICU(const icu::UnicodeSet& s) {
  std::vector<runeRange> r;
  for (int32_t i = 0; i < s.getRangeCount(); ++i) {
    r.push_back({static_cast<char32_t>(s.getRangeStart(i)),
                 static_cast<char32_t>(s.getRangeEnd(i))});
  }
  return r;
}

// The general categories RE2 knows, by name. "C" is the union of the four
// assigned control-like categories; unassigned code points are in none.
bool generalCategoryMask(std::string_view name, uint32_t* mask) {
  // Names are compared with their case, so "lu" is not found here and unicodeGroup goes on to try
  // it as a script.
  static constexpr struct {
    const char* name;
    uint32_t mask;
  } kCats[] = {
      {"C", U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK},
      {"Cc", U_GC_CC_MASK}, {"Cf", U_GC_CF_MASK}, {"Co", U_GC_CO_MASK},
      {"Cs", U_GC_CS_MASK}, {"L", U_GC_L_MASK},   {"Ll", U_GC_LL_MASK},
      {"Lm", U_GC_LM_MASK}, {"Lo", U_GC_LO_MASK}, {"Lt", U_GC_LT_MASK},
      {"Lu", U_GC_LU_MASK}, {"M", U_GC_M_MASK},   {"Mc", U_GC_MC_MASK},
      {"Me", U_GC_ME_MASK}, {"Mn", U_GC_MN_MASK}, {"N", U_GC_N_MASK},
      {"Nd", U_GC_ND_MASK}, {"Nl", U_GC_NL_MASK}, {"No", U_GC_NO_MASK},
      {"P", U_GC_P_MASK},   {"Pc", U_GC_PC_MASK}, {"Pd", U_GC_PD_MASK},
      {"Pe", U_GC_PE_MASK}, {"Pf", U_GC_PF_MASK}, {"Pi", U_GC_PI_MASK},
      {"Po", U_GC_PO_MASK}, {"Ps", U_GC_PS_MASK}, {"S", U_GC_S_MASK},
      {"Sc", U_GC_SC_MASK}, {"Sk", U_GC_SK_MASK}, {"Sm", U_GC_SM_MASK},
      {"So", U_GC_SO_MASK}, {"Z", U_GC_Z_MASK},   {"Zl", U_GC_ZL_MASK},
      {"Zp", U_GC_ZP_MASK}, {"Zs", U_GC_ZS_MASK},
  };
  for (const auto& c : kCats) {
    if (name == c.name) {
      *mask = c.mask;
      return true;
    }
  }
  return false;
}

}  // namespace

// Sorts by start and merges in place. out marks the last range kept and never passes i, so no
// unread range is overwritten.
void normalize(std::vector<runeRange>& r) {
  if (r.empty()) return;
  std::sort(r.begin(), r.end(),
            [](const runeRange& a, const runeRange& b) { return a.lo < b.lo; });
  size_t out = 0;
  for (size_t i = 1; i < r.size(); ++i) {
    // The + 1 also joins ranges that merely touch: {0-4} and {5-9} become {0-9}. Taking the larger
    // end keeps a-z whole when c-d follows it.
    if (r[i].lo <= r[out].hi + 1) {
      r[out].hi = std::max(r[out].hi, r[i].hi);
    } else {
      r[++out] = r[i];
    }
  }
  r.resize(out + 1);
}

// Collects the gaps between ranges and needs normalized input. next is the first code point not
// yet dealt with: {a-z} gives {0-0x60} and {0x7B-kMaxRune}. Empty input gives the full range, and
// a range ending at kMaxRune leaves no last gap.
std::vector<runeRange> negate(const std::vector<runeRange>& r) {
  std::vector<runeRange> out;
  char32_t next = 0;
  for (const runeRange& x : r) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    next = x.hi + 1;
  }
  if (next <= kMaxRune) out.push_back({next, kMaxRune});
  return out;
}

// Widens r by the case variants of its members. ASCII members use the orbit table; the rest go
// through one ICU closure as a set, which avoids a lookup for each code point of a large range. r
// must arrive sorted, because contains searches it.
void foldRanges(std::vector<runeRange>& r) {
  const asciiOrbits& t = orbits();
  // Additions are gathered apart, since r is being iterated and is searched again below before it
  // may change.
  std::vector<runeRange> add;
  icu::UnicodeSet wide;
  for (const runeRange& x : r) {
    for (char32_t c = x.lo; c <= std::min<char32_t>(x.hi, 127); ++c) {
      for (char32_t o : t.of[c]) add.push_back({o, o});
    }
    if (x.hi >= 128) {
      wide.add(static_cast<UChar32>(std::max<char32_t>(x.lo, 128)),
               static_cast<UChar32>(x.hi));
    }
  }
  if (!wide.isEmpty()) {
    UErrorCode err = U_ZERO_ERROR;
    const USet* cs = u_getBinaryPropertySet(UCHAR_CASE_SENSITIVE, &err);
    // Code points without case forms are dropped to keep the closure small; they are still in r.
    // If ICU cannot supply the property set, the closure runs on everything gathered.
    if (U_SUCCESS(err)) wide.retainAll(*icu::UnicodeSet::fromUSet(cs));
    wide.closeOver(USET_CASE_INSENSITIVE);
    wide.removeAllStrings();
    for (int32_t i = 0; i < wide.getRangeCount(); ++i) {
      const char32_t lo = static_cast<char32_t>(wide.getRangeStart(i));
      const char32_t hi = static_cast<char32_t>(wide.getRangeEnd(i));
      for (char32_t c = lo; c <= std::min<char32_t>(hi, 127); ++c) {
        // An ASCII code point joins only through its exact orbit.
        for (char32_t o : t.of[c]) {
          // For a class holding U+212A the closure brings in "k", whose orbit contains U+212A, so
          // "k" is added.
          if (contains(r, o)) {
            add.push_back({c, c});
            break;
          }
        }
      }
      if (hi >= 128) add.push_back({std::max<char32_t>(lo, 128), hi});
    }
  }
  r.insert(r.end(), add.begin(), add.end());
  // Variants may repeat or fall inside existing ranges; this merges them and restores the order.
  normalize(r);
}

// Tries "Any", then a general category, then a script. When it returns false, *out is left as it
// was.
bool unicodeGroup(std::string_view name, std::vector<runeRange>* out) {
  if (name == "Any") {
    *out = {{0, kMaxRune}};
    return true;
  }
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) {
      return false;
    }
  }
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeSet s;
  uint32_t mask = 0;
  if (generalCategoryMask(name, &mask)) {
    s.applyIntPropertyValue(UCHAR_GENERAL_CATEGORY_MASK,
                            static_cast<int32_t>(mask), err);
  } else {
    const std::string n(name);
    const int32_t v = u_getPropertyValueEnum(UCHAR_SCRIPT, n.c_str());
    if (v == UCHAR_INVALID_CODE) return false;
    const char* longName =
        u_getPropertyValueName(UCHAR_SCRIPT, v, U_LONG_PROPERTY_NAME);
    // ICU's lookup ignores case and also takes short names. Demanding the exact long name back
    // accepts "Greek" but refuses "greek" and "Grek".
    if (longName == nullptr || n != longName) return false;
    s.applyIntPropertyValue(UCHAR_SCRIPT, v, err);
  }
  if (U_FAILURE(err) || s.isEmpty()) return false;
  *out = fromICU(s);
  return true;
}

// Gives the positive set and leaves the complement to the caller: "D" yields 0-9 with *negated
// true.
bool perlClass(char c, std::vector<runeRange>* out, bool* negated) {
  *negated = c >= 'A' && c <= 'Z';
  // Setting bit 0x20 lowers an ASCII letter: "D" (0x44) becomes "d" (0x64).
  switch (c | 0x20) {
    case 'd': *out = {{'0', '9'}}; return true;
    // The two ranges leave out vertical tab (0x0B), which the POSIX "space" class below includes.
    case 's': *out = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}; return true;
    case 'w': *out = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; return true;
  }
  return false;
}

// Takes the bare lower-case name, without brackets or colons. The table's ranges are sorted and
// disjoint, so a copy can be used without normalizing.
bool posixClass(std::string_view name, std::vector<runeRange>* out) {
  static const struct {
    const char* name;
    std::vector<runeRange> r;
  } kClasses[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& c : kClasses) {
    if (name == c.name) {
      *out = c.r;
      return true;
    }
  }
  return false;
}

// Appends to out without clearing it and leaves c itself out; a code point with no other case
// forms adds nothing. ASCII is read from the table, anything else is worked out on each call.
void appendFoldOrbit(char32_t c, std::vector<char32_t>& out) {
  if (c < 128) {
    const auto& o = orbits().of[c];
    out.insert(out.end(), o.begin(), o.end());
    return;
  }
  icu::UnicodeSet s(static_cast<UChar32>(c), static_cast<UChar32>(c));
  s.closeOver(USET_CASE_INSENSITIVE);
  s.removeAllStrings();
  const UChar32 f = u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT);
  for (int32_t i = 0; i < s.getRangeCount(); ++i) {
    for (UChar32 x = s.getRangeStart(i); x <= s.getRangeEnd(i); ++x) {
      // Closure members count only if their simple fold equals that of c: for U+03A3 both U+03C3
      // and U+03C2 fold to U+03C3 and are added.
      if (x != static_cast<UChar32>(c) &&
          u_foldCase(x, U_FOLD_CASE_DEFAULT) == f) {
        out.push_back(static_cast<char32_t>(x));
      }
    }
  }
}

}  // namespace strmatcher
