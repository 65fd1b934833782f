// Test helpers: a sandbox root for the Linux simulation and the client's
// side of the control connection. For this directory's tests only.
#ifndef BURROWD_TESTING_H_
#define BURROWD_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "burrowd/configure_internal.h"
#include "common/platform/descriptor.h"

namespace burrowd::testing {

// A directory laid out like the parts of the system the helper touches:
// the enrolment record, the console device and the lock file's directory.
class SandboxRoot {
 public:
  SandboxRoot() {
    char tmpl[] = "/tmp/burrowd-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // Readable by the simulated client user, whose credentials some tests
    // borrow for a moment.
    ::chmod(path_.c_str(), 0755);
    std::filesystem::create_directories(path_ + "/dev");
    std::filesystem::create_directories(path_ + "/var/run");
    std::filesystem::create_directories(
        std::filesystem::path(path_ + kEnrolmentPath).parent_path());
    // As the installer leaves it, whatever the umask.
    ::chmod(Resolve(EnrolmentDir()).c_str(), 0755);
    Write(kConsolePath, "");
  }

  // The directory of the enrolment record, as a system path.
  static std::string EnrolmentDir() {
    return std::filesystem::path(kEnrolmentPath).parent_path().string();
  }
  ~SandboxRoot() { std::filesystem::remove_all(path_); }
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string Resolve(std::string_view sysPath) const {
    return path_ + std::string(sysPath);
  }
  // Writes the file with mode 0644.
  void Write(std::string_view sysPath, std::string_view content) const {
    std::ofstream(Resolve(sysPath), std::ios::binary) << content;
    ::chmod(Resolve(sysPath).c_str(), 0644);
  }
  // REQUIRES: running as root.
  bool Chown(std::string_view sysPath, uint32_t uid) const {
    return ::chown(Resolve(sysPath).c_str(), uid, static_cast<gid_t>(-1)) == 0;
  }

 private:
  std::string path_;
};

// A connected stream pair whose helper-side end reports `uid` as the peer.
// Root borrows `uid` as effective uid for the socketpair call; anyone else
// gets their own uid. Call before any other thread runs: the effective uid
// is process-wide.
inline bool PairAs(uint32_t uid, int fds[2]) {
  bool borrow = ::geteuid() == 0 && uid != 0;
  if (borrow && ::seteuid(uid) != 0) return false;
  int rc = common::platform::OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, fds);
  if (borrow && ::seteuid(0) != 0) return false;
  return rc == 0;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = common::platform::SendNoSignal(fd, data.data(), data.size());
    if (n <= 0) return;  // the helper may already have hung up
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits (at most a generous guard time, so that a broken helper fails the
// test instead of hanging it) for input on fd.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

// Everything up to the end of the stream.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (Readable(fd)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One line, line feed included; shorter at the end of the stream.
inline std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (Readable(fd) && ::recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

// The descriptor message: its data byte into *byte, the descriptor as the
// result (-1 when none came).
inline int RecvDescriptor(int fd, char* byte) {
  *byte = 0;
  if (!Readable(fd)) return -1;
  iovec iov{byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, 0) != 1) return -1;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr || cm->cmsg_level != SOL_SOCKET ||
      cm->cmsg_type != SCM_RIGHTS) {
    return -1;
  }
  int received;
  std::memcpy(&received, CMSG_DATA(cm), sizeof received);
  ::fcntl(received, F_SETFD, FD_CLOEXEC);
  return received;
}

// Receives the descriptor message and closes the descriptor at once, for
// tests that only need the exchange to move past it. False when none came.
inline bool DropDescriptor(int fd) {
  char byte;
  int received = RecvDescriptor(fd, &byte);
  if (received < 0) return false;
  ::close(received);
  return true;
}

// A route line of n distinct /24 networks under 10.0.0.0/8.
inline std::string RouteList(size_t n) {
  std::string line = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) line += ",";
    line += "\"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
            ".0/24\"";
  }
  return line + "]\n";
}

}  // namespace burrowd::testing

#endif  // BURROWD_TESTING_H_
