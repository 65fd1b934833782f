/*
 * Carries out the helper's system work: socket I/O with deadlines, checked file reads, the lock
 * file and child processes. SocketConn tries a transfer without blocking and turns to await only
 * when the kernel would block, so a deadline matters only then. run and start both launch children
 * through SpawnSetup; run waits for the end, start hands back a running command with an open
 * input. Failed calls are mostly turned into text by errnoError. separateOutputs has to run before
 * stdinConn, which puts /dev/null on descriptor 0, where separateOutputs looks for the socket.
 */
#include "burrowd/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Children get this process's environment unchanged, through the last argument of posix_spawn.
extern char** environ;

namespace burrowd {

// The object is allocated once and not freed, so the reference stays valid even while static
// objects are being destroyed at exit.
const common::Error& ErrTimeout() {
  static const common::Error* e =
      new common::Error(common::Error::Plain("i/o timeout"));
  return *e;
}

namespace posix {

// Takes the error number as an argument, since posix_spawn returns its error instead of setting
// errno. With op "open", ENOENT and path "/x" the text is "open /x: no such file or directory";
// without a path it is "open: no such file or directory".
common::Error errnoError(std::string_view op, int errnum,
                         std::string_view path) {
  std::string text(std::strerror(errnum));
  // The system's descriptions start with a capital; ours are lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  if (path.empty()) return common::Error::Plain(common::Concat(op, ": ", text));
  return common::Error::Plain(common::Concat(op, " ", path, ": ", text));
}

namespace {

#if defined(MSG_NOSIGNAL)
// MSG_DONTWAIT applies to the single call, so the O_NONBLOCK flag, which other holders of the same
// socket share, is left alone. MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a
// SIGPIPE that could end the process.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // SO_NOSIGPIPE is set instead
#endif

common::Error closedConn() {
  return common::Error::Plain("use of closed network connection");
}

}  // namespace

// Takes ownership of fd. If getsockname fails, for example because fd is not a socket, unix_ keeps
// its initial value.
SocketConn::SocketConn(int fd) : fd_(fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    unix_ = addr.ss_family == AF_UNIX;
  }
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

SocketConn::~SocketConn() { Close(); }

// The descriptor is lent, not given: the connection still closes it, and the number means nothing
// after Close.
common::Result<int> SocketConn::Fd() const {
  if (fd_ < 0) return common::Fail(closedConn());
  return fd_;
}

// Deadlines are absolute times, so one deadline covers all the waits of a Write that goes out in
// pieces.
void SocketConn::SetDeadline(Clock::time_point t) {
  readDeadline_ = t;
  writeDeadline_ = t;
}

void SocketConn::SetReadDeadline(Clock::time_point t) { readDeadline_ = t; }

void SocketConn::SetWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }

// Waits until fd_ is ready for `events` or the deadline passes; without a deadline it waits
// indefinitely. The remaining time is computed afresh on every round, so interruptions by signals
// do not extend it.
common::Result<void> SocketConn::await(
    short events, const std::optional<Clock::time_point>& deadline,
    std::string_view op) {
  while (true) {
    int timeoutMs = -1;
    if (deadline) {
      Clock::duration left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return common::Fail(ErrTimeout());
      // Rounded up so that poll never returns just before the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // poll takes an int, so the wait is capped at 2^30 ms, about 12 days. When a capped wait
      // runs out, poll returns 0 and the loop computes the rest.
      timeoutMs = ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(errnoError(op, errno));
    }
    if (n > 0) return {};  // ready, or an error the next call will report
  }
}

// Returns as soon as some bytes arrive, possibly fewer than buf holds. buf must not be empty: a
// zero-byte recv can return 0, which is reported here as the end of the stream.
common::Result<size_t> SocketConn::Read(std::span<char> buf) {
  if (fd_ < 0) return common::Fail(closedConn());
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return common::Fail(common::ErrEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::Fail(errnoError("read", errno));
    }
    common::Result<void> ready = await(POLLIN, readDeadline_, "read");
    if (!ready) return common::Fail(ready.error());
  }
}

// Sends all of data or fails. After a failure an unknown part may already have gone out, so the
// caller cannot simply send the same data again.
common::Result<void> SocketConn::Write(std::string_view data) {
  if (fd_ < 0) return common::Fail(closedConn());
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::Fail(errnoError("write", errno));
    }
    common::Result<void> ready = await(POLLOUT, writeDeadline_, "write");
    if (!ready) return common::Fail(ready.error());
  }
  return {};
}

