// Strict IP address and prefix literals.
//
// Accepted text forms:
//   - IPv4: four decimal fields 0 to 255 separated by ".", no leading zeros
//     ("0" itself is fine), nothing else.
//   - IPv6: eight groups of one to four hex digits separated by ":", with at
//     most one "::" standing for one or more zero groups, and optionally a
//     dotted IPv4 tail in place of the last two groups; an optional zone
//     ("%" and at least one byte) at the end.
// No brackets, no white space. An IPv4-mapped IPv6 text (::ffff:1.2.3.4) is
// an IPv6 address; Unmap turns it into the IPv4 address it carries.
//
// Value types; thread-safe.
#ifndef COMMON_NET_IP_H_
#define COMMON_NET_IP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::net {

class Addr {
 public:
  // The 16-byte form: IPv4 addresses as ::ffff:a.b.c.d.
  using Bytes16 = std::array<uint8_t, 16>;

  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(const Bytes16& b);

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped IPv6 address carries; else itself.
  Addr Unmap() const;
  // 32 or 128.
  int BitLen() const { return is4_ ? 32 : 128; }

  const Bytes16& As16() const { return b_; }
  // The four address bytes; REQUIRES: Is4().
  std::array<uint8_t, 4> As4() const;
  // The bytes of the address in its own family: 4 for IPv4, 16 for IPv6.
  std::string Bytes() const;

  const std::string& zone() const { return zone_; }
  Addr WithoutZone() const;
  // IPv6 only; an IPv4 address keeps no zone.
  Addr WithZone(std::string zone) const;

  // The address with every bit after the first `bits` cleared.
  Addr Masked(int bits) const;

  // Canonical text: dotted decimal, or RFC 5952 IPv6 with the zone.
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.is4_ == b.is4_ && a.b_ == b.b_ && a.zone_ == b.zone_;
  }

 private:
  Bytes16 b_{};
  bool is4_ = false;
  std::string zone_;
};

// Parses one address literal (a zone is accepted on IPv6 only).
std::optional<Addr> ParseAddr(std::string_view text);

// Parses dotted-decimal IPv4 only.
std::optional<Addr> ParseIPv4(std::string_view text);

struct Prefix {
  Addr addr;
  int bits = 0;

  bool Contains(const Addr& a) const;
  // Host bits cleared.
  Prefix Masked() const { return Prefix{addr.Masked(bits), bits}; }
  std::string String() const;
};

// "address/bits": the address without zone, bits in decimal without sign or
// leading zeros and at most the family's length.
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace common::net

#endif  // COMMON_NET_IP_H_
