#include "common/geodata/strmatcher/matchergroup_mph.h"

#include <algorithm>
#include <cstring>

#include "common/geodata/strmatcher/internal.h"
#include "common/text/text.h"

namespace strmatcher {

uint64_t mphHash(uint64_t mul, std::string_view key) {
  uint64_t h = 0;
  for (size_t i = key.size(); i-- > 0;) {
    h = h * mul + static_cast<uint8_t>(key[i]);
  }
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

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A key in sort order: its first eight bytes big-endian (zero-padded) decide
// most comparisons without touching the key buffer.
struct sortKey {
  uint64_t prefix;
  uint32_t off;
  uint32_t n;
  uint32_t index;
};

uint64_t keyPrefix(const char* p, uint32_t n) {
  uint64_t v = 0;
  uint32_t k = n < 8 ? n : 8;
  for (uint32_t i = 0; i < 8; ++i) {
    v <<= 8;
    if (i < k) v |= static_cast<uint8_t>(p[i]);
  }
  return v;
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

void MphMatcherGroup::add(std::string_view pattern, uint8_t kind,
                          uint32_t value) {
  if (!arena_.empty()) common::Fatal(kAlreadyBuilt);
  const uint32_t off = static_cast<uint32_t>(buf_.size());
  if (common::text::IsASCII(pattern)) {
    buf_.append(pattern);
    for (size_t i = off; i < buf_.size(); ++i) {
      char c = buf_[i];
      if (c >= 'A' && c <= 'Z') buf_[i] = static_cast<char>(c + ('a' - 'A'));
    }
  } else {
    buf_.append(common::text::ToLower(pattern));
  }
  const uint32_t n = static_cast<uint32_t>(buf_.size() - off);
  entries_.push_back({off, value, n, kind});
  if (n > 0 && buf_[off] == '.') entries_.push_back({off + 1, value, n - 1, 1});
}

std::vector<uint32_t> MphMatcherGroup::writeRecords() {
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

  std::vector<sortKey> order;
  order.reserve(entries_.size());
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const mphEntry& e = entries_[i];
    order.push_back({keyPrefix(buf_.data() + e.off, e.n), e.off, e.n, i});
  }
  const char* base = buf_.data();
  std::sort(order.begin(), order.end(),
            [base](const sortKey& a, const sortKey& b) {
              if (a.prefix != b.prefix) return a.prefix < b.prefix;
              if (a.n > 8 || b.n > 8 || a.n != b.n) {
                int c = std::memcmp(base + a.off, base + b.off,
                                    a.n < b.n ? a.n : b.n);
                if (c != 0) return c < 0;
                if (a.n != b.n) return a.n < b.n;
              }
              return a.index < b.index;
            });

  std::vector<uint32_t> refs;
  std::string arena;
  arena.reserve(buf_.size() + 3 * order.size() + 2);
  std::vector<uint32_t> values[3];
  for (size_t i = 0; i < order.size();) {
    std::string_view key(base + order[i].off, order[i].n);
    size_t j = i;
    for (auto& v : values) v.clear();
    for (; j < order.size(); ++j) {
      std::string_view k(base + order[j].off, order[j].n);
      if (k != key) break;
      const mphEntry& e = entries_[order[j].index];
      std::vector<uint32_t>& list = values[e.kind];
      // Runs are short in practice; a long run of repeats still stays
      // linear in the distinct values it has.
      if (std::find(list.begin(), list.end(), e.value) == list.end()) {
        list.push_back(e.value);
      }
    }
    uint32_t ref = static_cast<uint32_t>(arena.size());
    for (int k = 0; k < 3; ++k) {
      if (!values[k].empty()) ref |= kKindFlag[k];
    }
    if (key.size() < 255) {
      arena.push_back(static_cast<char>(key.size()));
    } else {
      arena.push_back(static_cast<char>(0xFF));
      appendVarint(arena, key.size());
    }
    arena.append(key);
    if (multi_) {
      for (int k = 0; k < 3; ++k) {
        if (values[k].empty()) continue;
        appendVarint(arena, values[k].size());
        for (uint32_t v : values[k]) appendVarint(arena, v);
      }
    }
    // The offset is masked at lookup; a too-large arena fails Build anyway.
    refs.push_back(ref);
    i = j;
  }
  arena.push_back('\0');
  if (refs.empty()) arena.push_back('\0');

  std::string().swap(buf_);
  std::vector<mphEntry>().swap(entries_);
  if (arena.capacity() - arena.size() > arena.size() / 32) arena.shrink_to_fit();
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
  std::vector<uint32_t> refs = writeRecords();
  if (arena_.size() > kOffsetMask) {
    return common::Error::Plain("too many rules for MphMatcherGroup");
  }
  std::vector<uint64_t> mixed(refs.size());
  common::Error last;
  for (uint64_t m : kMultipliers) {
    for (size_t i = 0; i < refs.size(); ++i) {
      mixed[i] = mphMix(mphHash(m, recordKey(refs[i] & kOffsetMask)));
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
