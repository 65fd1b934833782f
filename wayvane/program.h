// The whole answer of one run: from the query's bytes to the bytes written.
#ifndef WAYVANE_PROGRAM_H_
#define WAYVANE_PROGRAM_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/result.h"
#include "wayvane/route.h"

namespace wayvane {

// Decodes the query, picks the mode and returns exactly what goes to standard
// output (the verdict line or the JSON decision, each ending in a line feed),
// or an error, in which case nothing is written and the status is 1.
//
// With `keep`, the matchers built are kept there rather than dropped; with
// `trace`, the walk's record of each rule is kept there (walk_trace.h).
// `diagnostic`, when given, is set once the mode is known.
common::Result<std::string> respond(std::string_view input,
                                    retained* keep = nullptr,
                                    WalkTrace* trace = nullptr,
                                    bool* diagnostic = nullptr);

}  // namespace wayvane

#endif  // WAYVANE_PROGRAM_H_
