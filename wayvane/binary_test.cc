// Runs the built program through its standard streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

extern char** environ;

namespace {

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  close(fd);
  return s;
}

RunResult runWayvane(const std::string& input, bool closeStdout = false) {
  // The program may stop reading early; the test must outlive that.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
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
  std::string path = std::string(VORN_BUILD_BIN) + "/wayvane";
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += n;
    }
    close(in[1]);
  });
  std::thread errReader([&] { r.err = drain(err[0]); });
  r.out = drain(out[0]);
  errReader.join();
  writer.join();
  int st;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(WayvaneBinaryTest, TextVerdict) {
  auto r = runWayvane(
      R"({"Address":"Example.COM.","Network":"tcp","Port":443,"Rules":[)"
      R"({"Type":"field","Network":"udp","OutboundTag":"direct"},)"
      R"({"Type":"field","Network":"tcp","OutboundTag":"vpn"}]})"
      "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Proxy \xC2\xB7 #2 (fallback)\n");
  EXPECT_EQ(r.err, "");
}

TEST(WayvaneBinaryTest, DiagnosticDecision) {
  auto r = runWayvane(
      R"({"Mode":"diagnostic","Address":"example.com","Network":"udp","Port":53,)"
      R"("Default":"vpn","Rules":[{"Type":"field","IP":["10.0.0.0/8"],"OutboundTag":"direct"}]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n");
  EXPECT_EQ(r.err, "");
}

TEST(WayvaneBinaryTest, FailuresAreSilent) {
  const std::string body = R"({"Address":"1.2.3.4","Network":"tcp","Port":443})";
  for (const std::string& input : {
           std::string("{\"Address\":"),
           std::string("not json"),
           body + body,
           std::string(""),
           body + std::string(8'388'608 - body.size(), ' '),
           "{\"Address\":\"" + std::string(8'000'000, 'a') + "\"}",
           std::string(100000, '['),
           std::string(R"({"Address":"example.com","Network":"tcp","Port":443})"),
       }) {
    auto r = runWayvane(input);
    EXPECT_EQ(r.status, 1) << input.substr(0, 60);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Hostile queries at a scale that shows their faults: answers, statuses and
// silence. bench/hostile.sh runs the large ones under a memory cap.
TEST(WayvaneBinaryTest, HostileQueries) {
  auto repeated = [](const std::string& entry, int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? ",\"" : "\"") + entry + "\"";
    return list;
  };
  auto query = [](const std::string& address, const std::string& rules) {
    return R"({"Address":")" + address + R"(","Network":"tcp","Port":443,"Rules":[)" +
           rules + "]}";
  };
  const std::string catchAll = R"({"Type":"field","OutboundTag":"direct"})";
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"one full pattern in every entry",
       query("example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":[)" +
                                repeated("full:example.com", 30000) + "]}"),
       0, "Proxy \xC2\xB7 #1 (domain/geosite)\n"},
      {"one domain pattern in every entry",
       query("a.example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":[)" +
                                  repeated("domain:example.com", 30000) + "]}"),
       0, "Proxy \xC2\xB7 #1 (domain/geosite)\n"},
      {"the same expression in every entry",
       query("www.example.cn", R"({"Type":"field","OutboundTag":"vpn","Domain":[)" +
                                   repeated("regexp:\\\\.cn$", 20000) + "]}"),
       0, "Proxy \xC2\xB7 #1 (domain/geosite)\n"},
      {"a keyword longer than any name",
       query("www.example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":["keyword:)" +
                                    std::string(1 << 18, 'a') + R"("]},)" + catchAll),
       0, "Direct \xC2\xB7 #2 (fallback)\n"},
      {"an expression of many classes",
       query("www.example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":["regexp:)" +
                                    [] {
                                      std::string s;
                                      for (int i = 0; i < 3000; ++i) s += "\\\\p{Braille}";
                                      return s;
                                    }() + R"("]},)" + catchAll),
       0, "Direct \xC2\xB7 #2 (fallback)\n"},
      {"a line feed in the action",
       query("1.2.3.4", R"({"Type":"field","OutboundTag":"vpn\nX"})"), 1, ""},
  };
  for (const Case& c : cases) {
    auto r = runWayvane(c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(WayvaneBinaryTest, InputJustUnderTheLimit) {
  const std::string body = R"({"Address":"1.2.3.4","Network":"tcp","Port":443})";
  auto r = runWayvane(body + std::string(8'388'607 - body.size(), ' '));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " \xC2\xB7 fallback\n");
}

TEST(WayvaneBinaryTest, UnwritableOutputIsAFailure) {
  auto r = runWayvane(R"({"Address":"1.2.3.4","Network":"tcp","Port":443})", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

}  // namespace
