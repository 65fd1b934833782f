#include "common/net/prefix_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace common::net {
namespace {

// Word arithmetic for the two families. Only what building, merging and
// splitting into prefixes need.

constexpr int widthOf(uint32_t) { return 32; }
constexpr int widthOf(Uint128) { return 128; }

// The low `n` bits set, 0 <= n <= width.
uint32_t lowMask(uint32_t, int n) {
  return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
}
Uint128 lowMask(Uint128, int n) {
  if (n >= 128) return {~uint64_t{0}, ~uint64_t{0}};
  if (n >= 64) {
    return {n == 64 ? 0 : (uint64_t{1} << (n - 64)) - 1, ~uint64_t{0}};
  }
  return {0, n == 0 ? 0 : (uint64_t{1} << n) - 1};
}

uint32_t orWord(uint32_t a, uint32_t b) { return a | b; }
Uint128 orWord(Uint128 a, Uint128 b) { return {a.hi | b.hi, a.lo | b.lo}; }
uint32_t andNotWord(uint32_t a, uint32_t b) { return a & ~b; }
Uint128 andNotWord(Uint128 a, Uint128 b) {
  return {a.hi & ~b.hi, a.lo & ~b.lo};
}

// Trailing zero bits; the width for zero.
int trailingZeros(uint32_t a) { return a == 0 ? 32 : __builtin_ctz(a); }
int trailingZeros(Uint128 a) {
  if (a.lo != 0) return __builtin_ctzll(a.lo);
  if (a.hi != 0) return 64 + __builtin_ctzll(a.hi);
  return 128;
}

bool isMax(uint32_t a) { return a == ~uint32_t{0}; }
bool isMax(Uint128 a) { return a.hi == ~uint64_t{0} && a.lo == ~uint64_t{0}; }

// REQUIRES: !isMax(a).
uint32_t next(uint32_t a) { return a + 1; }
Uint128 next(Uint128 a) {
  if (a.lo == ~uint64_t{0}) return {a.hi + 1, 0};
  return {a.hi, a.lo + 1};
}

uint32_t minus(uint32_t a, uint32_t b) { return a - b; }
Uint128 minus(Uint128 a, Uint128 b) {
  return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
}

// Number of significant bits; 0 for zero.
int bitLength(uint32_t a) { return a == 0 ? 0 : 32 - __builtin_clz(a); }
int bitLength(Uint128 a) {
  if (a.hi != 0) return 128 - __builtin_clzll(a.hi);
  return a.lo == 0 ? 0 : 64 - __builtin_clzll(a.lo);
}

// Host bits of the largest aligned block that starts at `first` and ends at
// or before `last`.
template <typename Word>
int blockHostBits(Word first, Word last) {
  const int width = widthOf(first);
  // The block may hold at most last - first + 1 addresses.
  Word span = minus(last, first);
  int fit = isMax(span) ? width : bitLength(next(span)) - 1;
  return std::min(trailingZeros(first), fit);
}

// Splits [first, last] into its minimal aligned blocks, ascending, calling
// emit(addr, bits) for each.
template <typename Word, typename Emit>
void splitRange(Word first, Word last, Emit&& emit) {
  const int width = widthOf(first);
  for (;;) {
    int host = blockHostBits(first, last);
    Word end = orWord(first, lowMask(first, host));
    emit(first, width - host);
    if (end == last) return;
    first = next(end);
  }
}

// The longest prefix in the minimal split of [first, last]. The smallest
// block of the split is as large as the largest power of two that divides
// both first and last + 1.
template <typename Word>
int longestPrefix(Word first, Word last) {
  const int width = widthOf(first);
  int host = trailingZeros(first);
  if (!isMax(last)) host = std::min(host, trailingZeros(next(last)));
  return width - host;
}

// Visits the 1-based Eytzinger slots 1..n in ascending (in-order) order.
template <typename Visit>
void inOrder(size_t n, Visit&& visit) {
  if (n == 0) return;
  size_t k = 1;
  while (2 * k <= n) k *= 2;
  for (;;) {
    visit(k);
    if (2 * k + 1 <= n) {
      k = 2 * k + 1;
      while (2 * k <= n) k *= 2;
    } else {
      // Climb while coming from a right child, then once more.
      while (k & 1) k >>= 1;
      k >>= 1;
      if (k == 0) return;
    }
  }
}

}  // namespace

