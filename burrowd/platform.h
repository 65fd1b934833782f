// The operating-system operations the tunnel helper needs, behind one
// interface so that the helper's logic is the same everywhere.
//
// The production implementation drives macOS (platform_darwin.cc, built on
// macOS only). On Linux a simulation (platform_linux.h) stands in for it:
// real Unix-domain sockets, descriptor passing, peer credentials and `flock`,
// a socket in place of the utun control socket, and recorded commands.
//
// Paths handed to the platform are the absolute paths of the real system;
// an implementation may map them (the simulation does, for tests).
//
// REQUIRES: external synchronization; the helper is single-threaded.
#ifndef BURROWD_PLATFORM_H_
#define BURROWD_PLATFORM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace burrowd {

using Clock = std::chrono::steady_clock;

// Sentinel: an operation on a connection reached its deadline.
const common::Error& ErrTimeout();

// A connected stream socket with absolute deadlines. A deadline applies to
// every later operation of its direction until replaced; an operation still
// pending when it passes fails with ErrTimeout(). Without a deadline an
// operation may wait forever.
class Conn {
 public:
  virtual ~Conn() = default;

  // True when the socket is a Unix-domain socket.
  virtual bool IsUnix() const = 0;

  // The raw descriptor, for credential queries; fails once closed.
  virtual common::Result<int> Fd() const = 0;

  virtual void SetDeadline(Clock::time_point t) = 0;
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;

  // Reads at least one byte into `buf` (non-empty). Fails with
  // common::ErrEOF() at the normal end of the stream.
  virtual common::Result<size_t> Read(std::span<char> buf) = 0;

  // Writes all of `data`.
  virtual common::Result<void> Write(std::string_view data) = 0;

  // Ends the sending direction: the peer reads the end of the stream after
  // what was written, while this side can still read. Best effort.
  virtual void CloseWrite() = 0;

  // Sends one message of the data byte 0x01 with `fd` attached as
  // SCM_RIGHTS.
  virtual common::Result<void> SendDescriptor(int fd) = 0;

  // Idempotent.
  virtual void Close() = 0;
};

// A started program whose standard input is a pipe held by the caller.
class RunningCommand {
 public:
  virtual ~RunningCommand() = default;
  // Writes all of `data` to the program's standard input.
  virtual common::Result<void> Write(std::string_view data) = 0;
  // Closes the pipe (the program sees end of input); idempotent.
  virtual void CloseInput() = 0;
  // Waits for the program to end; its exit status is of no interest.
  virtual void Wait() = 0;
};

// What to do with a command's standard output and error.
enum class Output { kDiscard, kCombined };

struct CommandResult {
  std::string output;  // standard output and error together, if kept
  common::Error err;   // empty when the program ran and exited with 0
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Process and files.
  virtual uint32_t EffectiveUid() = 0;
  // Points descriptors 1 and 2 at the null device where they are the same
  // socket as descriptor 0 (as launchd hands an inetd-style job its
  // connection), so that nothing written to them reaches the peer.
  virtual void SeparateOutputs() = 0;
  // Wraps descriptor 0; fails when it is not a socket.
  virtual common::Result<std::unique_ptr<Conn>> StdinConn() = 0;
  // Reads `path`, a file whose content grants rights, up to `limit` bytes
  // (a longer file gives its first `limit`). It is believed only when it is a regular file (not a symbolic link) and both
  // it and the directory holding it are owned by root and writable by no
  // one else; otherwise fails with an error naming the path and the reason.
  // The checks are made on the opened file and directory, so that what is
  // checked is what is read.
  virtual common::Result<std::string> ReadProtectedFile(
      const std::string& path, size_t limit) = 0;
  // The owner uid of `path`, following symbolic links.
  virtual common::Result<uint32_t> FileOwner(const std::string& path) = 0;
  // The effective uid of the peer of the Unix-domain socket `fd`, as the
  // kernel reports it.
  virtual common::Result<uint32_t> PeerUid(int fd) = 0;

  // The lock file: open read-write, created with mode 0600, close-on-exec;
  // then an exclusive, non-blocking whole-file lock.
  virtual common::Result<int> OpenLockFile(const std::string& path) = 0;
  virtual common::Result<void> LockExclusive(int fd) = 0;
  virtual void Close(int fd) = 0;

  // The utun kernel control, in order of use.
  virtual common::Result<int> UtunSocket() = 0;
  virtual void SetCloseOnExec(int fd) = 0;  // best effort
  virtual common::Result<void> SetNonBlocking(int fd) = 0;
  virtual common::Result<uint32_t> UtunControlId(int fd) = 0;
  // Connects to unit 0: the kernel picks the next free interface.
  virtual common::Result<void> UtunConnect(int fd, uint32_t controlId) = 0;
  virtual common::Result<std::string> UtunName(int fd) = 0;

  // Runs argv[0] with the arguments argv[1..] (never through a shell), with
  // standard input from the null device, and waits for its end.
  virtual CommandResult Run(const std::vector<std::string>& argv,
                            Output output) = 0;
  // Starts argv[0] with a pipe on its standard input and its output
  // discarded; the caller owns the running program.
  virtual common::Result<std::unique_ptr<RunningCommand>> Start(
      const std::vector<std::string>& argv) = 0;
};

// The implementation for the system the program was built for.
std::unique_ptr<Platform> SystemPlatform();

}  // namespace burrowd

#endif  // BURROWD_PLATFORM_H_