// The descriptor travels as SCM_RIGHTS ancillary data next to one real byte, which a stream socket
// needs to carry it. The receiver gets its own duplicate, so fd remains the caller's to close.
common::Result<void> SocketConn::SendDescriptor(int fd) {
  if (fd_ < 0) return common::Fail(closedConn());
  char byte = 0x01;
  iovec iov{&byte, 1};
  // The CMSG macros treat this buffer as a cmsghdr, hence the alignment. CMSG_SPACE counts the
  // trailing padding, whereas cmsg_len below takes CMSG_LEN, which leaves it out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set before this line.
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  while (true) {
    ssize_t n = ::sendmsg(fd_, &msg, kSendFlags);
    // With a one-byte payload there is no partial send to resume, so a retry can repeat the whole
    // message without sending the descriptor twice.
    if (n == 1) return {};
    if (n >= 0) return common::Fail(common::Error::Plain("sendmsg: short write"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::Fail(errnoError("sendmsg", errno));
    }
    common::Result<void> ready = await(POLLOUT, writeDeadline_, "sendmsg");
    if (!ready) return common::Fail(ready.error());
  }
}

// Ends only the sending direction: the peer reads end of file, while Read still works here.
void SocketConn::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void SocketConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, harmless; the old number may by then belong to
  // another open file.
  fd_ = -1;
}

// When standard input is a socket, output descriptors that refer to the same one, by device and
// inode, are pointed at /dev/null. Otherwise stray diagnostics would land in the client's stream,
// and the extra copies would keep the socket open after the connection is closed.
void separateOutputs() {
  struct stat in;
  if (::fstat(0, &in) != 0 || !S_ISSOCK(in.st_mode)) return;
  for (int fd = 1; fd <= 2; ++fd) {
    struct stat out;
    if (::fstat(fd, &out) != 0 || out.st_dev != in.st_dev ||
        out.st_ino != in.st_ino) {
      continue;
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

common::Result<std::unique_ptr<Conn>> stdinConn() {
  struct stat st;
  if (::fstat(0, &st) != 0) return common::Fail(errnoError("fstat", errno));
  if (!S_ISSOCK(st.st_mode)) {
    return common::Fail(common::Error::Plain("standard input is not a socket"));
  }
  // The minimum of 3 keeps the copy clear of the standard descriptors, which are replaced here and
  // in children.
  int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return common::Fail(errnoError("dup", errno));
  // The connection becomes the socket's only holder, so that closing it
  // really hangs up on the client; descriptor 0 stays taken.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  return std::unique_ptr<Conn>(new SocketConn(fd));
}

namespace {

// Why a file or directory with status `st` cannot be believed to speak for
// `owner`; empty when it can. Group or other write access would let someone
// else put words in its mouth.
std::string distrust(const struct stat& st, uint32_t owner,
                     std::string_view what) {
  if (static_cast<uint32_t>(st.st_uid) != owner) {
    return common::Concat(what, "owned by uid ", st.st_uid, ", not by ",
                          owner == 0 ? std::string("root")
                                     : common::Concat("uid ", owner));
  }
  // Only the group and other write bits matter: 0644 passes, while 0664 is refused and shown as
  // "0664". The mask 07777 drops the file type from the printed mode.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    return common::Concat(what, "writable by group or others (mode ", mode,
                          ")");
  }
  return {};
}

common::Error untrusted(std::string_view path, std::string_view reason) {
  return common::Error::Plain(common::Concat(path, ": ", reason));
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { closeFd(fd); }
};

}  // namespace

// Returns at most limit bytes; a longer file is cut there without an error, so a caller that must
// notice this has to ask for one byte more than it accepts.
common::Result<std::string> readProtectedFile(const std::string& path,
                                              uint32_t owner, size_t limit) {
  size_t slash = path.rfind('/');
  // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" is looked up in ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : path.substr(0, slash);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);

  // The file is opened relative to the directory that was checked, so that
  // neither can be swapped between the check and the read.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return common::Fail(errnoError("open", errno, dir));
  FdCloser closeDir{dirFd};
  struct stat st;
  if (::fstat(dirFd, &st) != 0) {
    return common::Fail(errnoError("fstat", errno, dir));
  }
  // Write access to the directory would be enough to replace the file, so the directory must meet
  // the same conditions.
  if (std::string why = distrust(st, owner, "directory "); !why.empty()) {
    return common::Fail(untrusted(dir, why));
  }

  // Not blocking: a FIFO in its place must not hang the helper.
  int fd = ::openat(dirFd, base.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW makes openat fail with ELOOP when the last component is a symbolic link.
    if (err == ELOOP) return common::Fail(untrusted(path, "a symbolic link"));
    return common::Fail(errnoError("open", err, path));
  }
  FdCloser closeFile{fd};
  // The status comes from the open descriptor, so it describes the very file that is read below.
  if (::fstat(fd, &st) != 0) {
    return common::Fail(errnoError("fstat", errno, path));
  }
  if (!S_ISREG(st.st_mode)) {
    return common::Fail(untrusted(path, "not a regular file"));
  }
  if (std::string why = distrust(st, owner, ""); !why.empty()) {
    return common::Fail(untrusted(path, why));
  }

  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // The request shrinks near the limit: for 5000 bytes, after a full first read of 4096, the
    // next asks for at most 904.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return common::Fail(errnoError("read", errno, path));
  }
  return out;
}

// stat follows symbolic links, so this is the owner of the target.
common::Result<uint32_t> fileOwner(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return common::Fail(errnoError("stat", errno, path));
  }
  return static_cast<uint32_t>(st.st_uid);
}

