// IP matchers from IP rules, private to the rule engine (ip_matcher.cc):
// cache keys, sets from a source of networks, and the grouping of rules
// into prefix-set tests.
#ifndef COMMON_GEODATA_IP_MATCHER_INTERNAL_H_
#define COMMON_GEODATA_IP_MATCHER_INTERNAL_H_

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat.h"
#include "common/geodata/ip_matcher.h"

namespace geodata {

// The cache key of a set of IP-list references: the distinct file:code
// pairs, sorted, each followed by ",".
std::string buildGeoIPRulesKey(std::span<const GeoIPRule> rules);

// A source of CIDR records: calls `add` once per record and returns an
// error to abandon the build.
using CIDRAdd = std::function<void(const CIDR&)>;
using CIDRSource = std::function<common::Error(const CIDRAdd& add)>;

// Builds a set from whatever `source` supplies; invalid records are skipped
// with an Error log record.
common::Result<std::shared_ptr<const IPSet>> createFrom(
    const CIDRSource& source);

// Groups `rules` by kind and inversion and compiles each group into one
// prefix-set test. With `probes`, every set is built for those addresses
// only (see ipSetBuilder).
common::Result<std::unique_ptr<IPMatcher>> buildOptimizedIPMatcher(
    IPSetFactory& factory, std::span<const IPRule> rules,
    std::span<const std::string> probes = {});

}  // namespace geodata

#endif  // COMMON_GEODATA_IP_MATCHER_INTERNAL_H_
