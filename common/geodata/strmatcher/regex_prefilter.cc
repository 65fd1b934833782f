// The regex prefilter: required literals and the tail guard, derived from the
// syntax tree of an expression.
#include <span>
#include <vector>

#include "common/geodata/strmatcher/regex_prefilter.h"
#include "common/geodata/strmatcher/regex_prefilter_internal.h"
#include "common/geodata/strmatcher/regex_syntax.h"
#include "common/text/text.h"

namespace strmatcher {
namespace {

constexpr uint8_t classOf(char32_t c) {
  return c < 128 ? static_cast<uint8_t>(c) : 127;
}

}  // namespace

void requiredLiterals(const regexNode& n, std::vector<std::string>& out) {
  switch (n.op) {
    case regexOp::kLiteral: {
      if (n.foldCase) return;
      std::string lit;
      for (char32_t c : n.runes) {
        if (c == 0xFFFD) return;
        common::text::AppendRune(lit, c);
      }
      out.push_back(std::move(lit));
      return;
    }
    case regexOp::kCapture:
    case regexOp::kPlus:
      requiredLiterals(*n.subs[0], out);
      return;
    case regexOp::kRepeat:
      if (n.min >= 1) requiredLiterals(*n.subs[0], out);
      return;
    case regexOp::kConcat:
      for (const auto& s : n.subs) requiredLiterals(*s, out);
      return;
    default:
      return;
  }
}

tailWalk tailBuilder::step(tailWalk s, const byteSet& set) {
  if (s.overflow) rest.orWith(set);
  // A character outside ASCII takes up to four bytes, all of 0x80 and above.
  const int width = set.has(127) ? 4 : 1;
  uint32_t next = 0;
  for (int i = 0; i < 8; ++i) {
    if (!((s.mask >> i) & 1u)) continue;
    positions[i].orWith(set);
    for (int j = 1; j <= width; ++j) {
      const int e = i + j;
      if (e <= 7) {
        next |= 1u << e;
        if (j < width) positions[e].add(127);
      } else {
        if (j < width) rest.add(127);
        s.overflow = true;
      }
    }
  }
  s.mask = next;
  return s;
}

tailWalk tailBuilder::repeat(const regexNode& n, tailWalk s, int count) {
  while (count != 0) {
    charge();
    if (stopped) return s;
    const tailWalk next = unionOf(s, walk(n, s));
    if (next == s) return s;
    s = next;
    if (count > 0) --count;
  }
  return s;
}

tailWalk tailBuilder::walk(const regexNode& n, tailWalk s) {
  if (stopped || s.dead()) return s;
  switch (n.op) {
    case regexOp::kLiteral: {
      std::vector<char32_t> orbit;
      for (size_t k = n.runes.size(); k-- > 0;) {
        const char32_t c = n.runes[k];
        byteSet set;
        set.add(classOf(c));
        if (n.foldCase) {
          orbit.clear();
          appendFoldOrbit(c, orbit);
          for (char32_t o : orbit) set.add(classOf(o));
        }
        s = step(s, set);
      }
      return s;
    }
    case regexOp::kCharClass: {
      byteSet set;
      for (const runeRange& r : n.ranges) {
        const char32_t top = r.hi < 127 ? r.hi : 127;
        for (char32_t c = r.lo; c <= top; ++c) set.add(static_cast<uint8_t>(c));
        if (r.hi >= 127) set.add(127);
      }
      return step(s, set);
    }
    case regexOp::kAnyChar:
    case regexOp::kAnyCharNotNL:
      return step(s, byteSet::all());
    case regexOp::kBeginText:
      if (s.open) stopped = true;
      return tailWalk{};
    case regexOp::kNoMatch:
      return tailWalk{};
    case regexOp::kEndText: {
      const bool atEnd = s.open || (s.mask & 1u);
      return tailWalk{atEnd ? 1u : 0u, false, false};
    }
    case regexOp::kCapture:
      return walk(*n.subs[0], s);
    case regexOp::kStar:
      return repeat(*n.subs[0], s, -1);
    case regexOp::kPlus:
      return repeat(*n.subs[0], walk(*n.subs[0], s), -1);
    case regexOp::kQuest:
      return repeat(*n.subs[0], s, 1);
    case regexOp::kRepeat:
      for (int k = 0; k < n.min; ++k) {
        charge();
        if (stopped) return s;
        s = walk(*n.subs[0], s);
      }
      return repeat(*n.subs[0], s, n.max < 0 ? -1 : n.max - n.min);
    case regexOp::kConcat:
      for (size_t k = n.subs.size(); k-- > 0;) s = walk(*n.subs[k], s);
      return s;
    case regexOp::kAlternate: {
      tailWalk out;
      for (const auto& sub : n.subs) out = unionOf(out, walk(*sub, s));
      return out;
    }
    case regexOp::kEmptyMatch:
    case regexOp::kBeginLine:
    case regexOp::kEndLine:
    case regexOp::kWordBoundary:
    case regexOp::kNoWordBoundary:
      return s;
  }
  return s;
}

tailGuardResult tailGuard(const regexNode& tree) {
  tailBuilder b;
  const tailWalk end = b.walk(tree, tailWalk{0, false, true});
  if (end.open) b.stopped = true;
  if (b.stopped) return {};
  if (end.mask != 0) {
    for (int i = __builtin_ctz(end.mask); i < 8; ++i) {
      b.positions[i] = byteSet::all();
    }
  }
  if (end.mask != 0 || end.overflow) b.rest = byteSet::all();
  int n = 8;
  while (n > 0 && b.positions[n - 1] == b.rest) --n;
  tailGuardResult out;
  out.tail.assign(b.positions.begin(), b.positions.begin() + n);
  if (!(b.rest == byteSet::all())) out.rest = b.rest;
  return out;
}

namespace {

// Literal runs that every match of `pattern` contains, read from its source
// text without parsing it, for the shapes rule lists are written in: runs of
// plain characters (and "\." or "\-") at the top level of an expression
// without a top-level "|". A run ends at anything else, and a character
// that a quantifier follows is left out. Expressions that could change the
// meaning of plain text (flags, quoting, other escapes, bytes above 0x7F)
// give false: nothing is known. Each run goes to `onRun` as it ends.
template <typename OnRun>
bool quickLiterals(std::string_view p, OnRun onRun) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/' ||
           c == ',' || c == '=' || c == '%' || c == '&' || c == '~' ||
           c == '#' || c == '@' || c == '!' || c == ';' || c == '\'' ||
           c == '"' || c == '<' || c == '>' || c == ' ';
  };
  std::string run;
  auto endRun = [&] {
    if (!run.empty()) onRun(std::string_view(run));
    run.clear();
  };
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    const bool top = depth == 0;
    switch (c) {
      case '\\': {
        if (i + 1 >= p.size()) return false;
        const char e = p[++i];
        if (e == '.' || e == '-') {
          if (top) run.push_back(e);
          continue;
        }
        if (e != 'd' && e != 'D' && e != 'w' && e != 'W' && e != 's' &&
            e != 'S' && e != 'b' && e != 'B') {
          return false;
        }
        if (top) endRun();
        continue;
      }
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?' &&
            (i + 2 >= p.size() || p[i + 2] != ':')) {
          return false;
        }
        if (top) endRun();
        ++depth;
        continue;
      case ')':
        if (--depth < 0) return false;
        continue;
      case '|':
        if (top) return false;
        continue;
      case '[': {
        if (top) endRun();
        // To the closing "]", which may stand first (after any "^") as a
        // member; escapes inside are skipped whole.
        size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        if (j < p.size() && p[j] == ']') ++j;
        while (j < p.size() && p[j] != ']') {
          if (p[j] == '[' || static_cast<unsigned char>(p[j]) >= 0x80) {
            return false;  // nested classes and names: not this shape
          }
          j += p[j] == '\\' ? 2 : 1;
        }
        if (j >= p.size()) return false;
        i = j;
        continue;
      }
      case '*':
      case '+':
      case '?':
      case '{':
        // The quantifier binds the character before it, if that was one.
        // A group or class before it has ended the run already.
        if (top && !run.empty()) run.pop_back();
        if (top) endRun();
        if (c == '{') {
          const size_t close = p.find('}', i);
          if (close == std::string_view::npos) return false;
          i = close;
        }
        continue;
      default:
        if (plain(c)) {
          if (top) run.push_back(c);
        } else if (top) {
          endRun();  // ".", "^", "$" and the rest
        }
    }
  }
  if (depth != 0) return false;
  endRun();
  return true;
}

}  // namespace

