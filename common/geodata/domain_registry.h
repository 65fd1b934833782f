// Compiled domain lists and the process-wide registry that builds them.
//
// Safe for concurrent use.
#ifndef COMMON_GEODATA_DOMAIN_REGISTRY_H_
#define COMMON_GEODATA_DOMAIN_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "common/geodata/rule_parser.h"

namespace geodata {

// A compiled domain list.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // True when at least one rule of the list matches `name` (lower case, no
  // trailing dot).
  virtual bool MatchAny(std::string_view name) const = 0;
};

class DomainRegistry {
 public:
  // Compiles `rules` into one matcher.
  common::Result<std::shared_ptr<DomainMatcher>> BuildDomainMatcher(
      DomainRuleList rules);
};

// The process-wide registry, made on first use.
DomainRegistry& ProcessDomainRegistry();

}  // namespace geodata

#endif  // COMMON_GEODATA_DOMAIN_REGISTRY_H_
