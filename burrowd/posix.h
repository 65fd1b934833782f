// POSIX building blocks shared by the macOS implementation and the Linux
// simulation of the platform: the deadline-bound connection over a socket
// descriptor, lock-file and file-status calls, and running programs from
// argument vectors with posix_spawn.
//
// Errors carry the failing call and, where there is one, the path, followed
// by the system's description ("open /x: no such file or directory").
//
// REQUIRES: external synchronization for each object.
#ifndef BURROWD_POSIX_H_
#define BURROWD_POSIX_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowd/platform.h"

namespace burrowd::posix {

// "OP: description of errnum" or "OP PATH: description of errnum".
common::Error errnoError(std::string_view op, int errnum,
                         std::string_view path = {});

// Owns a connected socket descriptor. Reads and writes never block past the
// deadline: the descriptor is used with non-blocking calls and poll.
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  bool IsUnix() const override { return unix_; }
  common::Result<int> Fd() const override;
  void SetDeadline(Clock::time_point t) override;
  void SetReadDeadline(Clock::time_point t) override;
  void SetWriteDeadline(Clock::time_point t) override;
  common::Result<size_t> Read(std::span<char> buf) override;
  common::Result<void> Write(std::string_view data) override;
  void CloseWrite() override;
  common::Result<void> SendDescriptor(int fd) override;
  void Close() override;

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes.
  common::Result<void> await(short events,
                             const std::optional<Clock::time_point>& deadline,
                             std::string_view op);

  int fd_;
  bool unix_ = false;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

// Points descriptors 1 and 2 at the null device when they are the very
// socket that descriptor 0 is (same device and inode).
void separateOutputs();

// Descriptor 0 as a connection (moved to a close-on-exec descriptor; 0 then
// reads the null device); fails when descriptor 0 is not a socket.
common::Result<std::unique_ptr<Conn>> stdinConn();

// The first `limit` bytes of `path` (all of a shorter file) when it is a
// regular file and both it and its directory are owned by `owner` and not
// writable by group or others.
common::Result<std::string> readProtectedFile(const std::string& path,
                                              uint32_t owner, size_t limit);
common::Result<uint32_t> fileOwner(const std::string& path);
common::Result<int> openLockFile(const std::string& path);
common::Result<void> lockExclusive(int fd);
void closeFd(int fd);

// Runs a program with posix_spawn: standard input from the null device,
// output discarded or collected (standard output and error together).
// A failure to start, a non-zero exit status or a signal is the error.
CommandResult run(const std::vector<std::string>& argv, Output output);

// Starts a program with a pipe on its standard input, output discarded.
common::Result<std::unique_ptr<RunningCommand>> start(
    const std::vector<std::string>& argv);

}  // namespace burrowd::posix

#endif  // BURROWD_POSIX_H_
