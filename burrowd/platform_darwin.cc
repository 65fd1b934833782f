// The platform on macOS: the kernel's utun control, LOCAL_PEERCRED and the
// POSIX calls of posix.h, with every path used as given.
//
// The kernel interfaces are declared here from their documented layouts
// and values, so that nothing beyond the POSIX headers is needed.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "burrowd/platform.h"
#include "burrowd/posix.h"

namespace burrowd {

namespace {

// The system protocol family and its kernel-control protocol.
constexpr int kPfSystem = 32;
constexpr int kAfSysControl = 2;
constexpr int kSysprotoControl = 2;

// Looks up a kernel control's id by name.
constexpr unsigned long kCtlIocGInfo = 0xc0644e03;
constexpr size_t kMaxKctlName = 96;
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

constexpr char kUtunControlName[] = "com.apple.net.utun_control";
constexpr int kUtunOptIfname = 2;

// The peer credentials of a local socket.
constexpr int kSolLocal = 0;
constexpr int kLocalPeercred = 1;
constexpr int kXucredMaxGroups = 16;
struct Xucred {
  unsigned int cr_version;
  uid_t cr_uid;
  short cr_ngroups;
  gid_t cr_groups[kXucredMaxGroups];
};

class DarwinPlatform final : public Platform {
 public:
  uint32_t EffectiveUid() override {
    return static_cast<uint32_t>(::geteuid());
  }
  common::Result<std::unique_ptr<Conn>> StdinConn() override {
    return posix::stdinConn();
  }
  common::Result<std::string> ReadProtectedFile(
      const std::string& path) override {
    return posix::readProtectedFile(path, 0);
  }
  common::Result<uint32_t> FileOwner(const std::string& path) override {
    return posix::fileOwner(path);
  }

  common::Result<uint32_t> PeerUid(int fd) override {
    Xucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, kSolLocal, kLocalPeercred, &cred, &len) != 0) {
      return common::Fail(posix::errnoError("getsockopt", errno));
    }
    if (len < offsetof(Xucred, cr_ngroups)) {
      return common::Fail(
          common::Error::Plain("getsockopt: short credentials record"));
    }
    return static_cast<uint32_t>(cred.cr_uid);
  }

  common::Result<int> OpenLockFile(const std::string& path) override {
    return posix::openLockFile(path);
  }
  common::Result<void> LockExclusive(int fd) override {
    return posix::lockExclusive(fd);
  }
  void Close(int fd) override { posix::closeFd(fd); }

  common::Result<int> UtunSocket() override {
    int fd = ::socket(kPfSystem, SOCK_DGRAM, kSysprotoControl);
    if (fd < 0) return common::Fail(posix::errnoError("socket", errno));
    return fd;
  }
  void SetCloseOnExec(int fd) override { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }
  common::Result<void> SetNonBlocking(int fd) override {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return common::Fail(posix::errnoError("fcntl", errno));
    }
    return {};
  }
  common::Result<uint32_t> UtunControlId(int fd) override {
    CtlInfo info{};
    std::memcpy(info.ctl_name, kUtunControlName, sizeof kUtunControlName);
    if (::ioctl(fd, kCtlIocGInfo, &info) != 0) {
      return common::Fail(posix::errnoError("ioctl", errno));
    }
    return info.ctl_id;
  }
  common::Result<void> UtunConnect(int fd, uint32_t controlId) override {
    SockaddrCtl addr{};
    addr.sc_len = sizeof addr;
    addr.sc_family = kPfSystem;
    addr.ss_sysaddr = kAfSysControl;
    addr.sc_id = controlId;
    addr.sc_unit = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
        0) {
      return common::Fail(posix::errnoError("connect", errno));
    }
    return {};
  }
  common::Result<std::string> UtunName(int fd) override {
    char name[64] = {};
    socklen_t len = sizeof name;
    if (::getsockopt(fd, kSysprotoControl, kUtunOptIfname, name, &len) != 0) {
      return common::Fail(posix::errnoError("getsockopt", errno));
    }
    size_t n = ::strnlen(name, len < sizeof name ? len : sizeof name);
    return std::string(name, n);
  }

  CommandResult Run(const std::vector<std::string>& argv,
                    Output output) override {
    return posix::run(argv, output);
  }
  common::Result<std::unique_ptr<RunningCommand>> Start(
      const std::vector<std::string>& argv) override {
    return posix::start(argv);
  }
};

}  // namespace

std::unique_ptr<Platform> SystemPlatform() {
  return std::make_unique<DarwinPlatform>();
}

}  // namespace burrowd