uint32_t Word4(const Addr& a) { return LoadWord4(a.As16().data() + 12); }
Uint128 Word16(const Addr& a) { return LoadWord16(a.As16().data()); }

Prefix ToPrefix(const WordPrefix<uint32_t>& p) {
  uint32_t w = p.addr;
  return Prefix{Addr::From4({uint8_t(w >> 24), uint8_t(w >> 16),
                             uint8_t(w >> 8), uint8_t(w)}),
                p.bits};
}

Prefix ToPrefix(const WordPrefix<Uint128>& p) {
  Addr::Bytes16 b;
  for (int i = 0; i < 8; ++i) {
    b[i] = uint8_t(p.addr.hi >> (56 - 8 * i));
    b[8 + i] = uint8_t(p.addr.lo >> (56 - 8 * i));
  }
  return Prefix{Addr::From16(b), p.bits};
}

template <typename Word>
std::vector<typename PrefixSet<Word>::Range> PrefixSet<Word>::Ranges() const {
  std::vector<Range> out;
  out.reserve(RangeCount());
  inOrder(RangeCount(),
          [&](size_t k) { out.push_back(Range{first_[k], last_[k]}); });
  return out;
}

template <typename Word>
std::vector<WordPrefix<Word>> PrefixSet<Word>::Prefixes() const {
  std::vector<WordPrefix<Word>> out;
  inOrder(RangeCount(), [&](size_t k) {
    splitRange(first_[k], last_[k], [&](Word addr, int bits) {
      out.push_back(WordPrefix<Word>{addr, bits});
    });
  });
  return out;
}

template <typename Word>
void PrefixSetBuilder<Word>::Add(Word addr, int bits) {
  const int width = widthOf(addr);
  if (bits < 0 || bits > width) {
    if (!bad_) {
      bad_ = true;
      badBits_ = bits;
    }
    return;
  }
  Word host = lowMask(addr, width - bits);
  Range r{andNotWord(addr, host), orWord(addr, host)};
  if (!sorted_ || ranges_.empty()) {
    ranges_.push_back(r);
    return;
  }
  // Sources are mostly in address order: merge into the last range while
  // that holds, so that the working list stays small and needs no sort.
  Range& back = ranges_.back();
  if (r.first > back.last) {
    if (next(back.last) == r.first) {
      back.last = r.last;
    } else {
      ranges_.push_back(r);
    }
  } else if (r.first >= back.first) {
    back.last = std::max(back.last, r.last);
  } else {
    sorted_ = false;
    ranges_.push_back(r);
  }
}

template <typename Word>
Result<std::shared_ptr<const PrefixSet<Word>>> PrefixSetBuilder<Word>::Finish() {
  if (finished_) return Fail(Error::Plain("prefix set builder already finished"));
  finished_ = true;
  std::vector<Range> ranges = std::move(ranges_);
  ranges_ = {};
  if (bad_) {
    return Fail(Error::Plain(
        Concat("prefix length ", badBits_, " out of range for IPv",
               widthOf(Word{}) == 32 ? 4 : 6)));
  }
  if (!sorted_) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
      Range& m = ranges[out];
      const Range& r = ranges[i];
      if (isMax(m.last) || r.first <= next(m.last)) {
        m.last = std::max(m.last, r.last);
      } else {
        ranges[++out] = r;
      }
    }
    if (!ranges.empty()) ranges.resize(out + 1);
  }

  auto set = std::make_shared<PrefixSet<Word>>();
  const size_t n = ranges.size();
  set->first_.resize(n + 1);
  set->last_.resize(n + 1);
  size_t i = 0;
  inOrder(n, [&](size_t k) {
    set->first_[k] = ranges[i].first;
    set->last_[k] = ranges[i].last;
    ++i;
  });
  if constexpr (sizeof(Word) == 16) {
    set->hi_.resize(n + 1);
    for (size_t k = 1; k <= n; ++k) set->hi_[k] = set->first_[k].hi;
  }
  int maxBits = -1;
  for (const Range& r : ranges) {
    maxBits = std::max(maxBits, longestPrefix(r.first, r.last));
  }
  set->maxBits_ = maxBits;
  return std::shared_ptr<const PrefixSet<Word>>(std::move(set));
}

template class PrefixSet<uint32_t>;
template class PrefixSet<Uint128>;
template class PrefixSetBuilder<uint32_t>;
template class PrefixSetBuilder<Uint128>;

}  // namespace common::net
