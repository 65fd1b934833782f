/*
 * Reads an expression by recursive descent: alternation reads concatenations, a concatenation
 * reads one atom at a time and wraps it in the repetition operator after it, and a group goes back
 * to alternation. The methods share one cursor, the flags in force, the nesting depth, the budget
 * spent and the first error. A null node alone does not tell failure, since a flags group also
 * gives none, and a node may still come back after the budget ran out. The error string decides,
 * and it is checked before the tree is handed out.
 */
#include "common/geodata/strmatcher/regex_syntax.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/geodata/strmatcher/regex_lexer_internal.h"
#include "common/text/text.h"

namespace strmatcher {
namespace {

// RE2's bound on counted repetition, for one operator and for the product
// along nested ones.
constexpr int kMaxRepeat = 1000;
// Groups nested deeper than this are left to RE2 alone, which keeps the
// recursion of the parser and of the prefilter's walk shallow.
constexpr int kMaxDepth = 500;
// The bytes of tree (nodes, code points, class ranges) a parse may make,
// and what one \p{...} lookup or one case closure of a class counts towards
// them for its time in ICU. Expressions of real rule lists take a few KiB;
// past the budget the parse fails and the expression runs without a
// prefilter.
constexpr size_t kParseBudget = 16 << 20;
constexpr size_t kICUCallCost = 4096;

using ranges = std::vector<runeRange>;

std::unique_ptr<regexNode> newNode(regexOp op) {
  auto n = std::make_unique<regexNode>();
  n->op = op;
  return n;
}

// The smallest of kMaxRepeat divided, along each path from `n` down, by the
// counts of the counted repetitions met: RE2 refuses a nesting whose product
// passes kMaxRepeat.
int repeatBudget(const regexNode& n, int arg) {
  if (n.op == regexOp::kRepeat) {
    // An unbounded repeat counts by its minimum, so a{3,} divides by 3, and {0} does not divide at
    // all. Integer division keeps the test exact: 1000 / 100 / 10 is 1 and passes, while 1000 /
    // 100 / 100 falls to 0.
    const int m = n.max < 0 ? n.min : n.max;
    if (m > 0) arg /= m;
  }
  int least = arg;
  // Each child starts from the same `arg`, because counts multiply along one path down and not
  // between siblings.
  for (const auto& s : n.subs) least = std::min(least, repeatBudget(*s, arg));
  return least;
}

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  common::Result<std::unique_ptr<regexNode>> run() {
    std::unique_ptr<regexNode> re = parseAlt();
    if (re && pos_ < s_.size()) fail("unexpected )");  // only ")" stops it
    if (!err_.empty()) return common::Fail(common::Error::Plain(err_));
    return re;
  }

 private:
  // Keeps the first reason, so a failure met while unwinding cannot hide the cause. The null it
  // returns converts to an empty node pointer, which lets callers write `return fail(...)`.
  std::nullptr_t fail(std::string_view why) {
    if (err_.empty()) err_ = why;
    return nullptr;
  }
  // Counts `bytes` against the budget; false, and the parse failed, once it
  // is spent.
  bool charge(size_t bytes) {
    spent_ += bytes;
    if (spent_ <= kParseBudget) return true;
    fail("expression too large for the prefilter");
    return false;
  }
  // Callers see a spent budget through failed(), as for any other failure.
  std::unique_ptr<regexNode> makeNode(regexOp op) {
    // The result is ignored so that the node is never null and callers can fill it in without a
    // test.
    charge(sizeof(regexNode));
    return newNode(op);
  }
  bool failed() const { return !err_.empty(); }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  std::unique_ptr<regexNode> parseAlt() {
    // The outermost call counts as one, so 499 nested groups pass and one more fails. Failing
    // paths leave the depth raised, which does not matter because the first failure ends the
    // parse.
    if (++depth_ > kMaxDepth) return fail("expression nests too deeply");
    std::vector<std::unique_ptr<regexNode>> branches;
    for (;;) {
      // An empty branch comes back as an empty-match node, not as null, so "a|" has two branches.
      // Flags changed in one branch stay in force for the next: in "a(?i)b|c" the c is folded too.
      std::unique_ptr<regexNode> c = parseConcat();
      if (!c) return nullptr;
      branches.push_back(std::move(c));
      if (peek() != '|' || atEnd()) break;
      ++pos_;
    }
    --depth_;
    if (branches.size() == 1) return std::move(branches[0]);
    auto alt = makeNode(regexOp::kAlternate);
    alt->subs = std::move(branches);
    return alt;
  }

