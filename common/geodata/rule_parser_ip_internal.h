// IP rules from their text, private to the rule engine (rule_parser_ip.cc).
#ifndef COMMON_GEODATA_RULE_PARSER_IP_INTERNAL_H_
#define COMMON_GEODATA_RULE_PARSER_IP_INTERNAL_H_

#include <string_view>

#include "common/errors/result.h"
#include "common/geodata/geodat.h"

namespace geodata {

// The text after a file-reference prefix ("file:code", the code optionally
// led by "!" marks); `reverse` is the negation found before the prefix.
common::Result<GeoIPRule> parseGeoIPRule(std::string_view text, bool reverse);

// One network in CIDR notation (or a single address).
common::Result<CIDRRule> parseCustomIPRule(std::string_view text,
                                           bool reverse);
common::Result<CIDR> parseCIDR(std::string_view text);

}  // namespace geodata

#endif  // COMMON_GEODATA_RULE_PARSER_IP_INTERNAL_H_
