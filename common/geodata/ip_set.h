// The networks of one group of IP rules, and an address as the matchers
// compare it: what the IP entry walk builds and the IP matchers ask, apart
// from both.
//
// Thread safety: an IPSet is immutable once built.
#ifndef COMMON_GEODATA_IP_SET_H_
#define COMMON_GEODATA_IP_SET_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/net/ip.h"
#include "common/net/prefix_set.h"

namespace geodata {

// The networks of one group. `max4` and `max6`: 255 when the family holds no
// network, 254 when it is the whole family, else the longest length in the
// family's minimal prefix list.
struct IPSet {
  std::shared_ptr<const common::net::IPv4Set> ipv4;
  std::shared_ptr<const common::net::IPv6Set> ipv6;
  uint8_t max4 = 255;
  uint8_t max6 = 255;
};

// An address as the matchers compare it.
struct ipAddr {
  enum Kind : uint8_t { kNone, kV4, kV6 };
  Kind kind = kNone;
  uint32_t v4 = 0;
  common::net::Uint128 v6;

  // The 4- and 16-byte forms; IPv4-mapped 16-byte forms become IPv4. Any
  // other length is kNone.
  static ipAddr From(std::string_view ip) {
    ipAddr a;
    const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
    if (ip.size() == 4) {
      a.kind = kV4;
      a.v4 = common::net::LoadWord4(p);
    } else if (ip.size() == 16) {
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                              0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(p, kMapped, 12) == 0) {
        a.kind = kV4;
        a.v4 = common::net::LoadWord4(p + 12);
      } else {
        a.kind = kV6;
        a.v6 = common::net::LoadWord16(p);
      }
    }
    return a;
  }
};

}  // namespace geodata

#endif  // COMMON_GEODATA_IP_SET_H_
