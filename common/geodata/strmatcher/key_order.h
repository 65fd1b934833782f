// Key order for the perfect-hash group's build: keys stored back to back in
// one byte buffer, each named by an entry (its offset and length), handed
// out in ascending byte order, equal keys in the order of their entries.
//
// Three sources give that order, cheapest first: inOrder for entries that
// are one ascending run already; runMerge for a few ascending runs, merged
// by a heap of the runs without scratch of the entries' size; byList for an
// order sortedKeys computed, a stable MSD radix sort by the first eight key
// bytes and a comparison sort among equal ones. A source's next(prefix)
// returns the next entry index, with its key prefix (keyPrefix) in
// `prefix`, and kNoEntry after the last.
//
// An Entry type has a `uint32_t off` member and a `uint32_t n() const`
// member, the key's length. Each source prefetches the keys and entries a
// little ahead of the one it returns: the keys were written long before,
// and in another order.
//
// Not thread-safe: a source belongs to the build that made it, and neither
// the bytes nor the entries may change while it lives.
#ifndef COMMON_GEODATA_STRMATCHER_KEY_ORDER_H_
#define COMMON_GEODATA_STRMATCHER_KEY_ORDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace strmatcher {

// Eight key bytes big-endian, zero-padded past the key's end. Keys whose
// padded leading bytes differ are ordered by them; where they agree, one key
// is a prefix of the other up to the padding, or they go on alike.
inline uint64_t keyPrefix(const char* p, size_t n) {
  uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  for (size_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (i < n) v |= static_cast<uint8_t>(p[i]);
  }
  return v;
}

inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

// The keys: entry i names bytes[entries[i].off, entries[i].off + n()).
template <typename Entry>
struct keyList {
  std::string_view bytes;
  std::span<const Entry> entries;

  uint64_t prefix(uint32_t i) const {
    const Entry& e = entries[i];
    return keyPrefix(bytes.data() + e.off, e.n());
  }
  // Entry order by key bytes, ties by index; `pa` and `pb` are the entries'
  // key prefixes.
  bool less(uint32_t a, uint64_t pa, uint32_t b, uint64_t pb) const {
    if (pa != pb) return pa < pb;
    const Entry& x = entries[a];
    const Entry& y = entries[b];
    const char* base = bytes.data();
    const uint32_t nx = x.n(), ny = y.n();
    const uint32_t n = nx < ny ? nx : ny;
    if (n > 8) {
      const int c = std::memcmp(base + x.off + 8, base + y.off + 8, n - 8);
      if (c != 0) return c < 0;
    }
    if (nx != ny) return nx < ny;
    return a < b;
  }
};

namespace keyorder {

constexpr size_t kAheadEntries = 16;
constexpr size_t kAheadBytes = 256;

// Asks for the cache line at `offset` of `bytes`, if it lies within.
inline void prefetchAt(std::string_view bytes, size_t offset) {
  if (offset < bytes.size()) __builtin_prefetch(bytes.data() + offset);
}

// What the radix sort orders: an entry by its first sixteen key bytes.
struct sortItem {
  uint64_t prefix;   // key bytes 0 to 7, big-endian, zero-padded
  uint64_t prefix2;  // key bytes 8 to 15, the same way
  uint32_t index;    // of the entry
  uint32_t n;        // key length
};

// Sorts `items` by prefix, stably. Linear in practice: the keys of a site
// list part ways within their first few bytes.
void sortByPrefix(std::vector<sortItem>& items);

}  // namespace keyorder

// The entries in the order of adding: for input that is one sorted run.
template <typename Entry>
class inOrder {
 public:
  explicit inOrder(const keyList<Entry>& keys)
      : keys_(keys), count_(static_cast<uint32_t>(keys.entries.size())) {}
  uint32_t next(uint64_t& prefix) {
    if (at_ >= count_) return kNoEntry;
    const Entry& e = keys_.entries[at_];
    keyorder::prefetchAt(keys_.bytes, e.off + keyorder::kAheadBytes);
    prefix = keyPrefix(keys_.bytes.data() + e.off, e.n());
    return at_++;
  }

 private:
  keyList<Entry> keys_;
  uint32_t at_ = 0;
  uint32_t count_;
};

// The entries in the order a sort gave.
template <typename Entry>
class byList {
 public:
  byList(const keyList<Entry>& keys, const std::vector<uint32_t>& order)
      : keys_(keys), order_(order) {}
  uint32_t next(uint64_t& prefix) {
    using keyorder::kAheadEntries;
    if (at_ >= order_.size()) return kNoEntry;
    if (at_ + kAheadEntries < order_.size()) {
      const Entry& ahead = keys_.entries[order_[at_ + kAheadEntries / 2]];
      __builtin_prefetch(keys_.bytes.data() + ahead.off);
      __builtin_prefetch(&keys_.entries[order_[at_ + kAheadEntries]]);
    }
    const uint32_t i = order_[at_++];
    const Entry& e = keys_.entries[i];
    prefix = keyPrefix(keys_.bytes.data() + e.off, e.n());
    return i;
  }

