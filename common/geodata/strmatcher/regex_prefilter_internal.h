// The regex prefilter's walk, private to package strmatcher
// (regex_prefilter.cc): what RegexMatcher is built with.
#ifndef COMMON_GEODATA_STRMATCHER_REGEX_PREFILTER_INTERNAL_H_
#define COMMON_GEODATA_STRMATCHER_REGEX_PREFILTER_INTERNAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/strmatcher/byte_set.h"

namespace strmatcher {

// The prefilter reads an expression from the end of a match backwards and
// records, for each of the last eight bytes of a matching text, the byte
// classes that can stand there (and, for expressions anchored at both ends,
// the classes allowed anywhere before them). It also collects literals that
// every match contains. Both are over-approximations of what the expression
// can match, never under-approximations.

struct regexNode;

// The walk's state: where, counted from the end of the text, the part of the
// expression still to be walked may end.
struct tailWalk {
  uint32_t mask = 0;      // bits 0..7: active positions from the end
  bool overflow = false;  // a position 8 or more bytes from the end
  bool open = false;      // the part walked may be followed by more text
  bool dead() const { return mask == 0 && !overflow && !open; }
  friend bool operator==(const tailWalk&, const tailWalk&) = default;
};

inline tailWalk unionOf(const tailWalk& a, const tailWalk& b) {
  return tailWalk{a.mask | b.mask, a.overflow || b.overflow, a.open || b.open};
}

// The working state of one tailGuard run. The work of the walk is bounded:
// every repetition step is charged, and past kMaxCharge steps the guard is
// abandoned.
struct tailBuilder {
  static constexpr int64_t kMaxCharge = 100000;

  std::array<byteSet, 8> positions{};  // index 0: the last byte
  byteSet rest;                        // 8th byte from the end and before
  bool stopped = false;
  int64_t counter = 0;

  tailWalk walk(const regexNode& n, tailWalk s);
  // `count` more rounds of `n` (-1: up to the fixed point).
  tailWalk repeat(const regexNode& n, tailWalk s, int count);
  // One character whose bytes fall in the classes of `set`.
  tailWalk step(tailWalk s, const byteSet& set);
  void charge() {
    if (++counter > kMaxCharge) stopped = true;
  }
};

// Appends to `out` the literals every match of `n` contains.
void requiredLiterals(const regexNode& n, std::vector<std::string>& out);

struct tailGuardResult {
  std::vector<byteSet> tail;     // 0 to 8 sets, index 0 for the last byte
  std::optional<byteSet> rest;   // absent: bytes before `tail` are free
};

// The guard of the whole expression `tree`; empty tail and no rest when the
// expression leaves the end of the text free or the walk was abandoned.
tailGuardResult tailGuard(const regexNode& tree);

// The tail guard's test of RegexMatcher::mayMatch: false when `text` has a
// byte outside its class among the last tail.size() bytes or, with `rest`,
// before them. Inline: the matcher runs it before every search.
inline bool guardAdmits(std::span<const byteSet> tail,
                        const std::optional<byteSet>& rest,
                        std::string_view text) {
  const size_t n = text.size();
  const size_t t = n < tail.size() ? n : tail.size();
  const auto* end = reinterpret_cast<const uint8_t*>(text.data()) + n;
  for (size_t i = 0; i < t; ++i) {
    if (!tail[i].has(end[-1 - static_cast<ptrdiff_t>(i)])) return false;
  }
  if (rest) {
    for (size_t i = t; i < n; ++i) {
      if (!rest->has(end[-1 - static_cast<ptrdiff_t>(i)])) return false;
    }
  }
  return true;
}

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_REGEX_PREFILTER_INTERNAL_H_
