// WalkTrace: what the rule walk did with each rule it reached, for a caller
// that explains a verdict. The walk records into one only when it is handed
// one; without it the walk does exactly what it does for every query, at the
// cost of one pointer test per rule condition.
//
// REQUIRES: external synchronization (one walk fills one trace).
#ifndef WAYVANE_WALK_TRACE_H_
#define WAYVANE_WALK_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/geodata/rule_parser.h"

namespace wayvane {

// Why a rule did not decide, or that it did, or where the walk failed.
enum class RuleOutcome : uint8_t {
  kInbound,     // its InboundTag list lacks the query's inbound tag
  kPort,        // its Port differs from the query's
  kNetwork,     // its Network list lacks the query's network
  kDomainOnIP,  // a domain condition, and the destination is an IP literal
  kNoDomain,    // no pattern of its domain list matched the name
  kNeedsIP,     // an IP condition, and no IP is known
  kNoIP,        // its IP list does not hold the known IP
  kDecided,     // every condition held
  kFailed,      // the walk ended in an error here
};

// The step of a rule that failed.
enum class FailedStep : uint8_t {
  kNone,
  kType,         // Type is not "field"
  kParseDomain,  // ParseDomainRules
  kBuildDomain,  // BuildDomainMatcher
  kParseIP,      // ParseIPRules
  kBuildIP,      // BuildIPMatcher
};

struct RuleStep {
  size_t rule = 0;  // position in the query's rules, from 0
  RuleOutcome outcome = RuleOutcome::kDecided;
  FailedStep failed = FailedStep::kNone;
  bool setNeedsIP = false;  // this rule is why NeedsIP is set
  bool domainMatched = false;
  // The lists as parsed, when the walk parsed them.
  geodata::DomainRuleList domains;
  geodata::IPRuleList ips;
};

struct WalkTrace {
  // Diagnostic mode: the rule (from 0) and entry refused as naming a
  // rule-data file, when that ended the query before the walk.
  size_t refusedRule = 0;
  std::string refusedEntry;
  // Set once the destination, answer, port and network checks passed.
  bool walked = false;
  std::string name;     // the destination name as matched
  bool addressIsIP = false;
  std::string knownIP;  // 16 bytes (IPv4 as IPv4-mapped), or empty
  std::vector<RuleStep> steps;  // one per rule reached, in order
};

}  // namespace wayvane

#endif  // WAYVANE_WALK_TRACE_H_
