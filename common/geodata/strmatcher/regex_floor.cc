// A lower bound of the size of RE2's compiled program, read from the text of
// an expression in one pass.
//
// Why the bound holds. RE2 parses, simplifies and then compiles the tree by a
// walk that compiles every node afresh, shared subtrees included, and gives
// up once the instructions it has allocated pass its limit. Allocations are
// never taken back, so what counts is every node the walk visits:
//
// - A literal rune compiles to one byte-range instruction per byte of its
//   UTF-8 form (an ASCII letter under (?i) to one that folds). Under (?i) a
//   rune with other case forms becomes a class that holds the rune itself,
//   and a class holding a k-byte rune has a path of k distinct byte-range
//   instructions: its fragment has no loop.
// - A class compiles to a fragment of its own: its suffix cache lives only
//   while the class is compiled, and every exit of the fragment is patched to
//   what follows it, so no instruction is shared with another occurrence.
//   Each occurrence thus costs what the class costs alone, which the caller
//   measures. A class that costs nothing may be empty, which RE2 turns into
//   a no-match; rather than reason about what that does to its
//   neighbours, such an expression gets no bound.
// - x{n,m} is simplified to n copies of x followed by optional ones, x+ to x
//   and a loop; coalescing (x*x into x{1,}, x{2}x{3} into x{5}, a*ab into
//   a{2,}b) adds the mandatory counts of its operands, so the copies compiled
//   are never fewer than the mandatory counts summed here. Only mandatory
//   copies count: x* and x? count nothing, since x*x* coalesces into one x*.
//   x{0} and x{0,0} remove their operand and count nothing.
// - An alternation is factored (common prefixes pulled out, single runes and
//   classes merged into one class, duplicates removed) and counts nothing, as
//   does a group holding one.
// - RE2 strips the literal that follows leading "^" anchors and matches it
//   apart from the program. After any "^" or \A, therefore, literals and
//   classes that might be a literal to RE2 (those costing at most four
//   instructions: a class of one rune, or of an ASCII letter in both cases,
//   is one) count nothing, until a class that cannot be a literal stands at
//   a mandatory place of the outermost level.
// - Anchors, word boundaries and empty groups count nothing.
//
// The pass reads only syntax it models exactly; everything else (\Q...\E,
// \C, octal escapes, repetition after a flags group, repeated group names,
// ...) ends it with no bound, as does an expression RE2 would reject, so a
// bound is only ever given for an expression RE2 accepts syntactically:
// its limit on program size is then the only way RE2 can refuse it.
#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/geodata/strmatcher/regex_syntax.h"
#include "common/text/text.h"

