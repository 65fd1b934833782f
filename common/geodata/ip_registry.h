// The process-wide registry that compiles IP lists.
//
// BuildIPMatcher compiles a parsed IP list into a DynamicIPMatcher: the rules
// are grouped by kind (custom networks, references to IP-list entries) and
// inversion into at most four prefix-set tests, asked in that order; the list
// matches an address when any group does. Every matcher built is entered,
// weakly, in the registry's table under a fresh random identifier; the table
// never keeps a matcher alive.
//
// Safe for concurrent use: builds are serialised by the registry's lock
// (lock order: registry, then factory, then the caches' own locks). The
// returned matchers are matched without any lock.
#ifndef COMMON_GEODATA_IP_REGISTRY_H_
#define COMMON_GEODATA_IP_REGISTRY_H_

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/errors/result.h"
#include "common/geodata/ip_matcher.h"
#include "common/geodata/rule_parser.h"
#include "common/utils/weak_cache.h"

namespace geodata {

class IPRegistry {
 public:
  // Compiles `rules` (from ParseIPRules). Fails with "no valid ip matcher"
  // for an empty list, or with the error of loading a referenced entry.
  //
  // With `probes`, the addresses (4 or 16 bytes) that the matcher will be
  // asked about, it is built from what those addresses need only, and
  // answers for each of them as the full build would: the cheap build for a
  // caller that asks one address. REQUIRES: the matcher is asked about the
  // probes only. Failures are those of the full build.
  common::Result<std::shared_ptr<IPMatcher>> BuildIPMatcher(
      IPRuleList rules, std::span<const std::string> probes = {});

  IPSetFactory& factory() { return factory_; }

 private:
  std::mutex mu_;
  IPSetFactory factory_;
  // 16-byte identifier (version-4 UUID layout) to matcher.
  utils::WeakCacheMap<std::string, DynamicIPMatcher> matchers_;
};

// The process-wide registry, made on first use.
IPRegistry& ProcessIPRegistry();

}  // namespace geodata

#endif  // COMMON_GEODATA_IP_REGISTRY_H_
