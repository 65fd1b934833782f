// Sockets and pipes that are close-on-exec from the start, and a send that
// never raises SIGPIPE.
//
// Where the socket type takes no flags (macOS), close-on-exec and
// non-blocking mode are set with fcntl right after the descriptor exists, so
// a program started from another thread in that moment may inherit it; none
// of ours starts programs while it opens sockets. There, every socket made
// here also carries SO_NOSIGPIPE, which SendNoSignal relies on.
//
// Each call returns what the system call it stands for returns (a
// descriptor, 0, or a byte count; -1 with errno set on failure), so callers
// report failures as they always have. A failed call leaves no descriptor
// open.
//
// Safe for concurrent use.
#ifndef COMMON_PLATFORM_DESCRIPTOR_H_
#define COMMON_PLATFORM_DESCRIPTOR_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace common::platform {

// socket(2), close-on-exec; non-blocking too when asked.
int OpenSocket(int domain, int type, int protocol, bool nonBlocking = false);

// socketpair(2), both ends close-on-exec.
int OpenSocketPair(int domain, int type, int protocol, int fds[2]);

// accept(2), the new connection close-on-exec.
int AcceptSocket(int listener, sockaddr* addr, socklen_t* len);

// pipe(2), both ends close-on-exec.
int OpenPipe(int fds[2]);

// send(2) with `flags` that ends in EPIPE, never in SIGPIPE, when the peer
// has gone. REQUIRES: `fd` came from OpenSocket, OpenSocketPair or
// AcceptSocket.
ssize_t SendNoSignal(int fd, const void* p, size_t n, int flags = 0);

}  // namespace common::platform

#endif  // COMMON_PLATFORM_DESCRIPTOR_H_
