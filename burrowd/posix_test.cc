/*
 * Exercises the descriptor layer against the real kernel, with no mocks: socket pairs, a loopback
 * TCP connection, pipes, spawned programs and files in a temporary directory. In the connection
 * tests the code under test holds one end, and the test plays the peer through the raw descriptor
 * of the other. The program tests compare collected output and exact error texts, so those texts
 * are part of what is pinned down here. The file tests build their own sandbox root, which is
 * removed when it goes out of scope.
 */
#include "burrowd/posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "burrowd/testing.h"
#include "common/platform/descriptor.h"

namespace burrowd::posix {
namespace {

using namespace std::chrono_literals;

// Keeps fds_[0] as the peer's raw end and gives fds_[1] to conn_, which owns it from then on.
// TearDown closes only fds_[0], so a test that closes that end early has to leave another open
// descriptor in its place.
class SocketConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        common::platform::OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    conn_ = std::make_unique<SocketConn>(fds_[1]);
  }
  void TearDown() override { ::close(fds_[0]); }

  int fds_[2];
  std::unique_ptr<SocketConn> conn_;
};

TEST_F(SocketConnTest, ReadDeadlineAndEndOfStream) {
  EXPECT_TRUE(conn_->IsUnix());
  char buf[8];
  conn_->SetReadDeadline(Clock::now() + 50ms);
  auto timedOut = conn_->Read(buf);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(common::Is(timedOut.error(), ErrTimeout()));
  // A passed deadline keeps failing until it is replaced.
  EXPECT_FALSE(conn_->Read(buf).has_value());
  // Replacing the passed deadline makes the connection usable again; the ten seconds are only a
  // guard, as the data is sent before the read.
  conn_->SetReadDeadline(Clock::now() + 10s);
  testing::SendAll(fds_[0], "ab");
  auto n = conn_->Read(buf);
  ASSERT_TRUE(n.has_value());
  // A read returns what has arrived, here 2 bytes, and does not wait to fill the 8-byte buffer.
  EXPECT_EQ(std::string(buf, *n), "ab");
  ::shutdown(fds_[0], SHUT_WR);
  // The end of the stream is reported as an error of its own, not as a count of zero.
  auto eof = conn_->Read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(common::Is(eof.error(), common::ErrEOF()));
}

TEST_F(SocketConnTest, WriteAfterPeerLeftFails) {
  ::close(fds_[0]);
  // Refills the slot so that TearDown closes a descriptor this test owns, not a number that is
  // already closed.
  fds_[0] = ::open("/dev/null", O_RDONLY);
  // The failure has to come back as an error: a SIGPIPE with its default action would end the
  // whole test process.
  auto w = conn_->Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "write: broken pipe");
}

TEST_F(SocketConnTest, WriteDeadlineOnFullBuffer) {
  conn_->SetWriteDeadline(Clock::now() + 50ms);
  // 8 << 20 is 8388608 bytes, meant to exceed what the socket buffers hold, so the write has to
  // wait for room until the 50 ms run out.
  auto w = conn_->Write(std::string(8 << 20, 'x'));  // never read
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(common::Is(w.error(), ErrTimeout()));
}

TEST_F(SocketConnTest, PassesADescriptorTheClientCanUse) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_TRUE(conn_->SendDescriptor(pipeFds[1]).has_value());
  ::close(pipeFds[1]);
  char byte;
  int got = testing::RecvDescriptor(fds_[0], &byte);
  ASSERT_GE(got, 0);
  EXPECT_EQ(byte, 0x01);
  // The sender's own copy is closed by now, so this write succeeds only if the received descriptor
  // keeps the pipe's write end open by itself.
  ASSERT_EQ(::write(got, "hi", 2), 2);
  ::close(got);
  char buf[4];
  EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), 2);
  ::close(pipeFds[0]);
}

TEST_F(SocketConnTest, ClosedConnection) {
  conn_->Close();
  // Closing twice is allowed; the calls after it return errors.
  conn_->Close();
  EXPECT_FALSE(conn_->Fd().has_value());
  EXPECT_FALSE(conn_->Write("x").has_value());
}

TEST(SocketConnFamilyTest, TcpIsNotUnix) {
  int listener = common::platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one; getsockname then stores it in addr for the
  // connect below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = common::platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the connection before accept is called, so a single thread can
  // play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  SocketConn conn(::accept(listener, nullptr, nullptr));
  EXPECT_FALSE(conn.IsUnix());
  ::close(client);
  ::close(listener);
}

