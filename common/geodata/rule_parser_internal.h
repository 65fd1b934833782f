// Domain rules from their text, private to the rule engine (rule_parser.cc).
#ifndef COMMON_GEODATA_RULE_PARSER_INTERNAL_H_
#define COMMON_GEODATA_RULE_PARSER_INTERNAL_H_

#include <string>
#include <string_view>
#include <unordered_set>

#include "common/errors/result.h"
#include "common/geodata/geodat.h"

namespace geodata {

// The text after a file-reference prefix: "file:code" optionally followed by
// "@attr" parts. Checks that the file holds the code, unless `checked`
// already holds the pair (the file's length, ":", the file, the code), which
// a successful check adds to it.
common::Result<GeoSiteRule> parseGeoSiteRule(
    std::string_view text, std::unordered_set<std::string>* checked = nullptr);

// A pattern written in a rule, with or without a kind prefix.
common::Result<Domain> parseCustomDomainRule(std::string_view text,
                                             Domain_Type defaultType);

}  // namespace geodata

#endif  // COMMON_GEODATA_RULE_PARSER_INTERNAL_H_
