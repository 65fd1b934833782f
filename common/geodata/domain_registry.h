// The process-wide registry that compiles rules' domain lists.
//
// BuildDomainMatcher runs entirely under the registry's lock, so all
// compilations in the process are serialised (site-list loading included);
// lock order is registry, then factory, then the caches. Every matcher it
// returns is a DynamicDomainMatcher entered weakly in the registry's table
// under a fresh random identifier.
//
// Safe for concurrent use.
#ifndef COMMON_GEODATA_DOMAIN_REGISTRY_H_
#define COMMON_GEODATA_DOMAIN_REGISTRY_H_

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/errors/result.h"
#include "common/geodata/domain_matcher.h"
#include "common/geodata/rule_parser.h"
#include "common/utils/weak_cache.h"

namespace geodata {

class DomainRegistry {
 public:
  explicit DomainRegistry(std::shared_ptr<DomainMatcherFactory> factory);

  // Compiles `rules` into one matcher; the factory's error, unchanged, on
  // failure, in which case nothing is entered in the table.
  common::Result<std::shared_ptr<DomainMatcher>> BuildDomainMatcher(
      DomainRuleList rules);
  // The same for a caller that will ask only the names in `probes`: the
  // factory's probe-directed build, whose matcher answers for those names
  // as the whole list's would. No probes: the whole list.
  common::Result<std::shared_ptr<DomainMatcher>> BuildDomainMatcher(
      DomainRuleList rules, std::span<const std::string> probes);

  // Entries of the table, live or awaiting removal. For tests.
  size_t TableEntries() const { return table_.Size(); }

 private:
  std::mutex mu_;
  std::shared_ptr<DomainMatcherFactory> factory_;
  // Keyed by 16-byte version-4 identifiers.
  utils::WeakCacheMap<std::string, DynamicDomainMatcher> table_;
};

// The process-wide registry with its MphDomainMatcherFactory, made on first
// use and never destroyed.
DomainRegistry& ProcessDomainRegistry();

}  // namespace geodata

#endif  // COMMON_GEODATA_DOMAIN_REGISTRY_H_
