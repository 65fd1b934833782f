// Compiled IP lists and the process-wide registry that builds them.
//
// Safe for concurrent use.
#ifndef COMMON_GEODATA_IP_REGISTRY_H_
#define COMMON_GEODATA_IP_REGISTRY_H_

#include <memory>
#include <string_view>

#include "common/errors/result.h"
#include "common/geodata/rule_parser.h"

namespace geodata {

// A compiled IP list.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  // True when the address (4 or 16 bytes; an IPv4-mapped 16-byte address
  // counts as the IPv4 address it carries) satisfies the rules.
  virtual bool Match(std::string_view ip) const = 0;
};

class IPRegistry {
 public:
  common::Result<std::shared_ptr<IPMatcher>> BuildIPMatcher(IPRuleList rules);
};

// The process-wide registry, made on first use.
IPRegistry& ProcessIPRegistry();

}  // namespace geodata

#endif  // COMMON_GEODATA_IP_REGISTRY_H_
