#include "common/geodata/strmatcher/matchergroup_mph.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "common/geodata/strmatcher/matchergroup_mph_internal.h"
#include "common/text/text.h"
#include "common/varint/varint.h"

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

// mphHash for many keys under one multiplier. The products of a byte with
// mul, mul^2 and mul^3 come from tables, so that four bytes cost one
// multiplication on the chain and three loads beside it.
class keyHasher {
 public:
  explicit keyHasher(uint64_t mul) : mul_(mul), m4_(mul * mul * mul * mul) {
    for (uint64_t b = 0; b < 256; ++b) {
      t1_[b] = b * mul;
      t2_[b] = b * mul * mul;
      t3_[b] = b * mul * mul * mul;
    }
  }

  uint64_t operator()(const char* key, size_t n) const {
    const auto* p = reinterpret_cast<const uint8_t*>(key);
    size_t i = n;
    uint64_t h = 0;
    for (; i >= 4; i -= 4) {
      h = h * m4_ + t3_[p[i - 1]] + t2_[p[i - 2]] + t1_[p[i - 3]] + p[i - 4];
    }
    for (; i > 0; --i) h = h * mul_ + p[i - 1];
    return h;
  }

 private:
  uint64_t mul_;
  uint64_t m4_;
  uint64_t t1_[256];
  uint64_t t2_[256];
  uint64_t t3_[256];
};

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

// Copies n bytes from `src` to `dst`, lower-casing ASCII letters, eight
// bytes at a time. Returns false, with `dst` partly written, when a byte is
// above 0x7F: such text needs the Unicode mapping. Reading the source rather
// than the bytes just stored keeps the loads off the stores' way.
bool lowerCopyASCII(const char* src, char* dst, size_t n) {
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
      const char c = src[i];
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return true;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&w, src + i, 8);
    if (w & kHigh) return false;
    w = lowerWord(w);
    std::memcpy(dst + i, &w, 8);
  }
  // The last word overlaps bytes already written, with the same result.
  std::memcpy(&w, src + n - 8, 8);
  if (w & kHigh) return false;
  w = lowerWord(w);
  std::memcpy(dst + n - 8, &w, 8);
  return true;
}

// memcpy for the short keys of domain lists, inline: two overlapping loads
// and stores in place of a call for keys of up to 16 bytes.
inline void copyKey(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    std::memcpy(dst, src, n);
  }
}

// The distinct values of one kind of a record, in the order of their first
// entry. A caller adds a pattern once per rule, so a value is mostly the
// list's largest so far or its last, and costs one comparison; only a
// value out of that order is looked up, in a set made once the list is too
// long to scan. So a key repeated n times costs O(n), whatever its values.
class distinctValues {
 public:
  void add(uint32_t v) {
    if (list_.empty() || v > max_) {
      max_ = v;
    } else if (v == list_.back() || seen(v)) {
      return;
    }
    list_.push_back(v);
    if (!set_.empty()) set_.insert(v);
  }
  const std::vector<uint32_t>& list() const { return list_; }
  // Records are many and their sets rare: a set is dropped, not cleared,
  // since clearing costs its bucket count again for every later record.
  void clear() {
    list_.clear();
    if (!set_.empty()) std::unordered_set<uint32_t>().swap(set_);
  }

 private:
  static constexpr size_t kScan = 16;
  bool seen(uint32_t v) {
    if (list_.size() <= kScan) {
      return std::find(list_.begin(), list_.end(), v) != list_.end();
    }
    if (set_.empty()) set_.insert(list_.begin(), list_.end());
    return set_.count(v) != 0;
  }

  std::vector<uint32_t> list_;
  uint32_t max_ = 0;
  std::unordered_set<uint32_t> set_;  // empty until needed, then = list_
};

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

constexpr uint64_t kSeedStep = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kSlotMul = 0xC4CEB9FE1A85EC53ull;