// Creates the file if needed and keeps existing content. It takes no lock; that is left to
// lockExclusive on the returned descriptor.
common::Result<int> openLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(errnoError("open", errno, path));
  return fd;
}

// Does not wait: if another open file holds the lock, this fails at once. The lock lasts until the
// last descriptor for this open file is closed, and close-on-exec keeps spawned children from
// prolonging it.
common::Result<void> lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return common::Fail(errnoError("flock", errno));
  }
  return {};
}

// Ignores negative values, so callers can pass a pipe end that was not opened or is already
// closed.
void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {

// Both ends close-on-exec; the child's copies come from dup2 file actions.
bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return common::Concat("exit status ", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return common::Concat("signal: ", WTERMSIG(status));
  return common::Concat("wait status ", status);
}

// Returns the raw wait status, or -1 with errno set. It reaps the child, so a pid must not be
// waited for again: the system may reuse the number.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// posix_spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    // The child starts with default signal handling and an empty mask, not
    // with what this process ignores or blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child performs the actions in the order they were added; run and start rely on this when
  // they open descriptor 1 and then copy it to 2.
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Starts argv[0] by its path; no search, no shell.
  common::Result<pid_t> spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) {
      return common::Fail(common::Error::Plain("exec: no command"));
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow argv's strings, which must stay unchanged until posix_spawn returns. The
    // cast only satisfies its signature; it does not modify them.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions_, &attr_,
                           args.data(), environ);
    if (rc != 0) return common::Fail(errnoError("fork/exec", rc, argv[0]));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

class SpawnedCommand final : public RunningCommand {
 public:
  SpawnedCommand(pid_t pid, int input) : pid_(pid), input_(input) {}
  // The order matters: a child that reads its input to the end exits only after the input closes,
  // so waiting first could block forever.
  ~SpawnedCommand() override {
    CloseInput();
    Wait();
  }

  // Blocks while the pipe is full, until the child reads. After CloseInput it fails with the EBADF
  // text without making a system call.
  common::Result<void> Write(std::string_view data) override {
    if (input_ < 0) return common::Fail(errnoError("write", EBADF));
    while (!data.empty()) {
      ssize_t n = ::write(input_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EINTR) {
        return common::Fail(errnoError("write", errno));
      }
    }
    return {};
  }

  void CloseInput() override {
    closeFd(input_);
    input_ = -1;
  }

  void Wait() override {
    if (pid_ > 0) waitFor(pid_);
    // A later Wait, including the destructor's, then returns at once instead of waiting for a pid
    // already reaped.
    pid_ = -1;
  }

 private:
  pid_t pid_;
  int input_;
};

}  // namespace

// Blocks until the child has ended. err is set when the child cannot be started, exits with a
// nonzero status or dies from a signal; output read before such an ending is still returned.
CommandResult run(const std::vector<std::string>& argv, Output output) {
  CommandResult result;
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY,
                                     0);
  // Both ends stay -1 when output is discarded, which skips the read loop and makes the closeFd
  // calls do nothing.
  int out[2] = {-1, -1};
  if (output == Output::kCombined) {
    if (!makePipe(out)) {
      result.err = errnoError("pipe", errno);
      return result;
    }
    ::posix_spawn_file_actions_adddup2(setup.actions(), out[1], 1);
    ::posix_spawn_file_actions_adddup2(setup.actions(), out[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null",
                                       O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  }
  common::Result<pid_t> pid = setup.spawn(argv);
  // The parent's copy of the write end has to go before reading starts, or the loop below would
  // never see end of file.
  closeFd(out[1]);
  if (!pid) {
    closeFd(out[0]);
    result.err = pid.error();
    return result;
  }
  // Output is drained before the wait, because a child that fills the pipe would block on writing
  // and not exit.
  if (out[0] >= 0) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    closeFd(out[0]);
  }
  int status = waitFor(*pid);
  if (status < 0) {
    result.err = errnoError("wait", errno);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.err = common::Error::Plain(describeStatus(status));
  }
  return result;
}

common::Result<std::unique_ptr<RunningCommand>> start(
    const std::vector<std::string>& argv) {
  SpawnSetup setup;
  int in[2];
  // Close-on-exec matters for in[1]: a child that inherited the write end would not see its own
  // input end.
  if (!makePipe(in)) return common::Fail(errnoError("pipe", errno));
  ::posix_spawn_file_actions_adddup2(setup.actions(), in[0], 0);
  ::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY,
                                     0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  common::Result<pid_t> pid = setup.spawn(argv);
  // With the parent's read end gone, writing to a child that has exited fails instead of filling a
  // pipe nobody reads.
  closeFd(in[0]);
  if (!pid) {
    closeFd(in[1]);
    return common::Fail(pid.error());
  }
  return std::unique_ptr<RunningCommand>(new SpawnedCommand(*pid, in[1]));
}

}  // namespace posix
}  // namespace burrowd