namespace strmatcher {
namespace {

// RE2's bound on counted repetition, for one operator and for the product
// along nested ones.
constexpr int kMaxRepeat = 1000;
constexpr int kMaxDepth = 500;
// Sums saturate here, far above any program RE2 compiles.
constexpr int64_t kSaturated = int64_t{1} << 50;
// Each distinct class costs the caller a measurement; past this many the
// expression gets no bound.
constexpr size_t kMaxDistinctClasses = 64;

int64_t addSat(int64_t a, int64_t b) { return std::min(kSaturated, a + b); }

int64_t mulSat(int64_t a, int64_t m) {
  if (a == 0 || m == 0) return 0;
  return a > kSaturated / m ? kSaturated : a * m;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

int utf8Len(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

class floorScanner {
 public:
  floorScanner(std::string_view s, const classCostFn& cost)
      : s_(s), cost_(cost) {}

  int64_t run() {
    frames_.push_back(frame{});
    while (pos_ < s_.size()) {
      if (!step()) return 0;
    }
    if (frames_.size() != 1) return 0;  // missing )
    return frames_[0].alt ? 0 : frames_[0].sum;
  }

 private:
  struct flagSet {
    bool fold = false;
    bool dotNL = false;
  };
  // An open group, and the outermost level.
  struct frame {
    flagSet saved;     // restored at ")"
    int64_t sum = 0;   // bound of the branch being read
    bool alt = false;  // a "|" was read at this level
    int prod = 1;      // largest product of counted repetitions inside
  };
  struct atom {
    int64_t floor = 0;
    int prod = 1;
    bool pinning = false;  // a class that cannot be a literal to RE2
  };
  enum class repeatForm { kNone, kRepeat, kUnsure };

  char peek(size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool has(size_t ahead) const { return pos_ + ahead < s_.size(); }

  // Reads one atom and its repetition; false ends the pass with no bound.
  bool step() {
    const char c = s_[pos_];
    atom a;
    switch (c) {
      case '|':
        if (frames_.size() == 1) return false;  // nothing to prove
        frames_.back().alt = true;
        ++pos_;
        return !atRepeatOperator();
      case '(':
        return openGroup();
      case ')': {
        if (frames_.size() == 1) return false;
        const frame f = frames_.back();
        frames_.pop_back();
        flags_ = f.saved;
        ++pos_;
        a.floor = f.alt ? 0 : f.sum;
        a.prod = f.prod;
        break;
      }
      case '[': {
        const size_t start = pos_;
        if (!skipClass()) return false;
        if (!classAtom(s_.substr(start, pos_ - start), false, &a)) return false;
        break;
      }
      case '.':
        ++pos_;
        if (!classAtom(".", true, &a)) return false;
        break;
      case '^':
        ++pos_;
        afterBegin_ = true;
        break;
      case '$':
        ++pos_;
        break;
      case '\\':
        if (!escape(&a)) return false;
        break;
      case '*':
      case '+':
      case '?':
        return false;  // missing argument
      case '{': {
        int lo, hi;
        size_t end;
        if (readRepeat(pos_, &lo, &hi, &end) != repeatForm::kNone) return false;
        ++pos_;
        literal('{', &a);
        break;
      }
      default: {
        size_t len = 0;
        const int32_t r = common::text::DecodeRune(s_, pos_, &len);
        if (r < 0) return false;
        pos_ += len;
        literal(static_cast<char32_t>(r), &a);
        break;
      }
    }
    return repetition(a);
  }

  void literal(char32_t r, atom* a) const {
    a->floor = afterBegin_ ? 0 : utf8Len(r);
  }

  bool classAtom(std::string_view text, bool dot, atom* a) {
    const classKey key{text, flags_.fold, dot && flags_.dotNL};
    // Long expressions repeat one class more often than not.
    if (!(key == lastKey_)) {
      auto it = costs_.find(key);
      if (it == costs_.end()) {
        if (costs_.size() >= kMaxDistinctClasses) return false;
        const std::optional<int64_t> c = cost_(text, key.fold, key.dotNL);
        if (!c || *c <= 0) return false;
        it = costs_.emplace(key, *c).first;
      }
      lastKey_ = key;
      lastCost_ = it->second;
    }
    a->pinning = lastCost_ > 4;
    a->floor = afterBegin_ && !a->pinning ? 0 : lastCost_;
    return true;
  }

  // Applies the repetition operator after `a`, if any, and adds the result
  // to the open group.
  bool repetition(atom a) {
    int lo = 1, hi = 1;
    bool repeated = true;
    bool counted = false;
    switch (has(0) ? peek() : '\0') {
      case '*': lo = 0; hi = -1; ++pos_; break;
      case '+': lo = 1; hi = -1; ++pos_; break;
      case '?': lo = 0; hi = 1; ++pos_; break;
      case '{': {
        int l = 0, h = 0;
        size_t end = 0;
        const repeatForm f = readRepeat(pos_, &l, &h, &end);
        if (f == repeatForm::kUnsure) return false;
        if (f == repeatForm::kNone) {  // a literal "{" follows
          repeated = false;
          break;
        }
        if (l > kMaxRepeat || h > kMaxRepeat || (h >= 0 && h < l)) return false;
        lo = l;
        hi = h;
        counted = true;
        pos_ = end;
        break;
      }
      default:
        repeated = false;
        break;
    }
    if (counted) {
      const int m = hi < 0 ? lo : hi;
      if (m > 0) a.prod = std::min(a.prod * m, kMaxRepeat + 1);
      if ((lo >= 2 || hi >= 2) && a.prod > kMaxRepeat) return false;
    }
    if (repeated) {
      if (peek() == '?' && has(0)) ++pos_;  // non-greedy: same program size
      if (atRepeatOperator()) return false;  // stacked repetition
    }
    frame& f = frames_.back();
    if (a.pinning && lo > 0 && frames_.size() == 1) afterBegin_ = false;
    f.sum = addSat(f.sum, mulSat(a.floor, lo));
    f.prod = std::max(f.prod, a.prod);
    return true;
  }

  bool atRepeatOperator() const {
    if (!has(0)) return false;
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') return true;
    int lo, hi;
    size_t end;
    return readRepeat(pos_, &lo, &hi, &end) != repeatForm::kNone;
  }

  // "{lo}", "{lo,}" or "{lo,hi}" at `at`, read as the prefilter's parser
  // reads it: forms that RE2 versions read differently are unsure.
  repeatForm readRepeat(size_t at, int* lo, int* hi, size_t* end) const {
    if (at >= s_.size() || s_[at] != '{') return repeatForm::kNone;
    size_t i = at + 1;
    auto number = [&](int* v) -> repeatForm {
      const size_t start = i;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      if (i == start) return repeatForm::kNone;
      if (i - start > 1 && s_[start] == '0') return repeatForm::kUnsure;
      if (i - start > 7) return repeatForm::kUnsure;
      *v = std::stoi(std::string(s_.substr(start, i - start)));
      return repeatForm::kRepeat;
    };
    repeatForm f = number(lo);
    if (f != repeatForm::kRepeat) return f;
    *hi = *lo;
    if (i < s_.size() && s_[i] == ',') {
      ++i;
      if (i < s_.size() && s_[i] == '}') {
        *hi = -1;
      } else {
        f = number(hi);
        if (f != repeatForm::kRepeat) return f;
      }
    }
    if (i >= s_.size() || s_[i] != '}') return repeatForm::kNone;
    *end = i + 1;
    return repeatForm::kRepeat;
  }

  bool openGroup() {
    if (frames_.size() > kMaxDepth) return false;
    ++pos_;  // "("
    if (peek() != '?' || !has(0)) {
      frames_.push_back(frame{flags_});
      return !atRepeatOperator();
    }
    ++pos_;  // "?"
    if (peek() == 'P') {
      if (peek(1) != '<') return false;
      pos_ += 2;
      const size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos || close == pos_) return false;
      const std::string_view name = s_.substr(pos_, close - pos_);
      for (char ch : name) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
              (ch >= 'a' && ch <= 'z') || ch == '_')) {
          return false;
        }
      }
      // RE2 versions differ on a name used twice.
      if (!names_.insert(name).second) return false;
      pos_ = close + 1;
      frames_.push_back(frame{flags_});
      return !atRepeatOperator();
    }
    flagSet next = flags_;
    bool negated = false;
    bool sawFlag = false;
    bool any = false;
    for (;;) {
      if (!has(0)) return false;
      const char c = s_[pos_++];
      switch (c) {
        case 'i': next.fold = !negated; sawFlag = any = true; break;
        case 's': next.dotNL = !negated; sawFlag = any = true; break;
        case 'm':
        case 'U': sawFlag = any = true; break;  // no effect on program size
        case '-':
          if (negated) return false;
          negated = true;
          sawFlag = false;
          break;
        case ':':
          if (negated && !sawFlag) return false;
          frames_.push_back(frame{flags_});
          flags_ = next;
          return !atRepeatOperator();
        case ')':
          if (!any || (negated && !sawFlag)) return false;
          flags_ = next;
          return !atRepeatOperator();  // RE2 would repeat what came before
        default:
          return false;
      }
    }
  }

