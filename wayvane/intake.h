// Reading the query from JSON and writing the decision as JSON.
#ifndef WAYVANE_INTAKE_H_
#define WAYVANE_INTAKE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/result.h"
#include "wayvane/route.h"

namespace wayvane {

// Inputs of this many bytes or more are refused.
inline constexpr size_t kInputLimit = 8'388'608;

// Decodes exactly one JSON value, optionally surrounded by white space, into
// a query. Keys match field names without regard to letter case (an exact
// match first); unknown keys, values of the wrong type and anything after the
// value are errors; null leaves a field as it is (and empties a list).
common::Result<query> decodeQuery(std::string_view input);

// The decision as one compact JSON object, keys in the order "action",
// "rule", "reason", "needsIP", followed by a line feed.
std::string marshalDecision(const Decision& d);

}  // namespace wayvane

#endif  // WAYVANE_INTAKE_H_
