// geodat match: the records of one entry that match each name or address
// read from standard input, decided by the rule engine's own matchers.
#ifndef TOOLS_MATCH_H_
#define TOOLS_MATCH_H_

#include <string>

#include "common/errors/errors.h"
#include "tools/streams.h"

namespace ruletool {

// Reads names from `in` and writes, per name, the records of the entry
// `spec` ("CODE" or "CODE@attr@attr…") of site list `path` that match.
common::Error MatchSite(const std::string& path, const std::string& spec,
                        LineReader& in, Output& out);

// The same for addresses and the networks of an IP-list entry.
common::Error MatchIP(const std::string& path, const std::string& code,
                      LineReader& in, Output& out);

}  // namespace ruletool

#endif  // TOOLS_MATCH_H_
