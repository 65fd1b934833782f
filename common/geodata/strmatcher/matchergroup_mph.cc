#include "common/geodata/strmatcher/matchergroup_mph.h"

#include <algorithm>
#include <cstring>

#include "common/geodata/strmatcher/internal.h"
#include "common/text/text.h"

namespace strmatcher {

uint64_t mphHash(uint64_t mul, std::string_view key) {
  // Four bytes per step with the powers of mul: the same sum, with one
  // multiplication instead of four on the dependency chain.
  const uint64_t m2 = mul * mul;
  const uint64_t m3 = m2 * mul;
  const uint64_t m4 = m3 * mul;
  const auto* p = reinterpret_cast<const uint8_t*>(key.data());
  size_t i = key.size();
  uint64_t h = 0;
  for (; i >= 4; i -= 4) {
    h = h * m4 + p[i - 1] * m3 + p[i - 2] * m2 + p[i - 3] * mul + p[i - 4];
  }
  for (; i > 0; --i) h = h * mul + p[i - 1];
  return h;
}

uint64_t mphMix(uint64_t h) {
  uint64_t y = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
  return y ^ (y >> 32);
}

uint32_t mphBucket(uint64_t x, uint32_t n0) {
  return static_cast<uint32_t>(((x >> 32) * n0) >> 32);
}

uint32_t mphSlot(uint64_t x, uint16_t seed, uint32_t n1) {
  uint64_t t = (((seed * 0x9E3779B97F4A7C15ull) ^ x) * 0xC4CEB9FE1A85EC53ull) >> 32;
  return static_cast<uint32_t>((t * n1) >> 32);
}

namespace {

constexpr uint64_t kMultipliers[] = {
    0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
    0x27D4EB2F165667C5ull};

constexpr uint32_t kKindFlag[3] = {MphMatcherGroup::kFullFlag,
                                   MphMatcherGroup::kSubdomFlag,
                                   MphMatcherGroup::kDomainFlag};

const char kAlreadyBuilt[] = "strmatcher: MphMatcherGroup is already built";

// Distinguishes the collision, which makes Build try the next multiplier,
// from the failures that end it.
const common::Error& errCollision() {
  static const common::Error* e = new common::Error(common::Error::Plain(
      "strmatcher: suffix hash collision in MphMatcherGroup"));
  return *e;
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* putVarint(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

// Lower-cases ASCII letters in place, eight bytes at a time. Returns false,
// with the bytes partly changed, when a byte is above 0x7F: such text needs
// the Unicode mapping.
bool lowerASCII(char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // With every byte below 0x80 the sums carry into no neighbour; the high
  // bit of a byte of `geA` says ">= 'A'", of `gtZ` "> 'Z'".
  auto lowerWord = [](uint64_t w) {
    const uint64_t geA = w + (0x80 - 'A') * kOnes;
    const uint64_t gtZ = w + (0x7F - 'Z') * kOnes;
    return w | (((geA ^ gtZ) & kHigh) >> 2);
  };
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      if (c >= 'A' && c <= 'Z') p[i] = static_cast<char>(c + ('a' - 'A'));
    }
    return true;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (w & kHigh) return false;
    w = lowerWord(w);
    std::memcpy(p + i, &w, 8);
  }
  // The last word overlaps lowered bytes, which lowering leaves alone.
  std::memcpy(&w, p + n - 8, 8);
  if (w & kHigh) return false;
  w = lowerWord(w);
  std::memcpy(p + n - 8, &w, 8);
  return true;
}

// A key's first eight bytes big-endian, zero-padded: comparing two of them
// orders the keys unless they are equal, and equal ones are rare.
uint64_t keyPrefix(const char* p, uint32_t n) {
  uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (i < n) v |= static_cast<uint8_t>(p[i]);
  }
  return v;
}

struct sortItem {
  uint64_t prefix;
  uint32_t index;  // into entries_
  uint32_t n;      // key length
};

// Stable LSD radix sort of `items` by prefix, one byte per pass; a pass in
// which every item has the same byte is skipped. `tmp` is scratch of the
// same size.
void radixSortByPrefix(std::vector<sortItem>& items, std::vector<sortItem>& tmp) {
  const size_t n = items.size();
  std::vector<uint32_t> counts(8 * 256, 0);
  for (const sortItem& it : items) {
    uint64_t p = it.prefix;
    for (int d = 0; d < 8; ++d) {
      counts[d * 256 + (p & 0xFF)]++;
      p >>= 8;
    }
  }
  for (int d = 0; d < 8; ++d) {
    uint32_t* c = counts.data() + d * 256;
    bool trivial = false;
    uint32_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      if (c[b] == n) trivial = true;
      const uint32_t k = c[b];
      c[b] = sum;
      sum += k;
    }
    if (trivial) continue;
    const int shift = 8 * d;
    for (const sortItem& it : items) {
      tmp[c[(it.prefix >> shift) & 0xFF]++] = it;
    }
    items.swap(tmp);
  }
}

