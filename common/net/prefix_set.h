// Immutable sets of IP addresses built from prefixes, one address family per
// set.
//
// A PrefixSetBuilder collects prefixes of one family; host bits beyond the
// prefix length are cleared on entry. Finish() merges overlapping and
// adjacent prefixes into a sorted list of disjoint, non-touching ranges and
// hands out an immutable PrefixSet. The set answers membership of one address
// and lists its minimal prefixes: the shortest list of prefixes whose union is
// exactly the set.
//
// Addresses are plain integers: IPv4 as uint32_t, IPv6 as Uint128, both in
// network order read as a big-endian number, so that numeric order is
// address order.
//
// PrefixSet: immutable, safe for concurrent use.
// PrefixSetBuilder: REQUIRES external synchronization.
#ifndef COMMON_NET_PREFIX_SET_H_
#define COMMON_NET_PREFIX_SET_H_

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors/result.h"
#include "common/net/ip.h"

namespace common::net {

// An unsigned 128-bit number as two halves. The high half comes first so
// that the defaulted comparison is numeric comparison.
struct Uint128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  friend constexpr auto operator<=>(const Uint128&, const Uint128&) = default;
};

// Reads 4 or 16 bytes in network order. Inline: decoders call them once
// per network of lists of hundreds of thousands.
inline uint32_t LoadWord4(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::little) {
    w = __builtin_bswap32(w);
  }
  return w;
}

inline Uint128 LoadWord16(const uint8_t* p) {
  uint64_t hi, lo;
  std::memcpy(&hi, p, 8);
  std::memcpy(&lo, p + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return Uint128{hi, lo};
}

// The address words of `a` in its own family. REQUIRES: a.Is4() resp. a.Is6().
uint32_t Word4(const Addr& a);
Uint128 Word16(const Addr& a);

// One prefix as address word and length.
template <typename Word>
struct WordPrefix {
  Word addr{};
  int bits = 0;
  friend bool operator==(const WordPrefix&, const WordPrefix&) = default;
};

// The finished set.
//
// Layout: the range bounds are kept in two parallel arrays in Eytzinger
// (breadth-first binary tree) order, 1-based, slot 0 unused. A lookup walks
// down the implicit tree comparing only against range starts; the tree's top
// levels share cache lines across all lookups and each step prefetches the
// line of its descendants four levels below, so a lookup costs about log2(n)
// well-predicted, mostly cached loads, plus one load of the range end.
// Memory: two words per merged range; IPv6 adds the high halves of the
// starts, which its descent searches first.
template <typename Word>
class PrefixSet {
 public:
  struct Range {
    Word first{};
    Word last{};  // inclusive
    friend bool operator==(const Range&, const Range&) = default;
  };

  PrefixSet() : first_(1), last_(1), hi_(sizeof(Word) == 16 ? 1 : 0) {}

  // O(log n), allocation-free.
  bool Contains(Word x) const {
    const size_t n = first_.size() - 1;
    const Word* f = first_.data();
    size_t k = 1;
    while (k <= n) {
      prefetch(f, k * kNodesPerLine);
      k = 2 * k + static_cast<size_t>(lessEq(f[k], x));
    }
    // The last step that went right stopped at the greatest start <= x.
    k >>= __builtin_ctzll(static_cast<unsigned long long>(k)) + 1;
    return k != 0 && lessEq(x, last_[k]);
  }

  bool empty() const { return first_.size() == 1; }
  // Number of disjoint ranges after merging.
  size_t RangeCount() const { return first_.size() - 1; }

  // The ranges in ascending order.
  std::vector<Range> Ranges() const;

  // The minimal prefix list, in ascending address order.
  std::vector<WordPrefix<Word>> Prefixes() const;

  // The longest length in the minimal prefix list; -1 for the empty set.
  int MaxPrefixBits() const { return maxBits_; }

 private:
  template <typename W>
  friend class PrefixSetBuilder;

  static constexpr size_t kNodesPerLine = 64 / sizeof(Word);

  static bool lessEq(Word a, Word b);
  static void prefetch(const Word* base, size_t index) {
    // Addresses past the end are fine for a prefetch; compute them as
    // integers so that no out-of-range pointer is ever formed.
    __builtin_prefetch(reinterpret_cast<const void*>(
        reinterpret_cast<uintptr_t>(base) + index * sizeof(Word)));
  }

  std::vector<Word> first_;
  std::vector<Word> last_;
  std::vector<uint64_t> hi_;  // IPv6 only: the high halves of first_
  int maxBits_ = -1;
};

template <>
inline bool PrefixSet<uint32_t>::lessEq(uint32_t a, uint32_t b) {
  return a <= b;
}

template <>
inline bool PrefixSet<Uint128>::lessEq(Uint128 a, Uint128 b) {
  return (a.hi < b.hi) | ((a.hi == b.hi) & (a.lo <= b.lo));
}

// IPv6 descends over the high halves alone (eight nodes per cache line
// instead of four) and reads a low half only on a tie, which real sets
// rarely produce above the last levels of the tree.
template <>
inline bool PrefixSet<Uint128>::Contains(Uint128 x) const {
  const size_t n = first_.size() - 1;
  const uint64_t* h = hi_.data();
  size_t k = 1;
  while (k <= n) {
    __builtin_prefetch(reinterpret_cast<const void*>(
        reinterpret_cast<uintptr_t>(h) + k * 8 * sizeof(uint64_t)));
    const uint64_t kh = h[k];
    const bool le = kh != x.hi ? kh < x.hi : first_[k].lo <= x.lo;
    k = 2 * k + static_cast<size_t>(le);
  }
  k >>= __builtin_ctzll(static_cast<unsigned long long>(k)) + 1;
  return k != 0 && lessEq(x, last_[k]);
}

template <typename Word>
class PrefixSetBuilder {
 public:
  // Adds addr/bits with the host bits of addr cleared. A length outside 0 to
  // the family's width is remembered and reported by Finish.
  void Add(Word addr, int bits);

  // Merges what was added into an immutable set. Fails when a bad length was
  // added or when called twice. Releases the builder's working memory.
  Result<std::shared_ptr<const PrefixSet<Word>>> Finish();

 private:
  using Range = typename PrefixSet<Word>::Range;

  std::vector<Range> ranges_;
  bool sorted_ = true;  // ranges_ ascending by first, disjoint, not touching
  bool finished_ = false;
  int badBits_ = 0;
  bool bad_ = false;
};

using IPv4Set = PrefixSet<uint32_t>;
using IPv6Set = PrefixSet<Uint128>;
using IPv4SetBuilder = PrefixSetBuilder<uint32_t>;
using IPv6SetBuilder = PrefixSetBuilder<Uint128>;

// The address form of a word prefix.
Prefix ToPrefix(const WordPrefix<uint32_t>& p);
Prefix ToPrefix(const WordPrefix<Uint128>& p);

extern template class PrefixSet<uint32_t>;
extern template class PrefixSet<Uint128>;
extern template class PrefixSetBuilder<uint32_t>;
extern template class PrefixSetBuilder<Uint128>;

}  // namespace common::net

#endif  // COMMON_NET_PREFIX_SET_H_
