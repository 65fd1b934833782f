// geodat explain: why wayvane answers a query as it does, decided by the
// evaluator wayvane runs (wayvane's respond and its rule walk), which
// records why each rule it reached did not decide.
//
// Standard output: first exactly the bytes wayvane writes for the query
// (its verdict line, or its JSON decision in diagnostic mode), then one
// line per rule reached up to the deciding one, then the deciding rule's
// list entry and pattern, or network, or the fallback. Where wayvane fails,
// standard output stays empty, as wayvane's does, and standard error holds
// the lines of the rules before the failing one, then the rule's number,
// the entry that failed and the whole error. Hints follow on standard error
// where a rule author is likely wrong.
#ifndef TOOLS_EXPLAIN_H_
#define TOOLS_EXPLAIN_H_

#include <string>

#include "tools/streams.h"

namespace ruletool {

// Explains the query in the file `path`, or on standard input for "-".
// Returns the exit status: wayvane's (0 with a verdict, 1 where it fails),
// or 1 when the explanation could not be written.
int Explain(const std::string& path, Output& out);

}  // namespace ruletool

#endif  // TOOLS_EXPLAIN_H_
