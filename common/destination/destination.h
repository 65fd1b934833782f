// The destination of a routing query as the route evaluator reads it: the
// name derived from the query's address, whether it is an IP literal, and
// whether it is a name the evaluator accepts. The rule-data tool reads the
// names it is given the same way, so that its answers are the evaluator's.
//
// Pure functions: safe for concurrent use.
#ifndef COMMON_DESTINATION_DESTINATION_H_
#define COMMON_DESTINATION_DESTINATION_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace common::destination {

// The longest destination name accepted, in bytes.
inline constexpr size_t kMaxNameLength = 253;

// A label of a destination name: 1 to 63 of a-z, 0-9 and "-", neither first
// nor last a "-".
bool ValidLabel(std::string_view label);

// The destination name derived from an address: white space trimmed at both
// ends, one trailing "." dropped, lower-cased.
std::string DestinationName(std::string_view address);

// The 16-byte form of a destination name that is an IP literal without a
// zone (IPv4 as IPv4-mapped); empty for any other name.
std::string DestinationIP(std::string_view name);

// True for a destination name that is not an IP literal and is accepted:
// at most kMaxNameLength bytes of valid labels separated by single dots.
bool WellFormedName(std::string_view name);

}  // namespace common::destination

#endif  // COMMON_DESTINATION_DESTINATION_H_
