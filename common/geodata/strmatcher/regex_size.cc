// Refusing, before RE2 parses it, an expression whose program RE2 would
// refuse as too large.
//
// RE2 compiles the forward program under two thirds of max_mem and gives up
// once the instructions it allocates pass what that budget holds (about
// 699,000 under the default 8 MiB with the installed RE2). It finds out only
// after parsing the whole expression, and parsing is what is slow: every
// \p{L} is a set of several hundred ranges, and tens of thousands of them
// take seconds and gigabytes before the refusal. programFloor reads the
// text instead, with each distinct class priced by RE2 itself on the class
// alone under a small budget; no figure about RE2's internals is taken on
// trust:
//
// - A class is priced by the one-byte literals it displaces under
//   kProbeMaxMem: RE2 compiles "(?:class)" followed by n letters, and what
//   the class costs is at least the most letters that fit alone less the
//   most that fit beside it (each letter costs one instruction, and
//   concatenation costs nothing).
// - A refusal is acted on only when RE2 has been seen refusing, under the
//   matcher's own options, a program of kFloorLimit - 8 letters, which
//   allocates no more than any expression whose bound passes kFloorLimit.
//   An RE2 with a larger budget thus refuses nothing early, and the error
//   text is the one that RE2 gave.
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "common/geodata/strmatcher/regex_syntax.h"

namespace strmatcher {
namespace {

// Shorter expressions are left to RE2 alone: it parses them in a few tens of
// milliseconds at worst (some 300 \pL), and real ones are far shorter.
constexpr size_t kMinCheckedLength = 1024;

// The matcher's options (newRegexMatcher), under `maxMem`.
RE2::Options optionsUnder(int64_t maxMem) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(maxMem);
  return o;
}

// Whether `head` followed by `n` letters compiles under kProbeMaxMem;
// nothing when RE2 rejects its syntax.
std::optional<bool> fits(const std::string& head, int64_t n) {
  std::string p = head;
  p.append(static_cast<size_t>(n), 'a');
  const RE2 re(p, optionsUnder(kProbeMaxMem));
  if (re.ok()) return true;
  if (re.error_code() == RE2::ErrorPatternTooLarge) return false;
  return std::nullopt;
}

// The most letters that fit after "", below `bound` (which must not fit).
int64_t roomAlone(int64_t bound) {
  int64_t lo = 0;
  int64_t hi = bound;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (fits("", mid).value_or(false) ? lo : hi) = mid;
  }
  return lo;
}

struct limitProbe {
  bool refuses = false;
  std::string error;
};

const limitProbe& limitSeen() {
  static const limitProbe* probe = [] {
    const RE2 re(std::string(static_cast<size_t>(kFloorLimit - 8), 'a'),
                 optionsUnder(RE2::Options::kDefaultMaxMem));
    auto* p = new limitProbe();
    p->refuses = re.error_code() == RE2::ErrorPatternTooLarge;
    p->error = re.error();
    return p;
  }();
  return *probe;
}

// A lower bound of what the class costs, within a factor of two: the first
// k for which it fits beside room - 2^k letters puts the cost in
// (2^(k-1), 2^k]. A few compiles for a cheap class, about ten for the
// largest.
std::optional<int64_t> classCost(std::string_view text, bool fold,
                                 bool dotNL) {
  std::string head = "(?";
  if (fold) head += 'i';
  if (dotNL) head += 's';
  head += ':';
  head += text;
  head += ')';
  const int64_t room = probeRoom();
  const std::optional<bool> alone = fits(head, 0);
  if (!alone) return std::nullopt;
  if (!*alone) return room + 1;
  if (fits(head, room).value_or(false)) return 0;
  for (int64_t step = 1;; step *= 2) {
    const int64_t filler = std::max<int64_t>(room - step, 0);
    const std::optional<bool> f = fits(head, filler);
    if (!f) return std::nullopt;
    if (*f) return step / 2 + 1;
  }
}

}  // namespace

int64_t probeRoom() {
  static const int64_t room = [] {
    int64_t bound = 128;
    while (fits("", bound).value_or(false)) bound *= 2;
    return roomAlone(bound);
  }();
  return room;
}

int64_t re2ProgramFloor(std::string_view pattern) {
  return programFloor(pattern, classCost);
}

common::Error oversizedRegex(std::string_view pattern) {
  if (pattern.size() < kMinCheckedLength) return common::Error();
  if (re2ProgramFloor(pattern) <= kFloorLimit) return common::Error();
  const limitProbe& seen = limitSeen();
  if (!seen.refuses) return common::Error();
  return common::Error::Plain(seen.error);
}

}  // namespace strmatcher