// Pairwise for the small buckets that random keys give; by sorting a copy
// for the large ones that only adversarial keys make.
template <typename T>
bool hasDuplicate(const T* v, uint32_t n) {
  if (n <= 16) {
    for (uint32_t i = 1; i < n; ++i) {
      for (uint32_t j = 0; j < i; ++j) {
        if (v[i] == v[j]) return true;
      }
    }
    return false;
  }
  std::vector<T> sorted(v, v + n);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

void MphMatcherGroup::AddFullMatcher(std::string_view pattern, uint32_t value) {
  add(pattern, 0, value);
}

void MphMatcherGroup::AddDomainMatcher(std::string_view pattern,
                                       uint32_t value) {
  add(pattern, 2, value);
}

void MphMatcherGroup::Reserve(size_t bytes, size_t patterns) {
  if (!arena_.empty()) return;
  buf_.reserve(buf_.size() + bytes);
  entries_.reserve(entries_.size() + patterns);
}

void MphMatcherGroup::add(std::string_view pattern, uint8_t kind,
                          uint32_t value) {
  if (!arena_.empty()) common::Fatal(kAlreadyBuilt);
  const size_t off = buf_.size();
  buf_.append(pattern.data(), pattern.size());
  if (!lowerASCII(buf_.data() + off, pattern.size())) {
    buf_.resize(off);
    buf_.append(common::text::ToLower(pattern));
  }
  const uint32_t n = static_cast<uint32_t>(buf_.size() - off);
  const uint32_t at = static_cast<uint32_t>(off);
  entries_.push_back({at, value, n, kind});
  if (n > 0 && buf_[off] == '.') entries_.push_back({at + 1, value, n - 1, 1});
}

std::vector<uint32_t> MphMatcherGroup::sortedEntries() const {
  const size_t count = entries_.size();
  const char* base = buf_.data();
  std::vector<sortItem> items(count);
  for (size_t i = 0; i < count; ++i) {
    const mphEntry& e = entries_[i];
    items[i] = {keyPrefix(base + e.off, e.n), static_cast<uint32_t>(i), e.n};
  }
  {
    std::vector<sortItem> tmp(count);
    radixSortByPrefix(items, tmp);
  }
  // Items with equal prefixes are in entry order; where their keys differ
  // past the prefix, or in length, order them by the whole key.
  auto keyLess = [this, base](const sortItem& a, const sortItem& b) {
    const int c = std::memcmp(base + entries_[a.index].off,
                              base + entries_[b.index].off,
                              a.n < b.n ? a.n : b.n);
    if (c != 0) return c < 0;
    if (a.n != b.n) return a.n < b.n;
    return a.index < b.index;
  };
  for (size_t i = 0; i < count;) {
    size_t j = i + 1;
    while (j < count && items[j].prefix == items[i].prefix) ++j;
    if (j - i > 1 && !std::is_sorted(items.begin() + i, items.begin() + j, keyLess)) {
      std::sort(items.begin() + i, items.begin() + j, keyLess);
    }
    i = j;
  }
  std::vector<uint32_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = items[i].index;
  return order;
}

// The distinct values of each kind among the entries order[first, last),
// in the order in which the entries were added.
void MphMatcherGroup::runValues(const std::vector<uint32_t>& order,
                                size_t first, size_t last,
                                std::vector<uint32_t> (&values)[3]) const {
  for (auto& v : values) v.clear();
  for (size_t j = first; j < last; ++j) {
    const mphEntry& e = entries_[order[j]];
    std::vector<uint32_t>& list = values[e.kind];
    // Runs are short in practice; a long run of repeats still stays linear
    // in the distinct values it has.
    if (std::find(list.begin(), list.end(), e.value) == list.end()) {
      list.push_back(e.value);
    }
  }
}

std::vector<uint32_t> MphMatcherGroup::writeRecords(std::vector<uint64_t>& mixed) {
  multi_ = false;
  if (!entries_.empty()) {
    single_ = entries_[0].value;
    for (const mphEntry& e : entries_) {
      if (e.value != single_) {
        multi_ = true;
        break;
      }
    }
  }
  const std::vector<uint32_t> order = sortedEntries();
  const char* base = buf_.data();
  auto sameKey = [this, base](uint32_t a, uint32_t b) {
    const mphEntry& x = entries_[a];
    const mphEntry& y = entries_[b];
    return x.n == y.n && std::memcmp(base + x.off, base + y.off, x.n) == 0;
  };

  // First pass: the runs of equal keys and the arena's exact size, so that
  // the arena is written once into storage that needs no trimming.
  std::vector<uint32_t> runEnd;
  std::vector<uint32_t> values[3];
  size_t size = 0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && sameKey(order[i], order[j])) ++j;
    runEnd.push_back(static_cast<uint32_t>(j));
    const uint32_t n = entries_[order[i]].n;
    size += (n < 255 ? 1 : 1 + varintSize(n)) + n;
    if (multi_) {
      runValues(order, i, j, values);
      for (const auto& list : values) {
        if (list.empty()) continue;
        size += varintSize(list.size());
        for (uint32_t v : list) size += varintSize(v);
      }
    }
    i = j;
  }
  size += runEnd.empty() ? 2 : 1;

  std::string arena(size, '\0');
  std::vector<uint32_t> refs(runEnd.size());
  mixed.resize(runEnd.size());
  char* out = arena.data();
  size_t i = 0;
  for (size_t r = 0; r < runEnd.size(); ++r) {
    const size_t j = runEnd[r];
    uint8_t kinds = 0;
    for (size_t k = i; k < j; ++k) kinds |= uint8_t{1} << entries_[order[k]].kind;
    uint32_t ref = static_cast<uint32_t>(out - arena.data());
    for (int k = 0; k < 3; ++k) {
      if (kinds & (1u << k)) ref |= kKindFlag[k];
    }
    const mphEntry& e = entries_[order[i]];
    if (e.n < 255) {
      *out++ = static_cast<char>(e.n);
    } else {
      *out++ = static_cast<char>(0xFF);
      out = putVarint(out, e.n);
    }
    std::memcpy(out, base + e.off, e.n);
    mixed[r] = mphMix(mphHash(kMultipliers[0], std::string_view(out, e.n)));
    out += e.n;
    if (multi_) {
      runValues(order, i, j, values);
      for (const auto& list : values) {
        if (list.empty()) continue;
        out = putVarint(out, list.size());
        for (uint32_t v : list) out = putVarint(out, v);
      }
    }
    // The offset is masked at lookup; a too-large arena fails Build anyway.
    refs[r] = ref;
    i = j;
  }
  // The closing zero byte (two for an empty arena) is already in place.

  std::string().swap(buf_);
  std::vector<mphEntry>().swap(entries_);
  arena_ = std::move(arena);
  return refs;
}

