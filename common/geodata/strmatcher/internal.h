// Private operations of package strmatcher, shared by its sources and tests.
// Nothing outside common/geodata/strmatcher includes this header.
#ifndef COMMON_GEODATA_STRMATCHER_INTERNAL_H_
#define COMMON_GEODATA_STRMATCHER_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/strmatcher/matchers.h"

namespace strmatcher {

// ---- Matchers and the regex prefilter (matchers.cc, regex_prefilter.cc) ----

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