// mphSlot with the seed given as seed * kSeedStep.
inline uint32_t slotOf(uint64_t seedMix, uint64_t x, uint64_t n1) {
  const uint64_t t = ((seedMix ^ x) * kSlotMul) >> 32;
  return static_cast<uint32_t>((t * n1) >> 32);
}

// The first seed that fits a bucket of S records, with the slots of every
// record under a seed computed before the one branch on the outcome. Which
// record's slot is taken is close to a coin toss while the table is half
// full, and a branch per record would be mispredicted as often.
template <uint32_t S>
int32_t findSeedOf(const uint64_t* xs, const uint8_t* used, uint64_t n1,
                   uint32_t* slots) {
  uint64_t x[S];
  for (uint32_t k = 0; k < S; ++k) x[k] = xs[k];
  uint64_t seedMix = 0;
  for (uint32_t seed = 0; seed <= 0xFFFF; ++seed, seedMix += kSeedStep) {
    uint32_t s[S];
    unsigned taken = 0;
    for (uint32_t k = 0; k < S; ++k) {
      s[k] = slotOf(seedMix, x[k], n1);
      taken |= used[s[k]];
    }
    if (taken) continue;
    bool same = false;
    for (uint32_t i = 1; i < S; ++i) {
      for (uint32_t j = 0; j < i; ++j) same |= s[i] == s[j];
    }
    if (same) continue;
    for (uint32_t k = 0; k < S; ++k) slots[k] = s[k];
    return static_cast<int32_t>(seed);
  }
  return -1;
}

// The first seed that fits the bucket xs[0, size): every slot free in
// `used` (one byte per slot) and no two equal; -1 when none of the 65536
// does. Its slots are left in `slots`. Buckets of more than six records
// are placed first, into a nearly empty table, and fit within a few seeds.
int32_t findSeed(const uint64_t* xs, uint32_t size, const uint8_t* used,
                 uint64_t n1, uint32_t* slots) {
  switch (size) {
    case 1: return findSeedOf<1>(xs, used, n1, slots);
    case 2: return findSeedOf<2>(xs, used, n1, slots);
    case 3: return findSeedOf<3>(xs, used, n1, slots);
    case 4: return findSeedOf<4>(xs, used, n1, slots);
    case 5: return findSeedOf<5>(xs, used, n1, slots);
    case 6: return findSeedOf<6>(xs, used, n1, slots);
    default: break;
  }
  uint64_t seedMix = 0;
  for (uint32_t seed = 0; seed <= 0xFFFF; ++seed, seedMix += kSeedStep) {
    uint32_t k = 0;
    for (; k < size; ++k) {
      const uint32_t s = slotOf(seedMix, xs[k], n1);
      if (used[s]) break;
      slots[k] = s;
    }
    if (k == size && !hasDuplicate(slots, size)) return static_cast<int32_t>(seed);
  }
  return -1;
}

}  // namespace

void MphMatcherGroup::Reserve(size_t bytes, size_t patterns) {
  if (!arena_.empty()) return;
  buf_.reserve(buf_.size() + bytes);
  entries_.reserve(entries_.size() + patterns);
}

// add and pushEntry are inlined into the public adders, so that a pattern
// costs one call.
[[gnu::always_inline]] inline void MphMatcherGroup::pushEntry(
    uint32_t off, uint32_t n, uint8_t kind, uint32_t value) {
  const uint32_t i = static_cast<uint32_t>(entries_.size());
  entries_.push_back({off, n | static_cast<uint32_t>(kind) << 30});
  recordBytes_ += (n < 255 ? 1 : 1 + common::varint::Size(n)) + n;
  if (i == 0) {
    single_ = value;
  } else if (!multi_ && value != single_) {
    multi_ = true;
    values_.reserve(entries_.capacity());
    values_.assign(i, single_);
  }
  if (multi_) values_.push_back(value);
  if (runStart_.size() < kMaxRuns) {
    // The key was just written: its prefix is read from the cache.
    const uint64_t p = keyPrefix(buf_.data() + off, n);
    if (i > 0 && keys().less(i, p, i - 1, lastPrefix_)) runStart_.push_back(i);
    lastPrefix_ = p;
  }
}

