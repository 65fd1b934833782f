// The macOS kernel interfaces the helper's platform uses, declared by hand
// from their documented values and layouts so that building needs nothing
// beyond the POSIX headers. darwin_constants_test.cc checks every one of them
// against the system's own headers on macOS.
#ifndef BURROWD_PLATFORM_DARWIN_H_
#define BURROWD_PLATFORM_DARWIN_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace burrowd::darwin {

// The system protocol family and its kernel-control protocol.
inline constexpr int kPfSystem = 32;
inline constexpr int kAfSysControl = 2;
inline constexpr int kSysprotoControl = 2;

// Looks up a kernel control's id by name.
inline constexpr unsigned long kCtlIocGInfo = 0xc0644e03;
inline constexpr size_t kMaxKctlName = 96;
struct CtlInfo {
  uint32_t ctl_id;
  char ctl_name[kMaxKctlName];
};
static_assert(sizeof(CtlInfo) == 100, "ctl_info is 100 bytes");

// The address of a kernel control; unit 0 lets the kernel pick the unit.
struct SockaddrCtl {
  uint8_t sc_len;
  uint8_t sc_family;
  uint16_t ss_sysaddr;
  uint32_t sc_id;
  uint32_t sc_unit;
  uint32_t sc_reserved[5];
};
static_assert(sizeof(SockaddrCtl) == 32, "sockaddr_ctl is 32 bytes");

inline constexpr char kUtunControlName[] = "com.apple.net.utun_control";
inline constexpr int kUtunOptIfname = 2;

// The peer credentials of a local socket.
inline constexpr int kSolLocal = 0;
inline constexpr int kLocalPeercred = 1;
inline constexpr int kXucredMaxGroups = 16;
struct Xucred {
  unsigned int cr_version;
  uid_t cr_uid;
  short cr_ngroups;
  gid_t cr_groups[kXucredMaxGroups];
};

}  // namespace burrowd::darwin

#endif  // BURROWD_PLATFORM_DARWIN_H_