  std::unique_ptr<regexNode> parseConcat() {
    std::vector<std::unique_ptr<regexNode>> items;
    while (!atEnd() && peek() != '|' && peek() != ')') {
      bool flagsOnly = false;
      std::unique_ptr<regexNode> atom = parseAtom(&flagsOnly);
      if (failed()) return nullptr;
      if (flagsOnly) {
        // RE2 applies such an operator to whatever precedes the group.
        if (atRepeatOperator() != repeatForm::kNone) {
          return fail("repetition after a flags group");
        }
        continue;
      }
      // The operator is read before the atom joins its neighbours, so in "ab+c" it applies to b
      // alone.
      bool repeated = false;
      atom = parseRepetition(std::move(atom), &repeated);
      if (!atom) return nullptr;
      if (repeated && atRepeatOperator() != repeatForm::kNone) {
        return fail("bad repetition operator");
      }
      append(items, std::move(atom));
    }
    if (items.empty()) return makeNode(regexOp::kEmptyMatch);
    if (items.size() == 1) return std::move(items[0]);
    auto cat = makeNode(regexOp::kConcat);
    cat->subs = std::move(items);
    return cat;
  }

  // Adjacent literals with the same folding share a node.
  static void append(std::vector<std::unique_ptr<regexNode>>& items,
                     std::unique_ptr<regexNode> atom) {
    if (atom->op == regexOp::kLiteral && !items.empty() &&
        items.back()->op == regexOp::kLiteral &&
        items.back()->foldCase == atom->foldCase) {
      auto& runes = items.back()->runes;
      runes.insert(runes.end(), atom->runes.begin(), atom->runes.end());
      return;
    }
    items.push_back(std::move(atom));
  }

  repeatForm atRepeatOperator() const { return repeatOperatorAt(s_, pos_); }

  std::unique_ptr<regexNode> parseRepetition(std::unique_ptr<regexNode> atom,
                                             bool* repeated) {
    if (atEnd()) return atom;
    regexOp op;
    int lo = 0, hi = 0;
    switch (peek()) {
      case '*': op = regexOp::kStar; ++pos_; break;
      case '+': op = regexOp::kPlus; ++pos_; break;
      case '?': op = regexOp::kQuest; ++pos_; break;
      case '{': {
        size_t end = 0;
        // The cursor stays on the brace until the form is known. When it is no repeat, the next
        // parseAtom reads the brace again as a plain character, and "a{,2}" becomes one literal.
        const repeatForm f = readRepeat(s_, pos_, &lo, &hi, &end);
        if (f == repeatForm::kNone) return atom;  // a literal "{" follows
        if (f == repeatForm::kUnsure) return fail("unsupported repetition");
        // `hi` is negative in a form like {3,}, so it is compared with `lo` only when there is an
        // upper bound.
        if (lo > kMaxRepeat || hi > kMaxRepeat || (hi >= 0 && hi < lo)) {
          return fail("bad repetition operator");
        }
        op = regexOp::kRepeat;
        pos_ = end;
        break;
      }
      default:
        return atom;
    }
    if (peek() == '?' && !atEnd()) ++pos_;  // non-greedy: same language
    *repeated = true;
    auto rep = makeNode(op);
    rep->min = lo;
    rep->max = hi;
    rep->subs.push_back(std::move(atom));
    // Counts of 0 and 1 cannot raise the product, and nested repeats were checked when they were
    // built, so the walk over the subtree is skipped for them.
    if (op == regexOp::kRepeat && (lo >= 2 || hi >= 2) &&
        repeatBudget(*rep, kMaxRepeat) == 0) {
      return fail("bad repetition operator");
    }
    return rep;
  }

