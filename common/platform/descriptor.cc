/*
 * Creates close-on-exec descriptors and sends without SIGPIPE, in one of two ways chosen at
 * compile time. On Apple systems the descriptor is made first and then goes through finish or
 * finishPair, which set its flags and, on sockets, SO_NOSIGPIPE. Elsewhere the flags are part of
 * the creating call, so the descriptor never exists without them, and each send carries
 * MSG_NOSIGNAL.
 */
#include "common/platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common::platform {

#if defined(__APPLE__)

namespace {

// The flags the socket type cannot carry here; closes `fd` on failure.
int finish(int fd, bool nonBlocking) {
  // Callers pass the creating call's result straight in; on failure its errno is still intact.
  if (fd < 0) return fd;
  int one = 1;
  bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  if (ok && nonBlocking) {
    int flags = ::fcntl(fd, F_GETFL);
    // Adds to the flags just read, since F_SETFL replaces the whole set.
    ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  // Pipes have no socket options; only sockets ask for this.
  if (ok) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
      ok = ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
    }
  }
  if (ok) return fd;
  // close may overwrite errno, and the caller needs the reason of the step that failed.
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

int finishPair(int rc, int fds[2]) {
  if (rc != 0) return rc;
  // On failure finish has already closed this end, so only the other one is left to close.
  if (finish(fds[0], false) < 0) {
    int err = errno;
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  if (finish(fds[1], false) < 0) {
    int err = errno;
    ::close(fds[0]);
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace

int OpenSocket(int domain, int type, int protocol, bool nonBlocking) {
  return finish(::socket(domain, type, protocol), nonBlocking);
}

int OpenSocketPair(int domain, int type, int protocol, int fds[2]) {
  return finishPair(::socketpair(domain, type, protocol, fds), fds);
}

int AcceptSocket(int listener, sockaddr* addr, socklen_t* len) {
  return finish(::accept(listener, addr, len), false);
}

int OpenPipe(int fds[2]) { return finishPair(::pipe(fds), fds); }

ssize_t SendNoSignal(int fd, const void* p, size_t n, int flags) {
  return ::send(fd, p, n, flags);
}

#else

int OpenSocket(int domain, int type, int protocol, bool nonBlocking) {
  return ::socket(domain,
                  type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  protocol);
}

int OpenSocketPair(int domain, int type, int protocol, int fds[2]) {
  return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
}

int AcceptSocket(int listener, sockaddr* addr, socklen_t* len) {
  return ::accept4(listener, addr, len, SOCK_CLOEXEC);
}

int OpenPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

ssize_t SendNoSignal(int fd, const void* p, size_t n, int flags) {
  return ::send(fd, p, n, flags | MSG_NOSIGNAL);
}

#endif

}  // namespace common::platform
