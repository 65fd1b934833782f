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
  common::Result<std::shared_ptr<IPMatcher>> BuildIPMatcher(IPRuleList rules);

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
