// The hand-declared kernel interfaces of platform_darwin.h against the
// system's headers, and against the kernel itself where no privilege is
// needed. A wrong value or layout fails the build.
// platform: darwin
// needs: the macOS SDK (net/if_utun.h, sys/sys_domain.h)
#if defined(__APPLE__)

// The kernel headers take their types and ioctl macros from these.
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <net/if_utun.h>
#include <sys/kern_control.h>
#include <sys/sys_domain.h>
#include <sys/ucred.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include <gtest/gtest.h>

#include "burrowd/platform.h"
#include "burrowd/platform_darwin.h"

namespace burrowd::darwin {
namespace {

// One number serves twice on macOS: UtunSocket() passes kPfSystem as the protocol family and
// UtunConnect() stores it as the address family, so it has to match both macros.
static_assert(kPfSystem == PF_SYSTEM && kPfSystem == AF_SYSTEM);
static_assert(kAfSysControl == AF_SYS_CONTROL);
static_assert(kSysprotoControl == SYSPROTO_CONTROL);
static_assert(kCtlIocGInfo == CTLIOCGINFO);
static_assert(kMaxKctlName == MAX_KCTL_NAME);

// The kernel fills and reads this struct as raw bytes. A wrong offset would still compile and run
// but put the id or the name in the wrong place, so size, offsets and name width are each
// compared.
static_assert(sizeof(CtlInfo) == sizeof(ctl_info));
static_assert(offsetof(CtlInfo, ctl_id) == offsetof(ctl_info, ctl_id));
static_assert(offsetof(CtlInfo, ctl_name) == offsetof(ctl_info, ctl_name));
static_assert(sizeof(CtlInfo::ctl_name) == sizeof(ctl_info::ctl_name));

static_assert(sizeof(SockaddrCtl) == sizeof(sockaddr_ctl));
static_assert(offsetof(SockaddrCtl, sc_len) == offsetof(sockaddr_ctl, sc_len));
static_assert(offsetof(SockaddrCtl, sc_family) ==
              offsetof(sockaddr_ctl, sc_family));
static_assert(offsetof(SockaddrCtl, ss_sysaddr) ==
              offsetof(sockaddr_ctl, ss_sysaddr));
static_assert(offsetof(SockaddrCtl, sc_id) == offsetof(sockaddr_ctl, sc_id));
static_assert(offsetof(SockaddrCtl, sc_unit) ==
              offsetof(sockaddr_ctl, sc_unit));
static_assert(offsetof(SockaddrCtl, sc_reserved) ==
              offsetof(sockaddr_ctl, sc_reserved));
static_assert(sizeof(SockaddrCtl::sc_reserved) ==
              sizeof(sockaddr_ctl::sc_reserved));

// Comparing through string_view compares the characters at compile time; two bare arrays would
// compare as addresses.
static_assert(std::string_view(kUtunControlName) == UTUN_CONTROL_NAME);
static_assert(kUtunOptIfname == UTUN_OPT_IFNAME);

static_assert(kSolLocal == SOL_LOCAL);
static_assert(kLocalPeercred == LOCAL_PEERCRED);
// This bound sets the length of cr_groups, so a wrong value would also change the size compared
// next.
static_assert(kXucredMaxGroups == NGROUPS);
static_assert(sizeof(Xucred) == sizeof(xucred));
static_assert(offsetof(Xucred, cr_version) == offsetof(xucred, cr_version));
static_assert(offsetof(Xucred, cr_uid) == offsetof(xucred, cr_uid));
static_assert(offsetof(Xucred, cr_ngroups) == offsetof(xucred, cr_ngroups));
static_assert(offsetof(Xucred, cr_groups) == offsetof(xucred, cr_groups));

// Both ends of the socket pair belong to this process, so the peer's uid must be its own. Looking
// up the control id creates no interface, so the second half needs no root either.
TEST(DarwinKernelTest, PeerCredentialsAndControlId) {
  auto platform = SystemPlatform();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto uid = platform->PeerUid(fds[0]);
  // The streamed error text is evaluated only when the assertion fails, so error() is not called
  // on a success.
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_EQ(*uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);

  auto fd = platform->UtunSocket();
  ASSERT_TRUE(fd) << fd.error().Text();
  auto id = platform->UtunControlId(*fd);
  // EXPECT lets the test go on after a failure, so the descriptor is still closed below.
  EXPECT_TRUE(id) << id.error().Text();
  platform->Close(*fd);
}

// Connecting makes a real interface, which only root may; it goes away with
// the socket.
TEST(DarwinKernelTest, ConnectNamesTheNewInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create an interface";
  auto platform = SystemPlatform();
  auto fd = platform->UtunSocket();
  ASSERT_TRUE(fd) << fd.error().Text();
  auto id = platform->UtunControlId(*fd);
  ASSERT_TRUE(id) << id.error().Text();
  // The order matters: the id comes from the lookup, and the name can be asked for only once the
  // connect has made the interface.
  auto connected = platform->UtunConnect(*fd, *id);
  ASSERT_TRUE(connected) << connected.error().Text();
  auto name = platform->UtunName(*fd);
  ASSERT_TRUE(name) << name.error().Text();
  // The kernel picks the number, so only the prefix is predictable.
  EXPECT_TRUE(name->starts_with("utun")) << *name;
  platform->Close(*fd);
}

}  // namespace
}  // namespace burrowd::darwin

#endif  // __APPLE__
