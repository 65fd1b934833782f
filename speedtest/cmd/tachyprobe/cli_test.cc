/*
 * Tests the command-line parser directly, and the run as a whole through its two visible results:
 * the exit status and the exact bytes written to the descriptor. Parse cases compare both Config
 * fields. Execute cases pass arguments to execute, which parses them and hands the Config and an
 * emit callback to a run function. That is either the real engine, to see bad input refused, or a
 * lambda that scripts events, errors and exceptions without it.
 */
#include "speedtest/cmd/tachyprobe/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tachyprobe {
namespace {

using speedtest::Config;
using Args = std::vector<std::string>;

const std::string kSocks = "127.0.0.1:1080";
const std::string kFra = "fra.speedtest.clouvider.net";
const std::string kLon = "lon.speedtest.clouvider.net";

TEST(Parse, Table) {
  struct Case {
    Args args;
    std::string socks;
    std::vector<std::string> hosts;
  };
  // Flags are recognised by position, so "--socks" right after "--host" is taken as a host name. A
  // refusal discards pairs already read: a good "--host" followed by an empty "--socks" value
  // still expects no hosts. Four pairs make 8 arguments and pass; a fifth makes 10 and empties the
  // result.
  const Case cases[] = {
      {{}, "", {}},
      {{"--socks", kSocks, "--host", kFra, "--host", kLon}, kSocks, {kFra, kLon}},
      // Hosts are taken as given; valid() judges them later.
      {{"--host", "", "--host", "--socks", "--socks", kSocks},
       kSocks,
       {"", "--socks"}},
      {{"--socks", kSocks, "--host"}, "", {}},                    // odd count
      {{"--socks", kSocks, "--socks", kSocks}, "", {}},           // twice
      {{"--socks", "", "--host", kFra}, "", {}},                  // empty value
      {{"--host", kFra, "--socks", ""}, "", {}},
      {{"--socks=" + kSocks, "--host", kFra, "x"}, "", {}},       // joined form
      {{"-s", kSocks}, "", {}},
      {{kSocks, "--socks"}, "", {}},
      {{"--SOCKS", kSocks}, "", {}},
      {{"--host", "a", "--host", "b", "--host", "c", "--host", "d"},
       "",
       {"a", "b", "c", "d"}},
      {{"--host", "a", "--host", "b", "--host", "c", "--host", "d", "--host",
        "e"},
       "",
       {}},  // more than 8 arguments
  };
  for (const auto& c : cases) {
    Config got = parse(c.args);
    EXPECT_EQ(got.SOCKS, c.socks) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.Hosts, c.hosts) << ::testing::PrintToString(c.args);
  }
}

// Runs execute with output captured through a pipe.
struct Captured {
  int status;
  std::string out;
};

Captured capture(const Args& args, const RunFunc& run = speedtest::Run) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Nothing reads until execute returns, so the whole event stream must fit in the pipe's buffer;
  // a longer one would block in write forever.
  int status = execute(args, p[1], run);
  ::close(p[1]);
  // Reading ends only when no write end is left open. execute does not close the descriptor it is
  // given, hence the close before this loop.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(p[0]);
  return {status, out};
}

TEST(Execute, BadCommandLinesEndWithTheErrorEventOnly) {
  // The last two rows parse into a filled Config, so their refusal has to come from the engine
  // itself; the others already reach it as an empty Config.
  const Args cases[] = {
      {},
      {"--socks", kSocks, "--host"},
      {"--socks", kSocks, "--host", kFra, "--host", kLon, "--host", kFra,
       "--host", kLon},
      {"--socks", kSocks, "--socks", kSocks, "--host", kFra},
      {"--socks", "", "--host", kFra},
      {"--socks", "localhost:1080", "--host", kFra},
      {"--socks", kSocks, "--host", "example.com"},
  };
  for (const auto& args : cases) {
    Captured c = capture(args);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "{\"stage\":\"error\"}\n")
        << ::testing::PrintToString(args);
  }
}