std::string_view MphMatcherGroup::recordKey(uint32_t off) const {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(arena_.data()) + off;
  uint64_t n = *p++;
  if (n == 0xFF) {
    n = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = *p++;
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
  }
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

common::Error MphMatcherGroup::Build() {
  if (!arena_.empty()) return common::Error::Plain(kAlreadyBuilt);
  if (buf_.size() > 0xFFFFFFFFull) {
    return common::Error::Plain("too many rules for MphMatcherGroup");
  }
  // The writer hashes each key under the first multiplier while it is in
  // cache; the others, rarely needed, rehash from the arena.
  std::vector<uint64_t> mixed;
  std::vector<uint32_t> refs = writeRecords(mixed);
  if (arena_.size() > kOffsetMask) {
    return common::Error::Plain("too many rules for MphMatcherGroup");
  }
  common::Error last;
  for (size_t k = 0; k < std::size(kMultipliers); ++k) {
    const uint64_t m = kMultipliers[k];
    if (k > 0) {
      for (size_t i = 0; i < refs.size(); ++i) {
        mixed[i] = mphMix(mphHash(m, recordKey(refs[i] & kOffsetMask)));
      }
    }
    mul_ = m;
    last = place(refs, mixed);
    if (!last) return last;
    // A bucket without a fitting seed is as much an accident of the hash as
    // a collision, and small lists hit it: with fewer than 99 keys there is
    // no spare slot, and a last bucket of three keys must land exactly on
    // the three slots left. Another multiplier regroups the keys.
  }
  return last;
}

common::Error MphMatcherGroup::place(const std::vector<uint32_t>& refs,
                                     const std::vector<uint64_t>& mixed) {
  const uint32_t n = static_cast<uint32_t>(refs.size());
  n0_ = std::max<uint32_t>(1, n / 3);
  n1_ = std::max<uint32_t>(1, n + n / 99);
  level0_.assign(n0_, 0);
  level1_.assign(n1_, 0);
  fp_.assign(n1_, 0);
  std::vector<uint64_t> used((n1_ + 63) / 64, 0);

  // Counting sort of the records by bucket, record order kept within one.
  std::vector<uint32_t> start(n0_ + 1, 0);
  std::vector<uint32_t> bucketOf(n);
  for (uint32_t i = 0; i < n; ++i) {
    bucketOf[i] = mphBucket(mixed[i], n0_);
    start[bucketOf[i] + 1]++;
  }
  for (uint32_t b = 0; b < n0_; ++b) start[b + 1] += start[b];
  // Each bucket's hashes and references side by side in bucket order, so
  // that trying seeds reads one short contiguous run per bucket.
  std::vector<uint64_t> bx(n);
  std::vector<uint32_t> bref(n);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t pos = fill[bucketOf[i]]++;
      bx[pos] = mixed[i];
      bref[pos] = refs[i];
    }
  }
  std::vector<uint32_t>().swap(bucketOf);

  // Buckets by size, largest first; equal sizes in ascending bucket order.
  uint32_t maxSize = 0;
  for (uint32_t b = 0; b < n0_; ++b) {
    maxSize = std::max(maxSize, start[b + 1] - start[b]);
  }
  std::vector<uint32_t> bySize(maxSize + 2, 0);
  for (uint32_t b = 0; b < n0_; ++b) {
    bySize[maxSize - (start[b + 1] - start[b]) + 1]++;
  }
  for (uint32_t s = 0; s <= maxSize; ++s) bySize[s + 1] += bySize[s];
  std::vector<uint32_t> buckets(n0_);
  for (uint32_t b = 0; b < n0_; ++b) {
    buckets[bySize[maxSize - (start[b + 1] - start[b])]++] = b;
  }

  std::vector<uint32_t> slots(maxSize);
  for (uint32_t b : buckets) {
    const uint64_t* xs = bx.data() + start[b];
    const uint32_t* rs = bref.data() + start[b];
    const uint32_t size = start[b + 1] - start[b];
    if (size == 0) break;
    if (hasDuplicate(xs, size)) return errCollision();
    bool placed = false;
    for (uint32_t seed = 0; seed <= 0xFFFF && !placed; ++seed) {
      // Most seeds fail on their first record; test the bitmap only, and
      // look for two records of the bucket on one slot only once all are
      // free.
      uint32_t k = 0;
      for (; k < size; ++k) {
        uint32_t s = mphSlot(xs[k], static_cast<uint16_t>(seed), n1_);
        if (used[s >> 6] & (1ull << (s & 63))) break;
        slots[k] = s;
      }
      if (k < size) continue;
      if (hasDuplicate(slots.data(), size)) continue;
      placed = true;
      level0_[b] = static_cast<uint16_t>(seed);
      for (uint32_t r = 0; r < size; ++r) {
        used[slots[r] >> 6] |= 1ull << (slots[r] & 63);
        level1_[slots[r]] = rs[r];
        fp_[slots[r]] = static_cast<uint8_t>(xs[r]);
      }
    }
    if (!placed) {
      return common::Error::Plain(
          "strmatcher: no seed found for a bucket in MphMatcherGroup");
    }
  }
  return common::Error();
}