[[gnu::always_inline]] inline void MphMatcherGroup::add(
    std::string_view pattern, uint8_t kind, uint32_t value) {
  if (!arena_.empty()) common::Fatal(kAlreadyBuilt);
  if (oversized_) return;
  if (pattern.size() >= kHugePattern && hopeless(pattern)) [[unlikely]] return;
  const size_t off = buf_.size();
  bool ascii = true;
  const size_t end = off + pattern.size();
  // Grown without filling: the bytes are written at once. The length is
  // returned as asked, not from the argument, which this library's
  // implementation passes as the new capacity when it grows.
  buf_.resize_and_overwrite(end, [&](char* p, size_t) {
    ascii = lowerCopyASCII(pattern.data(), p + off, pattern.size());
    return ascii ? end : off;
  });
  if (!ascii) buf_.append(common::text::ToLower(pattern));
  const size_t n = buf_.size() - off;
  // An offset past 32 bits wraps here; Build fails on the size of the key
  // bytes before it reads any entry.
  const uint32_t at = static_cast<uint32_t>(off);
  if (n > kLengthMask) oversized_ = true;
  const uint32_t len = static_cast<uint32_t>(std::min<size_t>(n, kLengthMask));
  pushEntry(at, len, kind, value);
  // Lower-casing keeps a leading "." and makes none; the source byte is
  // read rather than the one just stored.
  if (!pattern.empty() && pattern[0] == '.') pushEntry(at + 1, len - 1, 1, value);
}

bool MphMatcherGroup::hopeless(std::string_view pattern) {
  auto recordSize = [](uint64_t k) {
    return (k < 255 ? 1 : 1 + common::varint::Size(k)) + k;
  };
  // Distinct keys are distinct records, and the arena ends with a 0x00.
  const bool dot = pattern[0] == '.';
  auto least = [&](uint64_t n) {
    return recordSize(n) + 1 + (dot ? recordSize(n - 1) : 0);
  };
  // Lower-casing maps a character to one of at least a third of its bytes
  // (the Kelvin sign to "k") and at most half again as many, so most
  // lengths decide without reading the pattern.
  bool over = least(pattern.size() / 3) > kOffsetMask;
  if (!over && least(pattern.size() * 2) > kOffsetMask) {
    over = least(common::text::IsASCII(pattern)
                     ? pattern.size()
                     : common::text::ToLower(pattern).size()) > kOffsetMask;
  }
  if (!over) return false;
  oversized_ = true;
  std::string().swap(buf_);
  std::vector<mphEntry>().swap(entries_);
  std::vector<uint32_t>().swap(values_);
  return true;
}

void MphMatcherGroup::AddFullMatcher(std::string_view pattern, uint32_t value) {
  add(pattern, 0, value);
}

void MphMatcherGroup::AddDomainMatcher(std::string_view pattern,
                                       uint32_t value) {
  add(pattern, 2, value);
}

std::vector<uint32_t> MphMatcherGroup::writeRecords() {
  std::vector<uint32_t> refs;
  if (runStart_.empty()) {
    inOrder<mphEntry> order(keys());
    refs = writeRecordsFrom(order);
  } else if (runStart_.size() < kMaxRuns) {
    runMerge<mphEntry> order(keys(), runStart_);
    refs = writeRecordsFrom(order);
  } else {
    const std::vector<uint32_t> sorted = sortedKeys(keys());
    byList<mphEntry> order(keys(), sorted);
    refs = writeRecordsFrom(order);
  }
  std::string().swap(buf_);
  std::vector<mphEntry>().swap(entries_);
  std::vector<uint32_t>().swap(values_);
  std::vector<uint32_t>().swap(runStart_);
  return refs;
}