TEST(Execute, StatusZeroOnlyAfterDoneWasWritten) {
  auto fake = [](const speedtest::ContextPtr&, const Config& cfg,
                 const speedtest::EmitFunc& emit) -> common::Error {
    EXPECT_EQ(cfg.SOCKS, kSocks);
    if (auto e = emit({.Stage = "select"}); !e.ok()) return e;
    if (auto e = emit({.Stage = "ping", .Host = kFra}); !e.ok()) return e;
    if (auto e = emit({.Stage = "download", .Host = kFra, .Mbps = 0.0}); !e.ok()) {
      return e;
    }
    // Returning emit's own result ties status 0 to this last write: had it failed, execute would
    // return 1.
    return emit({.Stage = "done", .Host = kFra, .Down = 187.3, .Up = 41.02,
                 .MS = 23.75});
  };
  Captured c = capture({"--socks", kSocks, "--host", kFra}, fake);
  EXPECT_EQ(c.status, 0);
  // Fields left unset matter too: "ping" sets no MS yet must print "ms":0, while "select" prints
  // no host at all.
  EXPECT_EQ(c.out,
            "{\"stage\":\"select\"}\n"
            "{\"stage\":\"ping\",\"host\":\"" + kFra + "\",\"ms\":0}\n"
            "{\"stage\":\"download\",\"host\":\"" + kFra + "\",\"mbps\":0}\n"
            "{\"stage\":\"done\",\"host\":\"" + kFra +
                "\",\"down\":187.3,\"up\":41.02,\"ms\":23.75}\n");
}

TEST(Execute, FailedWriteStopsTheRunWithStatusOne) {
  int emits = 0;
  common::Error firstErr;
  auto fake = [&](const speedtest::ContextPtr&, const Config&,
                  const speedtest::EmitFunc& emit) -> common::Error {
    // Counts calls of the run function, not of emit, so the expected 1 means execute does not
    // retry after a failure.
    emits++;
    firstErr = emit({.Stage = "select"});
    if (!firstErr.ok()) return firstErr;
    return emit({.Stage = "done", .Host = kFra, .Down = 1, .Up = 1});
  };
  // Opening this device succeeds but each write to it fails, which makes emit return an error on
  // the very first event.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) GTEST_SKIP() << "this system has no /dev/full";
  ASSERT_GE(fd, 0);
  EXPECT_EQ(execute({"--socks", kSocks, "--host", kFra}, fd, fake), 1);
  ::close(fd);
  EXPECT_EQ(emits, 1);
  EXPECT_FALSE(firstErr.ok());
}

TEST(Execute, EscapedExceptionEndsWithTheErrorEvent) {
  struct Case {
    const char* name;
    RunFunc run;
    std::string want;
  };
  const std::string select = "{\"stage\":\"select\"}\n";
  const std::string error = "{\"stage\":\"error\"}\n";
  // Each row pairs what was written before the throw with the full expected output. The
  // exception's text must not show up in it, an int must be caught as well, and an "error" event
  // already written must not be followed by a second one.
  const Case cases[] = {
      {"library exception after select",
       [](const speedtest::ContextPtr&, const Config&,
          const speedtest::EmitFunc& emit) -> common::Error {
         (void)emit({.Stage = "select"});
         throw std::runtime_error("library text");
       },
       select + error},
      {"not an std::exception",
       [](const speedtest::ContextPtr&, const Config&,
          const speedtest::EmitFunc&) -> common::Error { throw 7; },
       error},
      {"thrown after the error event",
       [](const speedtest::ContextPtr&, const Config&,
          const speedtest::EmitFunc& emit) -> common::Error {
         (void)emit({.Stage = "error"});
         throw std::bad_alloc();
       },
       error},
  };
  for (const Case& c : cases) {
    Captured got = capture({"--socks", kSocks, "--host", kFra}, c.run);
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tachyprobe