  // Moves past a bracket class; `pos_` is on "[". Only forms whose end is
  // certain are read: RE2 then sees the same text as one class.
  bool skipClass() {
    ++pos_;
    if (peek() == '^' && has(0)) ++pos_;
    if (peek() == ']' && has(0)) ++pos_;  // a leading "]" is a member
    for (;;) {
      if (!has(0)) return false;
      const char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c == '[' && peek(1) == ':') {
        size_t i = pos_ + 2;
        if (i < s_.size() && s_[i] == '^') ++i;
        while (i < s_.size() && s_[i] >= 'a' && s_[i] <= 'z') ++i;
        if (i + 1 >= s_.size() || s_[i] != ':' || s_[i + 1] != ']') {
          return false;
        }
        pos_ = i + 2;
        continue;
      }
      if (c == '\\') {
        if (!has(1)) return false;
        const char e = s_[pos_ + 1];
        if ((e == 'p' || e == 'P') && peek(2) == '{') {
          const size_t close = s_.find('}', pos_ + 3);
          if (close == std::string_view::npos || !plainName(pos_ + 3, close)) {
            return false;
          }
          pos_ = close + 1;
          continue;
        }
        if (e == 'x' && peek(2) == '{') {
          const size_t close = s_.find('}', pos_ + 3);
          if (close == std::string_view::npos) return false;
          for (size_t i = pos_ + 3; i < close; ++i) {
            if (!isHex(s_[i])) return false;
          }
          pos_ = close + 1;
          continue;
        }
        pos_ += 2;  // the escaped byte; RE2 checks the rest
        continue;
      }
      ++pos_;
    }
  }