// Entries with equal keys are neighbours in key order; each run of them
// becomes one record. The arena is written in one pass into storage of the
// size it would have if every key were distinct, which is then its exact
// size but for the records that repeats merged.
template <typename Order>
std::vector<uint32_t> MphMatcherGroup::writeRecordsFrom(
    Order& order) {
  const char* base = buf_.data();
  uint64_t bound = recordBytes_ + 2;
  if (multi_) {
    // Per kind of a record: a count no longer than that kind's entries and
    // at most one value per entry.
    for (uint32_t v : values_) bound += 1 + common::varint::Size(v);
  }
  std::vector<uint32_t> refs;
  refs.reserve(entries_.size());
  distinctValues values[3];

  std::string arena;
  arena.resize_and_overwrite(static_cast<size_t>(bound), [&](char* start, size_t) {
    char* out = start;
    const char* key = nullptr;  // the current record's key, in the arena
    uint32_t keyLen = 0;
    uint32_t ref = 0;
    auto finish = [&] {
      if (multi_) {
        for (int k = 0; k < 3; ++k) {
          if (!(ref & kKindFlag[k])) continue;
          out = common::varint::Put(out, values[k].list().size());
          for (uint32_t v : values[k].list()) out = common::varint::Put(out, v);
        }
      }
      // The offset is masked at lookup; a too-large arena fails Build anyway.
      refs.push_back(ref);
    };
    uint64_t keyPre = 0;       // its first eight bytes, as keyPrefix gives them
    uint64_t prefix;
    for (uint32_t i = order.next(prefix); i != kNoEntry; i = order.next(prefix)) {
      const mphEntry& e = entries_[i];
      const uint32_t n = e.n();
      const uint8_t kind = e.kind();
      const char* src = base + e.off;
      if (key == nullptr || prefix != keyPre || n != keyLen ||
          (n > 8 && std::memcmp(src + 8, key + 8, n - 8) != 0)) {
        if (key != nullptr) finish();
        ref = static_cast<uint32_t>(out - start);
        if (n < 255) {
          *out++ = static_cast<char>(n);
        } else {
          *out++ = static_cast<char>(0xFF);
          out = common::varint::Put(out, n);
        }
        copyKey(out, src, n);
        key = out;
        keyLen = n;
        keyPre = prefix;
        out += n;
        for (auto& list : values) list.clear();
      }
      ref |= kKindFlag[kind];
      if (multi_) values[kind].add(values_[i]);
    }
    if (key != nullptr) finish();
    *out++ = 0;
    if (key == nullptr) *out++ = 0;
    return static_cast<size_t>(out - start);
  });
  if (arena.capacity() - arena.size() > arena.size() / 32) {
    std::string(arena.data(), arena.size()).swap(arena);
  }
  arena_ = std::move(arena);
  return refs;
}

