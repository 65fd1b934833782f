// Test helpers: the built wayvane program run through its standard streams.
// For this directory's tests only.
#ifndef WAYVANE_TESTING_H_
#define WAYVANE_TESTING_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wayvane::testing {

// The program's exit status (128 + the signal's number when a signal ended
// it) and what it wrote to its standard output and error.
struct RunResult {
  int status = -1;
  std::string out, err;
};

// The program as the build leaves it; the tests that run it depend on it.
inline std::string ProgramPath() {
  return std::string(VORN_BUILD_BIN) + "/wayvane";
}

// Everything up to the end of the stream; closes `fd`.
inline std::string Drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  ::close(fd);
  return s;
}

// Runs the program at `path` with `args` and `input` on its standard
// input, in this process's environment, and waits for it. With
// `closeStdout` it starts with its standard output closed; with
// `readerGone` its standard output is a pipe whose reading end is closed
// before the program can write.
inline RunResult RunProgram(const std::string& path,
                            const std::vector<std::string>& args,
                            const std::string& input, bool closeStdout,
                            bool readerGone) {
  // The program may stop reading early; the test must outlive that.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (closeStdout) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // This process ignores SIGPIPE; the program starts as a caller would
  // start it, with the default action.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The program writes only after reading all of its input, which the
  // writer below has not begun to send.
  if (readerGone) ::close(out[0]);
  RunResult r;
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(in[1]);
  });
  std::thread errReader([&] { r.err = Drain(err[0]); });
  if (!readerGone) r.out = Drain(out[0]);
  errReader.join();
  writer.join();
  int st;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The program's first line of output, up to and including its line feed,
// or all of it when there is none.
inline std::string FirstLine(const std::string& out) {
  const size_t nl = out.find('\n');
  return nl == std::string::npos ? out : out.substr(0, nl + 1);
}

// Runs wayvane as RunProgram does. Every query a test gives it is also
// given to `geodat explain`, which must answer with wayvane's bytes as its
// first line and wayvane's status.
inline RunResult RunWayvane(const std::string& input,
                            bool closeStdout = false,
                            bool readerGone = false) {
  RunResult r = RunProgram(ProgramPath(), {}, input, closeStdout, readerGone);
  if (!closeStdout && !readerGone) {
    RunResult e = RunProgram(std::string(VORN_BUILD_BIN) + "/geodat",
                             {"explain", "-"}, input, false, false);
    EXPECT_EQ(e.status, r.status) << "geodat explain\n" << e.err;
    EXPECT_EQ(FirstLine(e.out), r.out) << "geodat explain\n" << e.err;
  }
  return r;
}

}  // namespace wayvane::testing

#endif  // WAYVANE_TESTING_H_
