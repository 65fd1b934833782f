// The platform on macOS: the kernel's utun control, LOCAL_PEERCRED and the
// POSIX calls of posix.h, with every path used as given.
//
// The kernel interfaces come from platform_darwin.h, declared by hand.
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
#include "burrowd/platform_darwin.h"
#include "burrowd/posix.h"

namespace burrowd {

namespace {

using namespace darwin;

// Keeps no state: descriptors belong to the caller, and each call goes straight to the system or
// to posix.h. Errors made here from a failed system call carry that call's name and errno.
class DarwinPlatform final : public Platform {
 public:
  uint32_t EffectiveUid() override {
    return static_cast<uint32_t>(::geteuid());
  }
  void SeparateOutputs() override { posix::separateOutputs(); }
  common::Result<std::unique_ptr<Conn>> StdinConn() override {
    return posix::stdinConn();
  }
  common::Result<std::string> ReadProtectedFile(const std::string& path,
                                                size_t limit) override {
    // The 0 is the uid that must own the file and its directory, namely root.
    return posix::readProtectedFile(path, 0, limit);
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
    // cr_uid lies just before cr_ngroups, so a record reaching that offset, 8 bytes, holds the
    // whole uid. Without this check a 4-byte reply would leave cr_uid at its initial 0 and report
    // the peer as root.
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
    // The current flags are read first so that adding O_NONBLOCK does not clear the others.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return common::Fail(posix::errnoError("fcntl", errno));
    }
    return {};
  }
  common::Result<uint32_t> UtunControlId(int fd) override {
    CtlInfo info{};
    // sizeof counts the terminating null, so 27 bytes go into the 96-byte field and the rest stays
    // zero.
    std::memcpy(info.ctl_name, kUtunControlName, sizeof kUtunControlName);
    // The same struct carries the name in and the id out.
    if (::ioctl(fd, kCtlIocGInfo, &info) != 0) {
      return common::Fail(posix::errnoError("ioctl", errno));
    }
    return info.ctl_id;
  }
  common::Result<void> UtunConnect(int fd, uint32_t controlId) override {
    SockaddrCtl addr{};
    // BSD socket addresses carry their own length; 32 fits the one-byte field.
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
    // The length is capped by both the reported size and the array, so a name without a terminator
    // is not read past its end. For "utun4" reported as 6 bytes, n is 5 and the null is left out.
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

// platform_linux.cc defines the same function, so a program links only one of the two.
std::unique_ptr<Platform> SystemPlatform() {
  return std::make_unique<DarwinPlatform>();
}

}  // namespace burrowd
