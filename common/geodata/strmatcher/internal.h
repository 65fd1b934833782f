// Private operations of package strmatcher, shared by its sources and tests.
// Nothing outside common/geodata/strmatcher includes this header.
#ifndef COMMON_GEODATA_STRMATCHER_INTERNAL_H_
#define COMMON_GEODATA_STRMATCHER_INTERNAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/strmatcher/matchers.h"

namespace strmatcher {

// ---- Matchers and the regex prefilter (matchers.cc, regex_prefilter.cc) ----
//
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
// before them.
bool guardAdmits(std::span<const byteSet> tail,
                 const std::optional<byteSet>& rest, std::string_view text);

// ---- end of matchers and the regex prefilter ----

}  // namespace strmatcher

namespace strmatcher {

// ---- Perfect-hash group (matchergroup_mph.cc) ----

// The polynomial key hash: sum of key[k] * mul^k, computed from the last byte
// backwards so that all suffix hashes of a name come from one pass.
uint64_t mphHash(uint64_t mul, std::string_view key);
// The finaliser applied to a key hash before bucket, slot and fingerprint.
uint64_t mphMix(uint64_t h);
// The bucket of a mixed hash among `n0` buckets.
uint32_t mphBucket(uint64_t x, uint32_t n0);
// The slot of a mixed hash among `n1` slots under its bucket's seed.
uint32_t mphSlot(uint64_t x, uint16_t seed, uint32_t n1);

// ---- end of perfect-hash group ----

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_INTERNAL_H_