  // Letters, digits, "_" and a leading "^": no "]" or "}" can hide inside.
  bool plainName(size_t from, size_t to) const {
    if (from < to && s_[from] == '^') ++from;
    for (size_t i = from; i < to; ++i) {
      const char ch = s_[i];
      if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
            (ch >= 'a' && ch <= 'z') || ch == '_')) {
        return false;
      }
    }
    return true;
  }

  // An escape outside a class; `pos_` is on "\".
  bool escape(atom* a) {
    if (!has(1)) return false;  // trailing backslash
    const size_t start = pos_;
    const char c = s_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case 'A':
        afterBegin_ = true;
        return true;
      case 'z':
      case 'b':
      case 'B':
        return true;
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
        return classAtom(s_.substr(start, 2), false, a);
      case 'p':
      case 'P': {
        if (!has(0)) return false;
        if (peek() == '{') {
          const size_t close = s_.find('}', pos_);
          if (close == std::string_view::npos || !plainName(pos_ + 1, close)) {
            return false;
          }
          pos_ = close + 1;
        } else {
          if (static_cast<unsigned char>(peek()) >= 0x80) return false;
          ++pos_;
        }
        return classAtom(s_.substr(start, pos_ - start), false, a);
      }
      case 'a': case 'f': case 't': case 'n': case 'r': case 'v':
        literal('\t', a);  // all of them one byte
        return true;
      case 'x':
        return hexEscape(a);
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) {
      literal(u, a);
      return true;
    }
    return false;
  }

  bool hexEscape(atom* a) {
    uint32_t v = 0;
    if (peek() == '{' && has(0)) {
      ++pos_;
      size_t digits = 0;
      while (has(0) && isHex(peek())) {
        if (++digits > 8) return false;
        v = v * 16 + static_cast<uint32_t>(hexValue(s_[pos_++]));
      }
      if (digits == 0 || peek() != '}' || !has(0)) return false;
      ++pos_;
    } else {
      if (pos_ + 2 > s_.size() || !isHex(s_[pos_]) || !isHex(s_[pos_ + 1])) {
        return false;
      }
      v = static_cast<uint32_t>(hexValue(s_[pos_]) * 16 +
                                hexValue(s_[pos_ + 1]));
      pos_ += 2;
    }
    if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return false;
    literal(v, a);
    return true;
  }

  struct classKey {
    std::string_view text;
    bool fold;
    bool dotNL;
    friend bool operator==(const classKey&, const classKey&) = default;
  };
  struct classKeyHash {
    size_t operator()(const classKey& k) const {
      return std::hash<std::string_view>()(k.text) * 4 + k.fold * 2 + k.dotNL;
    }
  };

  std::string_view s_;
  const classCostFn& cost_;
  size_t pos_ = 0;
  flagSet flags_;
  bool afterBegin_ = false;
  std::vector<frame> frames_;
  std::unordered_map<classKey, int64_t, classKeyHash> costs_;
  classKey lastKey_{};  // no class has empty text
  int64_t lastCost_ = 0;
  std::unordered_set<std::string_view> names_;
};

}  // namespace

int64_t programFloor(std::string_view pattern, const classCostFn& classCost) {
  return floorScanner(pattern, classCost).run();
}

}  // namespace strmatcher
