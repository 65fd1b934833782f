// Differential check of the regex prefilter against RE2.
//
// Most inputs drive a small grammar that writes an expression together with
// texts built to match it (with case variants under (?i)), plus texts taken
// from the input. Whenever RE2 finds a match in a text, the prefilter must
// have let it through: mayMatch true and every required literal present, and
// Match must agree with RE2 on every text. Inputs whose first byte is odd
// are used raw as an expression instead: the syntax-tree parser must never
// accept what RE2 rejects.
//
// Both kinds also check the bound on RE2's program size, on the expression
// and on a few hundred copies of it in a row: under the small budget that
// classes are priced with, RE2 must refuse every expression whose bound
// passes what that budget holds.
//
// fuzz-libs: strmatcher PkgConfig::RE2
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/regex_syntax.h"

namespace {

struct source {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  size_t pick(size_t k) { return next() % k; }
};

struct piece {
  const char* re;
  std::vector<const char*> samples;  // texts the piece may match
};

const std::vector<piece>& literals() {
  static const std::vector<piece> v = {
      {"a", {"a", "A"}},        {"b", {"b", "B"}},
      {"c", {"c", "C"}},        {"k", {"k", "K", "\xE2\x84\xAA"}},
      {"K", {"K", "k", "\xE2\x84\xAA"}},
      {"s", {"s", "S", "\xC5\xBF"}},
      {"\\.", {"."}},           {"-", {"-"}},
      {"_", {"_"}},             {"0", {"0"}},
      {"\xC3\xA9", {"\xC3\xA9", "\xC3\x89"}},
      {"\\x{212A}", {"\xE2\x84\xAA", "k", "K"}},
      {"\xC5\xBF", {"\xC5\xBF", "s", "S"}},
      {"\\n", {"\n"}},          {" ", {" "}},
      {"\\x41", {"A", "a"}},    {"\\$", {"$"}},
      {"{", {"{"}},             {"}", {"}"}},
      {",", {","}},             {"\xC3\x9F", {"\xC3\x9F", "\xE1\xBA\x9E"}},
      {"\xCE\xA3", {"\xCE\xA3", "\xCF\x83", "\xCF\x82"}},
      {"\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}},
      {"\\x{FFFD}", {"\xEF\xBF\xBD", "\xFF"}},
      {"x", {"x", "X"}},        {"z", {"z", "Z"}},
      {"\\_", {"_"}},           {"\\ ", {" "}},
      {"\\-", {"-"}},           {"\x7f", {"\x7f"}},
  };
  return v;
}

const std::vector<piece>& classes() {
  static const std::vector<piece> v = {
      {"[a-c]", {"a", "b", "C"}},
      {"[^a]", {"b", "\n", "\xC3\xA9", "A"}},
      {"\\d", {"0", "7"}},
      {"\\D", {"a", "\n", "\xE2\x84\xAA"}},
      {"\\w", {"a", "Z", "_", "k"}},
      {"\\W", {"-", "\xE2\x84\xAA", "\xC5\xBF", "k"}},
      {"\\s", {" ", "\n", "\t"}},
      {"\\S", {"a", "\xC3\xA9"}},
      {"[[:alpha:]]", {"a", "Q"}},
      {"[[:^digit:]]", {"a", "\n"}},
      {"\\pL", {"a", "\xC3\xA9", "\xCE\xA3"}},
      {"\\PL", {"1", "-", "\xE2\x82\xAC"}},
      {"\\p{Greek}", {"\xCE\xA3", "\xCF\x83"}},
      {"\\p{Latin}", {"a", "\xC3\xA9", "\xE2\x84\xAA"}},
      {"[k]", {"k", "K", "\xE2\x84\xAA"}},
      {"[\\x{212A}]", {"\xE2\x84\xAA", "k", "K"}},
      {"[a-z0-9-]", {"q", "5", "-"}},
      {"[^\\x00-\\x7F]", {"\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"[.]", {"."}},
      {"[\\d-z]", {"-", "z", "3"}},
      {"[^k]", {"K", "\xE2\x84\xAA", "a"}},
      {"[[:upper:]]", {"A", "a", "\xC5\xBF"}},
      {"[\\p{Lu}\\d]", {"A", "3", "\xC3\x89", "\xC3\xA9"}},
      {"[^\\pL]", {"1", "\xC3\xA9"}},
      {".", {"a", "\n", "\xC3\xA9"}},
      {"\\P{^Greek}", {"\xCE\xA3"}},
  };
  return v;
}

const char* kAnchors[] = {"^", "$", "\\A", "\\z", "\\b", "\\B"};

class generator {
 public:
  explicit generator(source& in) : in_(in) {}

  // Writes one expression to `re` and a text it may match to `text`.
  void expr(int depth, std::string& re, std::string& text) {
    const size_t branches = 1 + (depth < 3 ? in_.pick(3) : 0);
    const size_t chosen = in_.pick(branches);
    for (size_t b = 0; b < branches; ++b) {
      if (b > 0) re += '|';
      std::string t;
      concat(depth, re, t);
      if (b == chosen) text += t;
    }
  }

 private:
  void concat(int depth, std::string& re, std::string& text) {
    const size_t n = 1 + in_.pick(4);
    for (size_t i = 0; i < n; ++i) pieceWithRepeat(depth, re, text);
  }

  void pieceWithRepeat(int depth, std::string& re, std::string& text) {
    std::string atomRe, atomText;
    const bool canRepeat = atom(depth, atomRe, atomText);
    re += atomRe;
    if (!canRepeat) {
      text += atomText;
      return;
    }
    size_t times = 1;
    const size_t op = in_.pick(10);
    switch (op) {
      case 1: re += '*'; times = in_.pick(3); break;
      case 2: re += '+'; times = 1 + in_.pick(2); break;
      case 3: re += '?'; times = in_.pick(2); break;
      case 4: {
        const size_t lo = in_.pick(4);
        const size_t form = in_.pick(3);
        re += '{' + std::to_string(lo);
        if (form == 1) re += ',';
        size_t hi = lo;
        if (form == 2) {
          hi = lo + in_.pick(10);
          re += ',' + std::to_string(hi);
        }
        re += '}';
        times = lo + in_.pick(hi - lo + 1);
        break;
      }
      default: break;
    }
    if (op >= 1 && op <= 4 && in_.pick(4) == 1) re += '?';  // non-greedy
    for (size_t k = 0; k < times; ++k) text += atomText;
  }

  // False when the atom must not be followed by a repetition operator.
  bool atom(int depth, std::string& re, std::string& text) {
    const size_t k = in_.pick(depth < 4 ? 12 : 9);
    if (k < 5) {
      const piece& p = literals()[in_.pick(literals().size())];
      re += p.re;
      text += p.samples[fold_ ? in_.pick(p.samples.size()) : 0];
      return true;
    }
    if (k < 7) {
      const piece& p = classes()[in_.pick(classes().size())];
      re += p.re;
      text += p.samples[in_.pick(p.samples.size())];
      return true;
    }
    if (k == 7) {
      re += kAnchors[in_.pick(6)];
      return true;
    }
    if (k == 8) {
      static const char* kFlags[] = {"(?i)", "(?m)", "(?s)", "(?-i)", "(?U)"};
      const char* f = kFlags[in_.pick(5)];
      re += f;
      if (f[2] == 'i') fold_ = true;
      if (f[3] == 'i') fold_ = false;
      return false;
    }
    static const char* kOpen[] = {"(", "(?:", "(?i:", "(?s:", "(?m:",
                                  "(?P<n" };
    const size_t o = in_.pick(6);
    const bool savedFold = fold_;
    re += kOpen[o];
    if (o == 2) fold_ = true;
    if (o == 5) re += std::to_string(names_++) + ">";
    expr(depth + 1, re, text);
    re += ')';
    fold_ = savedFold;
    return true;
  }

  source& in_;
  bool fold_ = false;
  int names_ = 0;
};

std::string randomText(source& in) {
  static const char kBytes[] = "abcksK.-_0 \n\xC3\xA9\xE2\x84\xAA\xFF";
  std::string t;
  const size_t n = in.pick(12);
  for (size_t i = 0; i < n; ++i) t += kBytes[in.pick(sizeof(kBytes) - 1)];
  return t;
}

[[noreturn]] void report(const std::string& re, const std::string& text,
                         const char* what) {
  std::fprintf(stderr, "prefilter unsound (%s)\n  expr: ", what);
  for (unsigned char c : re) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, " = %s\n  text: ", re.c_str());
  for (unsigned char c : text) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void check(const std::string& re, const std::vector<std::string>& texts) {
  auto m = strmatcher::newRegexMatcher(re);
  if (!m) return;
  const strmatcher::RegexMatcher& rm = **m;
  for (const std::string& t : texts) {
    const bool engine = RE2::PartialMatch(t, rm.regexp());
    if (rm.Match(t) != engine) report(re, t, "Match differs from RE2");
    if (!engine) continue;
    if (!rm.mayMatch(t)) report(re, t, "tail guard rejects a match");
    for (const std::string& lit : rm.literals()) {
      if (t.find(lit) == std::string::npos) report(re, t, "missing literal");
    }
  }
}

void checkFloor(const std::string& re) {
  const int64_t room = strmatcher::probeRoom();
  const std::string copies = [&] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "(?:" + re + ")";
    return s;
  }();
  for (const std::string* e : {&re, &copies}) {
    // The program's start, match and unanchored loop come on top.
    if (strmatcher::re2ProgramFloor(*e) <= room + 8) continue;
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(strmatcher::kProbeMaxMem);
    const RE2 small(*e, opts);
    if (small.error_code() != RE2::ErrorPatternTooLarge) {
      report(*e, "", "size bound above RE2's program");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    const std::string re(reinterpret_cast<const char*>(data + 1), size - 1);
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 compiled(re, opts);
    if (strmatcher::parseRegex(re) && !compiled.ok()) {
      report(re, "", "parser accepts what RE2 rejects");
    }
    if (compiled.ok()) check(re, {"", "a", "ab", "k", "a.cn", re});
    checkFloor(re);
    return 0;
  }
  source in{data + 1, size - 1};
  generator g(in);
  std::string re;
  std::vector<std::string> texts;
  std::string sample;
  // Anchors at the ends of the whole expression are what the tail guard
  // feeds on, so they are far more common here than inside.
  const uint8_t shape = data[0];
  if (shape & 2) re += (shape & 8) ? "\\A" : "^";
  re += "(?:";
  g.expr(0, re, sample);
  re += ')';
  if (shape & 4) re += (shape & 16) ? "\\z" : "$";
  const std::string prefix = randomText(in);
  const std::string suffix = randomText(in);
  texts.push_back(sample);
  texts.push_back(prefix + sample);
  texts.push_back(sample + suffix);
  texts.push_back(prefix + sample + suffix);
  while (in.n > 0) texts.push_back(randomText(in));
  check(re, texts);
  checkFloor(re);
  return 0;
}