 private:
  keyList<Entry> keys_;
  size_t at_ = 0;
  const std::vector<uint32_t>& order_;
};

// Merges ascending runs of entries, each a range of entry indices, into
// one sequence in key order, without scratch of the entries' size: a heap
// of the runs keyed by their next entries, whose key prefixes are kept
// beside them so that most comparisons are of two integers. Ties go to the
// lower index, which is the earlier entry. `runStart` holds the first index
// of every run but the first, ascending.
template <typename Entry>
class runMerge {
 public:
  runMerge(const keyList<Entry>& keys, const std::vector<uint32_t>& runStart)
      : keys_(keys) {
    const uint32_t count = static_cast<uint32_t>(keys.entries.size());
    for (size_t r = 0; r <= runStart.size(); ++r) {
      const uint32_t lo = r == 0 ? 0 : runStart[r - 1];
      const uint32_t hi = r < runStart.size() ? runStart[r] : count;
      if (lo < hi) heap_.push_back(head{keys_.prefix(lo), lo, hi});
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) down(i);
  }

  uint32_t next(uint64_t& prefix) {
    using keyorder::kAheadEntries;
    if (heap_.empty()) return kNoEntry;
    head& top = heap_[0];
    const uint32_t e = top.at++;
    prefix = top.prefix;
    if (top.at < top.end) {
      // A run's keys lie in the key bytes one after another.
      const Entry& n = keys_.entries[top.at];
      keyorder::prefetchAt(keys_.bytes, n.off + keyorder::kAheadBytes);
      if (top.at + kAheadEntries < top.end) {
        __builtin_prefetch(&keys_.entries[top.at + kAheadEntries]);
      }
      top.prefix = keyPrefix(keys_.bytes.data() + n.off, n.n());
    } else {
      top = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) down(0);
    return e;
  }

 private:
  struct head {
    uint64_t prefix;  // of entry `at`
    uint32_t at;
    uint32_t end;
  };

  bool less(const head& a, const head& b) const {
    return keys_.less(a.at, a.prefix, b.at, b.prefix);
  }
  void down(size_t i) {
    const size_t n = heap_.size();
    const head h = heap_[i];
    while (true) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && less(heap_[c + 1], heap_[c])) ++c;
      if (!less(heap_[c], h)) break;
      heap_[i] = heap_[c];
      i = c;
    }
    heap_[i] = h;
  }

  keyList<Entry> keys_;
  std::vector<head> heap_;
};

// The entry indices in key order, by a radix sort: for entries that do not
// come as a few presorted runs.
template <typename Entry>
std::vector<uint32_t> sortedKeys(const keyList<Entry>& keys) {
  using keyorder::sortItem;
  const uint32_t count = static_cast<uint32_t>(keys.entries.size());
  const char* base = keys.bytes.data();
  std::vector<sortItem> items(count);
  for (uint32_t i = 0; i < count; ++i) {
    const Entry& e = keys.entries[i];
    const char* key = base + e.off;
    const uint32_t n = e.n();
    items[i] = {keyPrefix(key, n), n > 8 ? keyPrefix(key + 8, n - 8) : 0, i, n};
  }
  keyorder::sortByPrefix(items);
  // Items with equal prefixes are in entry order; where the rest of their
  // keys differs, put them in key order: the second eight bytes decide but
  // for long shared beginnings.
  auto itemLess = [&keys, base](const sortItem& a, const sortItem& b) {
    if (a.prefix2 != b.prefix2) return a.prefix2 < b.prefix2;
    if (a.n > 16 && b.n > 16) {
      const int c = std::memcmp(base + keys.entries[a.index].off + 16,
                                base + keys.entries[b.index].off + 16,
                                (a.n < b.n ? a.n : b.n) - 16);
      if (c != 0) return c < 0;
    }
    if (a.n != b.n) return a.n < b.n;
    return a.index < b.index;
  };
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    while (j < count && items[j].prefix == items[i].prefix) ++j;
    if (j - i > 1 &&
        !std::is_sorted(items.begin() + i, items.begin() + j, itemLess)) {
      std::sort(items.begin() + i, items.begin() + j, itemLess);
    }
    i = j;
  }
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = items[i].index;
  return order;
}

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_KEY_ORDER_H_
