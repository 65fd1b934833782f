// The destination of a routing query as the route evaluator reads it: the
// name derived from the query's address, whether it is an IP literal, and
// whether it is a name the evaluator accepts. The rule-data tool reads the
// names it is given the same way, so that its answers are the evaluator's.
//
// A Destination is a small immutable value, safe for concurrent use; the
// free functions are pure.
#ifndef COMMON_DESTINATION_DESTINATION_H_
#define COMMON_DESTINATION_DESTINATION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/ip.h"

namespace common::destination {

// The longest destination name accepted, in bytes.
inline constexpr size_t kMaxNameLength = 253;

// One destination, checked once: its name and what the evaluator's checks
// say of it. Exactly one of ip() and wellFormed() holds for an accepted
// destination; neither for one the evaluator refuses.
class Destination {
 public:
  // The destination of a query's address: white space trimmed at both
  // ends, one trailing "." dropped, lower-cased.
  static Destination FromAddress(std::string_view address);

  const std::string& name() const { return name_; }
  // The IP literal the name is (no zone, no brackets), if it is one.
  const std::optional<common::net::Addr>& ip() const { return ip_; }
  // The 16-byte form of ip() (IPv4 as IPv4-mapped); empty for a name.
  std::string ip16() const;
  // Not an IP literal, and at most kMaxNameLength bytes of valid labels
  // separated by single dots.
  bool wellFormed() const { return wellFormed_; }
  // A well-formed name made only of numeric parts (decimal, or "0x" and
  // lower-case hex), which resolvers may read as an IPv4 address.
  bool numericHost() const { return wellFormed_ && numeric_; }

 private:
  std::string name_;
  std::optional<common::net::Addr> ip_;
  bool wellFormed_ = false;
  bool numeric_ = false;
};

// A label of a destination name: 1 to 63 of a-z, 0-9 and "-", neither first
// nor last a "-".
bool ValidLabel(std::string_view label);

// The destination name derived from an address (Destination::FromAddress).
std::string DestinationName(std::string_view address);

// The IP literal a destination name is: no zone; nullopt for any other name.
std::optional<common::net::Addr> IPLiteral(std::string_view name);

// The 16-byte form of a destination name that is an IP literal without a
// zone (IPv4 as IPv4-mapped); empty for any other name.
std::string DestinationIP(std::string_view name);

// At most kMaxNameLength bytes of valid labels separated by single dots,
// whether or not the name is also an IP literal: the shape alone, for
// patterns that stand for the names below them.
bool WellFormedLabels(std::string_view name);

// A destination name the evaluator accepts as a name: WellFormedLabels and
// not an IP literal.
bool WellFormedName(std::string_view name);

// Numeric parts (decimal, or "0x" and at least one lower-case hex digit)
// separated by single dots.
bool NumericHost(std::string_view name);

}  // namespace common::destination

#endif  // COMMON_DESTINATION_DESTINATION_H_