std::string_view MphMatcherGroup::recordKey(uint32_t off) const {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(arena_.data()) + off;
  uint64_t n = *p++;
  if (n == 0xFF) {
    // The arena holds what writeRecordsFrom wrote: a whole varint follows.
    size_t used = 0;
    common::varint::Read(p, 10, &n, &used);
    p += used;
  }
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

common::Error MphMatcherGroup::Build() {
  if (!arena_.empty()) return common::Error::Plain(kAlreadyBuilt);
  // A key too long for an entry would make an arena past its limit below.
  if (buf_.size() > 0xFFFFFFFFull || oversized_) {
    return common::Error::Plain("too many rules for MphMatcherGroup");
  }
  std::vector<uint32_t> refs = writeRecords();
  if (arena_.size() > kOffsetMask) {
    return common::Error::Plain("too many rules for MphMatcherGroup");
  }
  // The keys are hashed from the arena, front to back, once the key bytes
  // and entries are gone: the hashes then take memory that those freed
  // rather than pages of their own.
  std::vector<uint64_t> mixed(refs.size());
  common::Error last;
  for (size_t k = 0; k < std::size(kMultipliers); ++k) {
    const uint64_t m = kMultipliers[k];
    const keyHasher hash(m);
    for (size_t i = 0; i < refs.size(); ++i) {
      const std::string_view key = recordKey(refs[i] & kOffsetMask);
      mixed[i] = mphMix(hash(key.data(), key.size()));
    }
    mul_ = m;
    last = place(refs, mixed);
    if (last.ok()) return last;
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
  std::vector<uint8_t> used(n1_, 0);

  // Buckets by size, largest first; equal sizes in ascending bucket order.
  std::vector<uint32_t> size(n0_, 0);
  for (uint32_t i = 0; i < n; ++i) size[mphBucket(mixed[i], n0_)]++;
  uint32_t maxSize = 0;
  for (uint32_t b = 0; b < n0_; ++b) maxSize = std::max(maxSize, size[b]);
  std::vector<uint32_t> bySize(maxSize + 2, 0);
  for (uint32_t b = 0; b < n0_; ++b) bySize[maxSize - size[b] + 1]++;
  for (uint32_t k = 0; k <= maxSize; ++k) bySize[k + 1] += bySize[k];
  std::vector<uint32_t> buckets(n0_);
  for (uint32_t b = 0; b < n0_; ++b) buckets[bySize[maxSize - size[b]]++] = b;

  // The records of each bucket, as indices, the buckets in the order in
  // which they are placed (within a bucket the order does not matter: a
  // seed fits the same set of slots whatever it is). `size` becomes each
  // bucket's next free position. Indices rather than the hashes and
  // references themselves keep the scattered stores within a third of the
  // memory; placing gathers each bucket's records, asked for a few buckets
  // ahead.
  std::unique_ptr<uint32_t[]> order(new uint32_t[n]);  // each written once
  std::vector<uint32_t> sizeInOrder(n0_);
  {
    uint32_t pos = 0;
    for (uint32_t idx = 0; idx < n0_; ++idx) {
      const uint32_t b = buckets[idx];
      sizeInOrder[idx] = size[b];
      const uint32_t k = size[b];
      size[b] = pos;
      pos += k;
    }
    constexpr uint32_t kAhead = 8;
    for (uint32_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        __builtin_prefetch(&order[size[mphBucket(mixed[i + kAhead], n0_)]], 1);
      }
      order[size[mphBucket(mixed[i], n0_)]++] = i;
    }
  }
  std::vector<uint32_t>().swap(size);

  uint8_t* const bits = used.data();
  std::vector<uint32_t> slots(maxSize);
  std::vector<uint64_t> xs(maxSize);
  std::vector<uint32_t> rs(maxSize);
  constexpr uint32_t kAheadRecords = 32;
  uint32_t at = 0;     // the bucket's first record in `order`
  uint32_t asked = 0;  // records before this one have been asked for
  for (uint32_t idx = 0; idx < n0_; ++idx) {
    const uint32_t bsize = sizeInOrder[idx];
    // Sizes do not grow along the order: the first empty bucket ends it.
    if (bsize == 0) break;
    for (const uint32_t end = std::min(n, at + bsize + kAheadRecords); asked < end; ++asked) {
      __builtin_prefetch(&mixed[order[asked]]);
      __builtin_prefetch(&refs[order[asked]]);
    }
    for (uint32_t r = 0; r < bsize; ++r) {
      xs[r] = mixed[order[at + r]];
      rs[r] = refs[order[at + r]];
    }
    at += bsize;
    if (hasDuplicate(xs.data(), bsize)) return errCollision();
    const int32_t seed = findSeed(xs.data(), bsize, bits, n1_, slots.data());
    if (seed < 0) {
      return common::Error::Plain(
          "strmatcher: no seed found for a bucket in MphMatcherGroup");
    }
    level0_[buckets[idx]] = static_cast<uint16_t>(seed);
    for (uint32_t r = 0; r < bsize; ++r) {
      bits[slots[r]] = 1;
      level1_[slots[r]] = rs[r];
      fp_[slots[r]] = static_cast<uint8_t>(xs[r]);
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
