// The pure rules of the tunnel helper: who may control the tunnel and which
// routes a client may ask for. No system access; builds and runs anywhere.
//
// Thread-safe: no state.
#ifndef BURROWD_POLICY_H_
#define BURROWD_POLICY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "common/net/ip.h"

namespace burrowd {

// The smallest user id that may be enrolled; below it live root and the
// system's service accounts.
inline constexpr uint32_t kMinEnrolledUid = 500;

// The longest enrolment record believed: the largest uid with some dozens
// of blanks around it. Nothing longer is read.
inline constexpr size_t kMaxRecordBytes = 64;

// Bounds of a route list.
inline constexpr size_t kMaxRoutes = 4096;

// True only when `record` (the enrolment file's content) is at most
// kMaxRecordBytes long and, after trimming white space at both ends, an
// unsigned decimal number that fits in 32 bits,
// is at least kMinEnrolledUid, equals `peer`, and `peer` equals `console`.
bool enrolledUser(std::string_view record, uint32_t peer, uint32_t console);

// Decodes a route line (a JSON array of CIDR strings, trailing line feed
// allowed) into its prefixes, in list order.
// Errors: "invalid route list" when the line is not such an array, is empty
// or holds more than kMaxRoutes entries; "invalid network" when an entry
// fails validNetwork.
common::Result<std::vector<common::net::Prefix>> parseRoutes(
    std::string_view line);

// A network a client may route into the tunnel: a prefix of length at least
// 1 without host bits, and, if IPv6 (IPv4-mapped forms included), of length
// exactly 1. An IPv4 network inside 0.0.0.0/8 is valid only with the
// address 0.0.0.0 (route would install any other one elsewhere). The empty
// prefix (nullopt) is never valid.
bool validNetwork(const std::optional<common::net::Prefix>& prefix);

}  // namespace burrowd

#endif  // BURROWD_POLICY_H_
