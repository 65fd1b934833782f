// geodat lint: what the rule engine skips or can never match in every entry
// of a rule-data file, written as text or JSON lines.
#ifndef TOOLS_LINT_H_
#define TOOLS_LINT_H_

#include <string>

#include "common/errors/result.h"
#include "tools/streams.h"

namespace ruletool {

// Writes the findings of every entry of `path`; the status is 1 when one of
// them is an error, else 0. `path` "-" reads the file from standard input,
// which may hold at most geodata::MaxEntryBytes() bytes.
common::Result<int> Lint(const std::string& path, bool json, Output& out);

}  // namespace ruletool

#endif  // TOOLS_LINT_H_
