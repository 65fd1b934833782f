// The program's start contract and one whole exchange, run as a separate
// process on the Linux simulation.
// platform: linux (the simulation stands in for the macOS calls)
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "burrowd/configure_internal.h"
#include "burrowd/testing.h"

namespace burrowd {
namespace {

using testing::ReadAll;
using testing::ReadLine;
using testing::RecvDescriptor;
using testing::SendAll;

const std::string kProgram = std::string(VORN_BUILD_BIN) + "/burrowd";

struct Launch {
  std::string program = kProgram;
  std::vector<std::string> args = {"--launchd"};
  int stdinFd = -1;  // -1: the null device
  std::optional<uid_t> runAs;
  std::vector<std::string> env;  // NAME=value
  int stderrFd = -1;              // -1: inherited
  int stdoutFd = -1;              // -1: inherited
};

// The status of a child that, once unprivileged, could not run the program.
constexpr int kCannotRun = 121;

// Starts the program; returns its pid.
pid_t launch(const Launch& l) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int in = l.stdinFd >= 0 ? l.stdinFd : ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  if (l.stdoutFd >= 0) ::dup2(l.stdoutFd, 1);
  if (l.stderrFd >= 0) ::dup2(l.stderrFd, 2);
  for (const std::string& e : l.env) ::putenv(const_cast<char*>(e.c_str()));
  if (l.runAs) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*l.runAs) != 0 ||
        ::setuid(*l.runAs) != 0) {
      ::_exit(120);
    }
    if (::access(l.program.c_str(), X_OK) != 0) ::_exit(kCannotRun);
  }
  std::vector<char*> argv = {const_cast<char*>(l.program.c_str())};
  for (const std::string& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(l.program.c_str(), argv.data());
  ::_exit(127);
}

int waitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramTest, WrongStartIsStatusTwo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to pass the root check";
  const std::vector<std::vector<std::string>> argLists = {
      {}, {"--launchd=1"}, {"--launchd", "x"}, {"--Launchd"}, {"launchd"},
      {""}};
  for (const auto& args : argLists) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Launch l;
    l.args = args;
    l.stdinFd = fds[1];
    pid_t pid = launch(l);
    ::close(fds[1]);
    EXPECT_EQ(waitStatus(pid), 2) << ::testing::PrintToString(args);
    EXPECT_EQ(ReadAll(fds[0]), "");
    ::close(fds[0]);
  }
  // Standard input that is not a socket: the null device, a pipe.
  EXPECT_EQ(waitStatus(launch(Launch{})), 2);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Launch piped;
  piped.stdinFd = p[0];
  pid_t pid = launch(piped);
  ::close(p[0]);
  EXPECT_EQ(waitStatus(pid), 2);
  ::close(p[1]);
}

TEST(ProgramTest, NotRootIsStatusTwo) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Launch l;
  l.stdinFd = fds[1];
  // Already unprivileged, the plain start is the case itself. Root drops to
  // uid 65534, which may not reach the build tree (a checkout in a home
  // directory only its owner may enter), so it runs a copy from a directory
  // anyone can enter.
  testing::SandboxRoot reachable;
  if (::geteuid() == 0) {
    l.program = reachable.path() + "/burrowd";
    ASSERT_TRUE(std::filesystem::copy_file(kProgram, l.program));
    // Executable by anyone even when built under a umask of 077.
    ::chmod(l.program.c_str(), 0755);
    l.runAs = 65534;
  }
  pid_t pid = launch(l);
  ::close(fds[1]);
  const int status = waitStatus(pid);
  std::string out = ReadAll(fds[0]);
  ::close(fds[0]);
  if (status == kCannotRun) {
    GTEST_SKIP() << "uid 65534 cannot run " << l.program;
  }
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "");
}

class RootProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper refuses to start unless root";
    env_ = {"BURROWD_SIM_ROOT=" + root_.path(),
            "BURROWD_SIM_LOG=" + root_.path() + "/events"};
  }
  std::string log() const {
    std::ifstream in(root_.path() + "/events");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::SandboxRoot root_;
  std::vector<std::string> env_;
};

