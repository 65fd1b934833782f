// MphMatcherGroup: a static index of full and domain patterns under a minimal
// perfect hash.
//
// Every distinct key is one record in `arena_`; a two-level table maps a
// key's mixed hash to its record: `level0_` holds one 16-bit seed per bucket
// (about one bucket per three keys), and the seed of a key's bucket selects
// its slot among `n1_` ≈ 1.01·n slots, each holding a record reference in
// `level1_` and the key's 8-bit fingerprint in `fp_`. A record reference is
// the record's arena offset (low 29 bits) ORed with one flag per kind of
// entry that the key has:
//   kFullFlag    0x40000000  full pattern: matches the name equal to the key
//   kSubdomFlag  0x20000000  a pattern that began with ".": matches names
//                            ending in "." + key, never the key itself
//   kDomainFlag  0x80000000  domain pattern: the key or any name ending in
//                            "." + key
// The key hash is polynomial in a multiplier, summed from the last byte
// backwards, so one right-to-left pass over a name yields the hash of every
// suffix; MatchAny probes the table once per dot and once for the whole name.
//
// Costs: per key about 5.05 bytes of table, 0.67 bytes of seeds and the
// record (key length byte(s) plus key, plus value lists when several rule
// values occur). Build is O(total key bytes + n) plus the seed search: keys
// that arrive as a few sorted runs, as site lists do, are merged straight
// into the arena; others are radix sorted on eight-byte key prefixes, and
// only keys that share a prefix are compared whole. Build scratch: the key
// bytes and 8 bytes per key while adding (4 more once two values differ),
// then, in the memory those free, 12 bytes per record for the references
// and hashes that placing reads and 4 for its bucket order.
//
// Fill and Build on one thread. After Build the group is immutable and
// MatchAny is safe for concurrent use; it allocates nothing.
#ifndef COMMON_GEODATA_STRMATCHER_MATCHERGROUP_MPH_H_
#define COMMON_GEODATA_STRMATCHER_MATCHERGROUP_MPH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/geodata/strmatcher/key_order.h"

namespace strmatcher {

class MphMatcherGroup {
 public:
  static constexpr uint32_t kDomainFlag = 0x80000000u;
  static constexpr uint32_t kFullFlag = 0x40000000u;
  static constexpr uint32_t kSubdomFlag = 0x20000000u;
  static constexpr uint32_t kOffsetMask = 0x1FFFFFFFu;
  // Patterns shorter than this never alone take the arena past its limit
  // (lower-casing at most doubles a text's length, and a leading "." adds a
  // second key), so only longer ones are checked for it when added. A filter
  // that drops patterns which cannot match a name passes every pattern this
  // long on, so that Build fails as it would have for the whole list.
  static constexpr size_t kHugePattern = size_t{64} << 20;

  MphMatcherGroup() = default;
  MphMatcherGroup(const MphMatcherGroup&) = delete;
  MphMatcherGroup& operator=(const MphMatcherGroup&) = delete;

  // Add a pattern (lower-cased here) with the caller's value. Adding to a
  // built group is a broken precondition and stops the process.
  void AddFullMatcher(std::string_view pattern, uint32_t value);
  void AddDomainMatcher(std::string_view pattern, uint32_t value);

  // Makes room for `patterns` more patterns of `bytes` bytes in all, so that
  // a caller who knows roughly how much follows spares the regrowth. A hint
  // only: adding more works, and nothing is reserved once built.
  void Reserve(size_t bytes, size_t patterns);

  // Writes the records and places them. Fails with "strmatcher:
  // MphMatcherGroup is already built" on a second call, "too many rules for
  // MphMatcherGroup" past the size limits, "strmatcher: suffix hash collision
  // in MphMatcherGroup" or "strmatcher: no seed found for a bucket in
  // MphMatcherGroup". A group whose Build failed must be discarded.
  common::Error Build();

  // True when `name` equals a full or domain key, or the part after one of
  // its dots equals a domain key or a key of a pattern that began with ".".
  // Names are expected in lower case.
  bool MatchAny(std::string_view name) const;

  // The record reference for `key`, whose raw hash under mul() is `h`; 0
  // when the key has no record.
  uint32_t lookup(uint64_t h, std::string_view key) const;

  // Introspection of the built index.
  const std::string& arena() const { return arena_; }
  uint32_t n0() const { return n0_; }
  uint32_t n1() const { return n1_; }
  uint64_t mul() const { return mul_; }
  bool multi() const { return multi_; }
  uint32_t single() const { return single_; }
  const std::vector<uint16_t>& level0() const { return level0_; }
  const std::vector<uint32_t>& level1() const { return level1_; }
  const std::vector<uint8_t>& fp() const { return fp_; }
  // Bytes held by the index's arrays (capacity, not length).
  size_t ResidentBytes() const;

 private:
  // One key added: its bytes are buf_[off, off + n()). The length and the
  // kind share one word, so that an entry is eight bytes; values are kept
  // beside the entries, in values_, only once two of them differ.
  struct mphEntry {
    uint32_t off;
    uint32_t nk;  // length in the low 30 bits, kind in the top two
    uint32_t n() const { return nk & kLengthMask; }
    uint8_t kind() const { return static_cast<uint8_t>(nk >> 30); }
  };
  static constexpr uint32_t kLengthMask = 0x3FFFFFFFu;

  void add(std::string_view pattern, uint8_t kind, uint32_t value);
  // add's check of a pattern of kHugePattern bytes or more: true, with the
  // group marked oversized and its build storage released, when the
  // pattern's records alone exceed the arena's limit.
  bool hopeless(std::string_view pattern);
  void pushEntry(uint32_t off, uint32_t n, uint8_t kind, uint32_t value);
  // The keys added so far, for their order (key_order.h): by key bytes,
  // ties by the order of adding.
  keyList<mphEntry> keys() const { return {buf_, entries_}; }
  // Writes the arena from the entries in key order, releases the build
  // storage of adding, and returns one reference per record.
  std::vector<uint32_t> writeRecords();
  template <typename Order>
  std::vector<uint32_t> writeRecordsFrom(Order& order);
  // Fills level0_/level1_/fp_; returns the empty error, the collision
  // sentinel of the .cc, or the no-seed error.
  common::Error place(const std::vector<uint32_t>& refs,
                      const std::vector<uint64_t>& mixed);
  std::string_view recordKey(uint32_t off) const;

  std::string arena_;  // non-empty exactly when built
  std::vector<uint16_t> level0_;
  std::vector<uint32_t> level1_;
  std::vector<uint8_t> fp_;
  uint32_t n0_ = 0;
  uint32_t n1_ = 0;
  uint64_t mul_ = 0;
  uint32_t single_ = 0;
  bool multi_ = false;
  // Build time only.
  std::string buf_;
  std::vector<mphEntry> entries_;
  std::vector<uint32_t> values_;  // one per entry once multi_, else empty
  // The arena's size if no two entries had the same key, less the value
  // lists: what each entry's record would take.
  uint64_t recordBytes_ = 0;
  // A key too long for an entry's length field, or a pattern whose records
  // alone exceed the arena's limit: Build fails, and nothing added after it
  // is kept.
  bool oversized_ = false;
  // Where the entries, taken in the order of adding, step down in key
  // order: the starts of their ascending runs after the first, noted until
  // there are kMaxRuns of them. Fewer runs than that are merged as they
  // stand, straight into the arena.
  static constexpr size_t kMaxRuns = 16;
  std::vector<uint32_t> runStart_;
  uint64_t lastPrefix_ = 0;  // key prefix of the last entry, for that check
};

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_MATCHERGROUP_MPH_H_
