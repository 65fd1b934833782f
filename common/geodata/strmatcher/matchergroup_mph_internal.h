// The perfect-hash group's hash steps (matchergroup_mph.cc), private to
// package strmatcher and its tests.
#ifndef COMMON_GEODATA_STRMATCHER_MATCHERGROUP_MPH_INTERNAL_H_
#define COMMON_GEODATA_STRMATCHER_MATCHERGROUP_MPH_INTERNAL_H_

#include <cstdint>
#include <string_view>

namespace strmatcher {

// The polynomial key hash: sum of key[k] * mul^k, computed from the last byte
// backwards so that all suffix hashes of a name come from one pass.
uint64_t mphHash(uint64_t mul, std::string_view key);
// The finaliser applied to a key hash before bucket, slot and fingerprint.
uint64_t mphMix(uint64_t h);
// The bucket of a mixed hash among `n0` buckets.
uint32_t mphBucket(uint64_t x, uint32_t n0);
// The slot of a mixed hash among `n1` slots under its bucket's seed.
uint32_t mphSlot(uint64_t x, uint16_t seed, uint32_t n1);

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_MATCHERGROUP_MPH_INTERNAL_H_
