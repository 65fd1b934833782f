/*
 * Checks the flags of each kind of descriptor the module makes, and that sending to a closed peer
 * returns an error instead of raising a signal. Both tests use tcpPair, which builds a real
 * loopback connection within one thread: the first inspects its two ends, the second closes one
 * and writes to the other. The table's pairs start at -1, so a failed open shows as a failed
 * assertion.
 */
#include "common/platform/descriptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace common::platform {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A loopback listener and a connected client; fds[0] is the accepted end.
bool tcpPair(int fds[2]) {
  int listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is zero, so bind picks a free one; getsockname then writes it back into sa,
  // where connect finds it.
  bool ok =
      ::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  fds[1] = ok ? OpenSocket(AF_INET, SOCK_STREAM, 0) : -1;
  // The connection completes against the listen backlog, so connect returns before accept is
  // called and no second thread is needed.
  ok = ok && fds[1] >= 0 &&
       ::connect(fds[1], reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  fds[0] = ok ? AcceptSocket(listener, nullptr, nullptr) : -1;
  ::close(listener);
  return fds[0] >= 0;
}

TEST(DescriptorTest, BornCloseOnExecAndNonBlockingOnlyWhenAsked) {
  struct made {
    const char* what;
    // Returns every end it opened, so that one loop can check and close them all.
    std::function<std::vector<int>()> open;
    bool nonBlocking;
  };
  const made cases[] = {
      {"stream socket",
       [] { return std::vector{OpenSocket(AF_INET, SOCK_STREAM, 0)}; }, false},
      {"non-blocking socket",
       [] { return std::vector{OpenSocket(AF_INET, SOCK_STREAM, 0, true)}; },
       true},
      {"datagram socket",
       [] { return std::vector{OpenSocket(AF_INET, SOCK_DGRAM, 0)}; }, false},
      {"socket pair",
       [] {
         int fds[2] = {-1, -1};
         OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, fds);
         return std::vector{fds[0], fds[1]};
       },
       false},
      {"accepted and connected",
       [] {
         int fds[2] = {-1, -1};
         tcpPair(fds);
         return std::vector{fds[0], fds[1]};
       },
       false},
      {"pipe",
       [] {
         int fds[2] = {-1, -1};
         OpenPipe(fds);
         return std::vector{fds[0], fds[1]};
       },
       false},
  };
  for (const made& c : cases) {
    SCOPED_TRACE(c.what);
    for (int fd : c.open()) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_TRUE(closeOnExec(fd));
      EXPECT_EQ(nonBlocking(fd), c.nonBlocking);
      ::close(fd);
    }
  }
}

// With SIGPIPE at its default action a raised signal would end this process
// instead of failing the expectation.
TEST(DescriptorTest, SendToAGonePeerFailsWithoutSignal) {
  struct sigaction dfl = {};
  struct sigaction old = {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  int unixPair[2], tcp[2];
  ASSERT_EQ(OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, unixPair), 0);
  ASSERT_TRUE(tcpPair(tcp));
  for (int* pair : {unixPair, tcp}) {
    ::close(pair[1]);
    const char byte = 'x';
    ssize_t n = 0;
    // A TCP peer's close is known only after the first send is refused.
    for (int i = 0; i < 100 && n >= 0; i++) {
      // On the Unix pair the first send already fails; the TCP end may take several rounds.
      n = SendNoSignal(pair[0], &byte, 1);
      // Allows about 100 ms in all for the refusal to arrive. It is skipped after a failure, so
      // that errno still belongs to the send.
      if (n >= 0) ::usleep(1000);
    }
    EXPECT_EQ(n, -1);
    // A reset connection may report ECONNRESET before it reports EPIPE, so both count.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    ::close(pair[0]);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace common::platform