TEST(RunTest, ArgumentVectorsAndOutput) {
  // Arguments reach the program as they are: no shell sees them.
  CommandResult echo = run({"/bin/echo", "$(id)", ";", "a b"}, Output::kCombined);
  EXPECT_TRUE(echo.err.ok()) << echo.err.message();
  EXPECT_EQ(echo.output, "$(id) ; a b\n");

  CommandResult discarded = run({"/bin/echo", "x"}, Output::kDiscard);
  EXPECT_TRUE(discarded.err.ok());
  EXPECT_EQ(discarded.output, "");

  // Standard error is collected with standard output.
  CommandResult both = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 2"},
                           Output::kCombined);
  // A non-zero exit sets the error, yet the output collected up to then is still returned.
  EXPECT_EQ(both.err.message(), "exit status 2");
  EXPECT_EQ(both.output, "out\nerr\n");

  // Standard input is the null device, so this ends at once.
  CommandResult cat = run({"/bin/cat"}, Output::kCombined);
  EXPECT_TRUE(cat.err.ok());
  EXPECT_EQ(cat.output, "");

  EXPECT_EQ(run({"/usr/bin/false"}, Output::kDiscard).err.message(),
            "exit status 1");
  EXPECT_EQ(run({"/nonexistent-burrowd"}, Output::kDiscard).err.message(),
            "fork/exec /nonexistent-burrowd: no such file or directory");
  // No search path: a bare name is not looked up.
  EXPECT_FALSE(run({"echo", "x"}, Output::kDiscard).err.ok());
  EXPECT_FALSE(run({}, Output::kDiscard).err.ok());
}

TEST(StartTest, FeedsStandardInputUntilClosed) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::SandboxRoot root;
  std::string out = root.path() + "/fed";
  auto started = start({"/usr/bin/tee", out});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::unique_ptr<RunningCommand> tee = std::move(*started);
  ASSERT_TRUE(tee->Write("open temporary\nd.init\n").has_value());
  // tee reads until the end of its input, so closing the pipe has to come before Wait, which would
  // otherwise not return.
  tee->CloseInput();
  tee->Wait();
  // Read only after Wait, when tee has exited and the file is complete.
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "open temporary\nd.init\n");
  EXPECT_FALSE(tee->Write("late").has_value());
  EXPECT_FALSE(start({"/nonexistent-burrowd"}).has_value());
}

TEST(LockFileTest, ExclusiveAndCreatedPrivate) {
  testing::SandboxRoot root;
  std::string path = root.path() + "/lock";
  auto first = openLockFile(path);
  ASSERT_TRUE(first.has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A flock lock lasts while any copy of the descriptor is open, so a program that inherited it
  // could keep the lock held.
  EXPECT_TRUE(::fcntl(*first, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(lockExclusive(*first).has_value());
  // A second open has its own open file description, so the two locks conflict even within one
  // process.
  auto second = openLockFile(path);
  ASSERT_TRUE(second.has_value());
  auto refused = lockExclusive(*second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "flock: resource temporarily unavailable");
  closeFd(*first);
  EXPECT_TRUE(lockExclusive(*second).has_value());
  closeFd(*second);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FilesTest, ReadAndOwner) {
  testing::SandboxRoot root;
  // The explicit length 3 keeps the zero byte and the "b"; without it the string would end after
  // "a".
  root.Write("/f", std::string("a\0b", 3));
  // The sandbox belongs to the effective user and has modes 0755 and 0644, which meets the
  // ownership and permission checks.
  const uint32_t me = static_cast<uint32_t>(::geteuid());
  auto content = readProtectedFile(root.Resolve("/f"), me, 64);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, std::string("a\0b", 3));
  // Nothing past the limit is read.
  auto head = readProtectedFile(root.Resolve("/f"), me, 2);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::string("a\0", 2));
  auto owner = fileOwner(root.Resolve("/f"));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, ::geteuid());
  EXPECT_EQ(readProtectedFile(root.Resolve("/none"), me, 64).error().message(),
            "open " + root.Resolve("/none") + ": no such file or directory");
}

}  // namespace
}  // namespace burrowd::posix