  std::unique_ptr<regexNode> literal(char32_t c, bool fold) {
    auto n = makeNode(regexOp::kLiteral);
    // Charged on top of the node even if append() then merges it away, so a long literal pays for
    // a node per character.
    charge(sizeof(char32_t));
    n->runes.push_back(c);
    n->foldCase = fold;
    return n;
  }

  std::unique_ptr<regexNode> classNode(ranges r) {
    // Folding was applied before, so a single code point left needs no flag, and "[.]" can join
    // the unfolded literals beside it. A set with no ranges, such as \P{Any}, stays a class that
    // matches nothing.
    if (r.size() == 1 && r[0].lo == r[0].hi) return literal(r[0].lo, false);
    auto n = makeNode(regexOp::kCharClass);
    charge(r.size() * sizeof(runeRange));
    n->ranges = std::move(r);
    return n;
  }

  std::unique_ptr<regexNode> parseAtom(bool* flagsOnly) {
    const char c = peek();
    switch (c) {
      case '(':
        return parseGroup(flagsOnly);
      case '[':
        return parseClass();
      case '.':
        ++pos_;
        return makeNode(flags_.dotNL ? regexOp::kAnyChar : regexOp::kAnyCharNotNL);
      case '^':
        ++pos_;
        return makeNode(flags_.multiLine ? regexOp::kBeginLine
                                         : regexOp::kBeginText);
      case '$':
        ++pos_;
        return makeNode(flags_.multiLine ? regexOp::kEndLine : regexOp::kEndText);
      case '\\':
        return parseEscape();
      case '*':
      case '+':
      case '?':
        return fail("missing argument to repetition operator");
      case '{': {
        int lo, hi;
        size_t end;
        switch (readRepeat(s_, pos_, &lo, &hi, &end)) {
          case repeatForm::kRepeat:
            return fail("missing argument to repetition operator");
          case repeatForm::kUnsure:
            return fail("unsupported repetition");
          case repeatForm::kNone:
            break;
        }
        ++pos_;
        return literal('{', flags_.fold);
      }
      default: {
        char32_t r;
        if (!readRune(&r)) return nullptr;
        return literal(r, flags_.fold);
      }
    }
  }

  bool readRune(char32_t* r) {
    size_t len = 0;
    const int32_t v = common::text::DecodeRune(s_, pos_, &len);
    if (v < 0) {
      fail("invalid UTF-8");
      return false;
    }
    pos_ += len;
    *r = static_cast<char32_t>(v);
    return true;
  }

  std::unique_ptr<regexNode> parseGroup(bool* flagsOnly) {
    ++pos_;  // "("
    if (peek() != '?' || atEnd()) {
      // An (?i) inside the group must end with it, so the flags are put back whether or not the
      // inner parse succeeded.
      const regexFlags saved = flags_;
      std::unique_ptr<regexNode> inner = parseAlt();
      flags_ = saved;
      if (!inner) return nullptr;
      if (peek() != ')' || atEnd()) return fail("missing )");
      ++pos_;
      auto cap = makeNode(regexOp::kCapture);
      cap->subs.push_back(std::move(inner));
      return cap;
    }
    ++pos_;  // "?"
    if (peek() == 'P') {
      std::string_view name;
      // The name is read and then dropped; the tree records a named group as a plain capture.
      if (!readGroupName(s_, &pos_, &name)) {
        return fail("invalid named capture group");
      }
      const regexFlags saved = flags_;
      std::unique_ptr<regexNode> inner = parseAlt();
      flags_ = saved;
      if (!inner) return nullptr;
      if (peek() != ')' || atEnd()) return fail("missing )");
      ++pos_;
      auto cap = makeNode(regexOp::kCapture);
      cap->subs.push_back(std::move(inner));
      return cap;
    }
    regexFlags next = flags_;
    bool any;
    switch (readFlags(s_, &pos_, &next, &any)) {
      case flagsEnd::kUnterminated:
        return fail("missing )");
      case flagsEnd::kInvalid:
        return fail("invalid or unsupported Perl syntax");
      case flagsEnd::kClose:
        // Not saved first, unlike the forms with a body: the new flags last until the enclosing
        // group restores its own. The null returned carries no error, which is why `flagsOnly` is
        // set.
        flags_ = next;
        *flagsOnly = true;
        return nullptr;
      case flagsEnd::kColon:
        break;
    }
    const regexFlags saved = flags_;
    flags_ = next;
    std::unique_ptr<regexNode> inner = parseAlt();
    flags_ = saved;
    if (!inner) return nullptr;
    if (peek() != ')' || atEnd()) return fail("missing )");
    ++pos_;
    // No node marks the group, so "a(?:bc)d" gives the single literal abcd. In "(?:bc)*" the star
    // still covers both letters, as it wraps the whole inner node.
    return inner;
  }