bool RegexPrefilterAdmits(std::string_view pattern,
                          std::span<const std::string> texts) {
  // Most expressions of a list name a literal that a given name lacks; the
  // source text tells that at a fraction of a parse. The texts that hold
  // every run so far are marked as the runs come, for up to 64 texts.
  if (texts.size() <= 64) {
    uint64_t holding = texts.size() == 64 ? ~uint64_t{0}
                                          : (uint64_t{1} << texts.size()) - 1;
    bool anyRun = false;
    const bool read = quickLiterals(pattern, [&](std::string_view run) {
      anyRun = true;
      for (uint64_t m = holding; m != 0; m &= m - 1) {
        const int i = __builtin_ctzll(m);
        if (texts[i].find(run) == std::string::npos) {
          holding &= ~(uint64_t{1} << i);
        }
      }
    });
    if (read && anyRun && holding == 0) return false;
  }
  common::Result<std::unique_ptr<regexNode>> tree = parseRegex(pattern);
  if (!tree) return true;
  // The same tests as RegexMatcher::Match before its search; the order of
  // the literals only matters for speed there.
  std::vector<std::string> literals;
  requiredLiterals(**tree, literals);
  const tailGuardResult guard = tailGuard(**tree);
  for (const std::string& text : texts) {
    if (!guardAdmits(guard.tail, guard.rest, text)) continue;
    bool all = true;
    for (const std::string& lit : literals) {
      if (text.find(lit) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace strmatcher
