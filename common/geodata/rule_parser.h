// Parsing of the textual domain and IP entries of routing rules into the rule
// model. Parsing is all-or-nothing: the first bad entry fails the whole list
// with "illegal domain rule: " or "illegal ip rule: " and the entry, the
// failure attached as cause. File references are checked against the
// rule-data files while parsing.
//
// Thread-safe; the returned lists are immutable and shared by reference.
#ifndef COMMON_GEODATA_RULE_PARSER_H_
#define COMMON_GEODATA_RULE_PARSER_H_

#include <memory>
#include <string>
#include <vector>

#include "common/errors/result.h"
#include "common/geodata/geodat.h"

namespace geodata {

using DomainRuleList = std::shared_ptr<const std::vector<DomainRule>>;
using IPRuleList = std::shared_ptr<const std::vector<IPRule>>;

// One DomainRule per entry, in order; an entry without prefix gets
// `defaultType`.
common::Result<DomainRuleList> ParseDomainRules(
    const std::vector<std::string>& entries, Domain_Type defaultType);

// One IPRule per entry, in order.
common::Result<IPRuleList> ParseIPRules(const std::vector<std::string>& entries);

}  // namespace geodata

#endif  // COMMON_GEODATA_RULE_PARSER_H_