TEST_F(RootProgramTest, OtherSocketFamilyIsClosedSilently) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  Launch l;
  l.stdinFd = accepted;
  l.env = env_;
  pid_t pid = launch(l);
  ::close(accepted);
  EXPECT_EQ(ReadAll(client), "");
  EXPECT_EQ(waitStatus(pid), 0);
  EXPECT_EQ(log(), "");
  ::close(client);
  ::close(listener);
}

TEST_F(RootProgramTest, MissingEnrolmentRecord) {
  int fds[2];
  ASSERT_TRUE(testing::PairAs(501, fds));
  Launch l;
  l.stdinFd = fds[1];
  l.env = env_;
  pid_t pid = launch(l);
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]), "ERROR: open " + root_.Resolve(kEnrolmentPath) +
                                 ": no such file or directory\n");
  EXPECT_EQ(waitStatus(pid), 0);
  ::close(fds[0]);
}

TEST_F(RootProgramTest, WholeExchange) {
  root_.Write(kEnrolmentPath, "501\n");
  ASSERT_TRUE(root_.Chown(kConsolePath, 501));
  int fds[2];
  ASSERT_TRUE(testing::PairAs(501, fds));
  Launch l;
  l.stdinFd = fds[1];
  l.env = env_;
  pid_t pid = launch(l);
  ::close(fds[1]);
  SendAll(fds[0], "[\"10.0.0.0/8\"]\n");
  char byte;
  int utun = RecvDescriptor(fds[0], &byte);
  ASSERT_GE(utun, 0);
  EXPECT_EQ(byte, 0x01);
  ::close(utun);
  SendAll(fds[0], "CORE\n");
  EXPECT_EQ(ReadLine(fds[0]), "READY\n");
  ::close(fds[0]);
  EXPECT_EQ(waitStatus(pid), 0);
  std::string events = log();
  EXPECT_NE(events.find("run /sbin/route -n add -inet -net 10.0.0.0/8 "
                        "-interface utun4\n"),
            std::string::npos)
      << events;
  EXPECT_TRUE(events.ends_with("close utun\nclose lock\n")) << events;
}

TEST_F(RootProgramTest, ScriptedFailure) {
  root_.Write(kEnrolmentPath, "501\n");
  ASSERT_TRUE(root_.Chown(kConsolePath, 501));
  int fds[2];
  ASSERT_TRUE(testing::PairAs(501, fds));
  Launch l;
  l.stdinFd = fds[1];
  l.env = env_;
  l.env.push_back("BURROWD_SIM_FAIL=connect");
  pid_t pid = launch(l);
  ::close(fds[1]);
  SendAll(fds[0], "[\"10.0.0.0/8\"]\n");
  EXPECT_EQ(ReadAll(fds[0]), "ERROR: simulated failure\n");
  EXPECT_EQ(waitStatus(pid), 0);
  ::close(fds[0]);
}