uint32_t MphMatcherGroup::lookup(uint64_t h, std::string_view key) const {
  const uint64_t x = mphMix(h);
  const uint16_t seed = level0_[mphBucket(x, n0_)];
  const uint32_t s = mphSlot(x, seed, n1_);
  if (fp_[s] != static_cast<uint8_t>(x)) return 0;
  const uint32_t ref = level1_[s];
  const char* rec = arena_.data() + (ref & kOffsetMask);
  const uint8_t len = static_cast<uint8_t>(rec[0]);
  if (key.size() < 255) {
    if (len != key.size()) return 0;
    return std::memcmp(rec + 1, key.data(), key.size()) == 0 ? ref : 0;
  }
  return recordKey(ref & kOffsetMask) == key ? ref : 0;
}

bool MphMatcherGroup::MatchAny(std::string_view name) const {
  if (arena_.empty()) return false;
  uint64_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    const uint8_t c = static_cast<uint8_t>(name[i]);
    if (c == '.') {
      if (lookup(h, name.substr(i + 1)) & (kDomainFlag | kSubdomFlag)) {
        return true;
      }
    }
    h = h * mul_ + c;
  }
  return (lookup(h, name) & (kFullFlag | kDomainFlag)) != 0;
}

size_t MphMatcherGroup::ResidentBytes() const {
  return arena_.capacity() + level0_.capacity() * sizeof(uint16_t) +
         level1_.capacity() * sizeof(uint32_t) + fp_.capacity();
}

}  // namespace strmatcher