  // A one-character escape: control letters, \x, escaped punctuation. `pos_`
  // is on the character after the backslash.
  bool charEscape(char32_t* r) {
    if (atEnd()) {
      fail("trailing \\");
      return false;
    }
    if (!readCharEscape(s_, &pos_, r)) {
      fail("invalid escape sequence");
      return false;
    }
    return true;
  }

  // \pX, \p{Name}, \p{^Name} and the \P forms; `pos_` on "p" or "P".
  bool unicodeEscape(ranges* out, bool* negated) {
    *negated = s_[pos_] == 'P';
    ++pos_;
    std::string_view name;
    bool braced;
    if (!readUnicodeName(s_, &pos_, &name, &braced)) {
      fail("invalid character class range");
      return false;
    }
    // Two negations cancel, so \P{^Lu} is the same set as \p{Lu}.
    if (!name.empty() && name[0] == '^') {
      *negated = !*negated;
      name.remove_prefix(1);
    }
    // Paid before the lookup, so the time in ICU is bounded even for sets of few ranges: 16 MiB /
    // 4096 allows at most 4096 lookups.
    if (!charge(kICUCallCost)) return false;
    if (!unicodeGroup(name, out)) {
      fail("invalid character class range");
      return false;
    }
    return charge(out->size() * sizeof(runeRange));
  }

  // A group of code points as one class item: folded first, then negated,
  // as RE2 builds it.
  ranges groupItem(ranges r, bool negated) {
    // Folding and negation both need sorted, merged ranges. Were the set negated first, folding
    // would bring back what was to be left out: under (?i), the complement of the upper-case
    // letters holds a, which folds to A.
    normalize(r);
    // With the budget spent the set stays unfolded, but the error is then recorded and the tree is
    // thrown away.
    if (flags_.fold && charge(kICUCallCost)) foldRanges(r);
    return negated ? negate(r) : r;
  }

  std::unique_ptr<regexNode> parseEscape() {
    ++pos_;  // "\"
    if (atEnd()) return fail("trailing \\");
    const char c = peek();
    switch (c) {
      // \A and \z keep to the ends of the text even under (?m), unlike "^" and "$".
      case 'A': ++pos_; return makeNode(regexOp::kBeginText);
      case 'z': ++pos_; return makeNode(regexOp::kEndText);
      case 'b': ++pos_; return makeNode(regexOp::kWordBoundary);
      case 'B': ++pos_; return makeNode(regexOp::kNoWordBoundary);
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W': {
        ranges r;
        bool negated;
        perlClass(c, &r, &negated);
        ++pos_;
        return classNode(groupItem(std::move(r), negated));
      }
      case 'p': case 'P': {
        ranges r;
        bool negated;
        if (!unicodeEscape(&r, &negated)) return nullptr;
        return classNode(groupItem(std::move(r), negated));
      }
    }
    char32_t r;
    if (!charEscape(&r)) return nullptr;
    return literal(r, flags_.fold);
  }