// An exception out of the middle of the setup still unwinds the teardown
// and reaches the client as its failure line; nothing reaches stderr.
TEST_F(RootProgramTest, EscapedExceptionIsAnErrorLine) {
  root_.Write(kEnrolmentPath, "501\n");
  ASSERT_TRUE(root_.Chown(kConsolePath, 501));
  int fds[2];
  ASSERT_TRUE(testing::PairAs(501, fds));
  FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  Launch l;
  l.stdinFd = fds[1];
  l.env = env_;
  l.env.push_back("BURROWD_SIM_THROW=connect");
  l.stderrFd = ::fileno(err);
  pid_t pid = launch(l);
  ::close(fds[1]);
  SendAll(fds[0], "[\"10.0.0.0/8\"]\n");
  EXPECT_EQ(ReadAll(fds[0]), "ERROR: internal error\n");
  EXPECT_EQ(waitStatus(pid), 0);
  ::close(fds[0]);
  struct stat st;
  ASSERT_EQ(::fstat(::fileno(err), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  std::fclose(err);
  std::string events = log();
  EXPECT_NE(events.find("close utun\nclose lock\nwrite ERROR: internal error"),
            std::string::npos)
      << events;
}

// The simulation driven from the environment, as macOS's tools behave:
// route exits 0 after a refusal, and the DNS key may come late or never.
TEST_F(RootProgramTest, EnvironmentStagesRouteOutputAndDnsDelay) {
  root_.Write(kEnrolmentPath, "501\n");
  ASSERT_TRUE(root_.Chown(kConsolePath, 501));
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } rows[] = {
      {"refused route",
       {"BURROWD_SIM_OUTPUT=run /sbin/route -n add -inet -net 10.0.0.0/8="
        "add net 10.0.0.0/8: gateway utun4: File exists\\n"},
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0/8: gateway utun4: File "
       "exists\n"},
      {"staged success", {"BURROWD_SIM_OUTPUT=x=y|run /sbin/route=add net "
                          "10.0.0.0/8: gateway utun4\\n"},
       "READY\n"},
      {"staged success as route prints it",
       {"BURROWD_SIM_OUTPUT=run /sbin/route=add net 10.0.0.0: gateway utun4\\n"},
       "READY\n"},
      {"late DNS key", {"BURROWD_SIM_DNS_DELAY_MS=300"}, "READY\n"},
      {"no DNS key", {"BURROWD_SIM_DNS_DELAY_MS=-1"},
       "ERROR: DNS registration failed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_TRUE(testing::PairAs(501, fds));
    Launch l;
    l.stdinFd = fds[1];
    l.env = env_;
    l.env.insert(l.env.end(), row.env.begin(), row.env.end());
    pid_t pid = launch(l);
    ::close(fds[1]);
    SendAll(fds[0], "[\"10.0.0.0/8\"]\n");
    ASSERT_TRUE(testing::DropDescriptor(fds[0]));
    SendAll(fds[0], "CORE\n");
    ::shutdown(fds[0], SHUT_WR);
    EXPECT_EQ(ReadAll(fds[0]), row.want);
    ::close(fds[0]);
    EXPECT_EQ(waitStatus(pid), 0);
  }
}

// launchd hands an inetd-style job its connection on 0, 1 and 2: whatever
// the helper or a library writes to 1 or 2 must not reach the client.
TEST_F(RootProgramTest, ConnectionOnAllThreeDescriptorsCarriesOnlyProtocol) {
  root_.Write(kEnrolmentPath, "501\n");
  ASSERT_TRUE(root_.Chown(kConsolePath, 501));
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string want;  // after the descriptor
    bool exitsZero;
  } rows[] = {
      {"whole exchange", {}, "READY\n", true},
      {"refusal", {"BURROWD_SIM_FAIL=run /sbin/route"}, "ERROR: route "
       "10.0.0.0/8: \n", true},
      // A diagnostic on 1 and 2 and an abort mid-setup: the client sees the
      // connection end, and nothing else.
      {"abort", {"BURROWD_SIM_ABORT=run /sbin/route"}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_TRUE(testing::PairAs(501, fds));
    Launch l;
    l.stdinFd = fds[1];
    l.stdoutFd = fds[1];
    l.stderrFd = fds[1];
    l.env = env_;
    l.env.insert(l.env.end(), row.env.begin(), row.env.end());
    pid_t pid = launch(l);
    ::close(fds[1]);
    SendAll(fds[0], "[\"10.0.0.0/8\"]\n");
    char byte;
    int utun = RecvDescriptor(fds[0], &byte);
    ASSERT_GE(utun, 0);
    EXPECT_EQ(byte, 0x01);
    ::close(utun);
    SendAll(fds[0], "CORE\n");
    ::shutdown(fds[0], SHUT_WR);
    EXPECT_EQ(ReadAll(fds[0]), row.want);
    ::close(fds[0]);
    int status = waitStatus(pid);
    if (row.exitsZero) EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace burrowd