  bool classChar(char32_t* r) {
    if (peek() == '\\') {
      ++pos_;
      return charEscape(r);
    }
    return readRune(r);
  }

  std::unique_ptr<regexNode> parseClass() {
    ++pos_;  // "["
    bool negated = false;
    if (peek() == '^' && !atEnd()) {
      negated = true;
      ++pos_;
    }
    ranges plain;  // single characters and ranges, folded together at the end
    ranges groups;
    // A "]" in first place, also after "^", is a member: "[]a]" holds ] and a, while "[]" runs on
    // to the end and fails.
    bool first = true;
    for (;;) {
      if (atEnd()) return fail("missing ]");
      const char c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && peek(1) == ':') {
        const size_t close = s_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) {
          return fail("unsupported character class");
        }
        // In "[[:xdigit:]]" `pos_` is 1 and `close` is 9, so the name starts at 3 and has 9 - 1 -
        // 2 = 6 bytes. The cursor then moves to 11, the outer "]".
        std::string_view name = s_.substr(pos_ + 2, close - pos_ - 2);
        bool neg = false;
        if (!name.empty() && name[0] == '^') {
          neg = true;
          name.remove_prefix(1);
        }
        ranges r;
        if (!posixClass(name, &r)) return fail("invalid character class range");
        // A "^" inside the brackets negates this item alone. The item is already folded, so it is
        // kept out of `plain` and the closure at the end does not run over it again.
        ranges item = groupItem(std::move(r), neg);
        if (!charge(item.size() * sizeof(runeRange))) return nullptr;
        groups.insert(groups.end(), item.begin(), item.end());
        pos_ = close + 2;
        continue;
      }
      if (c == '\\') {
        const char e = peek(1);
        if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' ||
            e == 'W') {
          ranges r;
          bool neg;
          perlClass(e, &r, &neg);
          // A "-" after a group starts no range: "[\d-z]" holds the digits, - and z.
          pos_ += 2;
          ranges item = groupItem(std::move(r), neg);
          if (!charge(item.size() * sizeof(runeRange))) return nullptr;
          groups.insert(groups.end(), item.begin(), item.end());
          continue;
        }
        if (e == 'p' || e == 'P') {
          ++pos_;
          ranges r;
          bool neg;
          if (!unicodeEscape(&r, &neg)) return nullptr;
          ranges item = groupItem(std::move(r), neg);
          if (!charge(item.size() * sizeof(runeRange))) return nullptr;
          groups.insert(groups.end(), item.begin(), item.end());
          continue;
        }
      }
      char32_t lo, hi;
      if (!classChar(&lo)) return nullptr;
      hi = lo;
      // A "-" right before "]" is a member and not a range sign, so "[a-]" holds - and a.
      if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        // A group cannot end a range: in "[a-\d]" the \d is read as a character escape and fails.
        if (!classChar(&hi)) return nullptr;
        if (hi < lo) return fail("invalid character class range");
      }
      if (!charge(sizeof(runeRange))) return nullptr;
      plain.push_back({lo, hi});
    }
    // foldRanges needs normalized input, and adding the groups breaks the order again, hence the
    // second pass below. The leading "^" is applied last so that it covers both lists.
    normalize(plain);
    if (flags_.fold && charge(kICUCallCost)) foldRanges(plain);
    plain.insert(plain.end(), groups.begin(), groups.end());
    normalize(plain);
    if (negated) plain = negate(plain);
    return classNode(std::move(plain));
  }

  std::string_view s_;
  size_t pos_ = 0;
  regexFlags flags_;
  int depth_ = 0;
  size_t spent_ = 0;  // against kParseBudget
  // Empty means no failure, so a reason given to fail() must not be empty text.
  std::string err_;
};

}  // namespace

common::Result<std::unique_ptr<regexNode>> parseRegex(std::string_view pattern) {
  return parser(pattern).run();
}

}  // namespace strmatcher
