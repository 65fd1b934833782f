// The helper's logic against the Linux simulation of the macOS calls.
// platform: linux (the simulation is built on Linux only)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burrowd/configure_internal.h"
#include "burrowd/line_reader.h"
#include "burrowd/platform_linux.h"
#include "burrowd/policy.h"
#include "burrowd/testing.h"

namespace burrowd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::DropDescriptor;
using testing::PairAs;
using testing::ReadAll;
using testing::ReadLine;
using testing::RecvDescriptor;
using testing::RouteList;
using testing::SendAll;

// The two IPv4 halves cover that whole address space, and ::/1 with 8000::/1 does the same for
// IPv6. The line feed belongs to the request: a list without one ends in "ERROR: EOF", as a row of
// failureRows() shows.
constexpr char kFourRoutes[] =
    "[\"0.0.0.0/1\",\"128.0.0.0/1\",\"::/1\",\"8000::/1\"]\n";
// One prefix of each family, so that a session goes through the IPv6 alias and an -inet6 route as
// well as the IPv4 steps; the rows that make those steps fail depend on it.
constexpr char kTwoRoutes[] = "[\"10.0.0.0/8\",\"::/1\"]\n";

// The events that give something back, in the order they happened.
std::vector<std::string> releases(const LinuxPlatform& sim) {
  std::vector<std::string> out;
  for (const std::string& e : sim.Events()) {
    // "close-write" is left out because it is the end of stream after a failure line and gives no
    // resource back. "close-input scutil" does count. Matching by prefix also keeps a release that
    // threw, logged as "close utun -> failed".
    if ((e.starts_with("close") && e != "close-write") ||
        e.starts_with("wait") ||
        e == "run /sbin/ifconfig utun4 down") {
      out.push_back(e);
    }
  }
  return out;
}

// One helper serving one client over a real socket pair; the helper runs on
// its own thread, the test plays the client.
class Session {
 public:
  // Delegates with options built on the spot by the lambda. rootUid is the test's own effective
  // uid, so files the test creates in the sandbox count as root's and the ownership check on the
  // enrolment record passes without real root.
  Session(const testing::SandboxRoot& root, uint32_t peerUid)
      : Session(root, peerUid, [&] {
          LinuxPlatform::Options options;
          options.root = root.path();
          options.rootUid = static_cast<uint32_t>(::geteuid());
          return options;
        }()) {}
  // `peerUid` is the user the helper takes its client to be. Tests that need other simulation
  // settings, such as a DNS delay, pass their own options and must then set root and rootUid
  // themselves.
  Session(const testing::SandboxRoot& root, uint32_t peerUid,
          LinuxPlatform::Options options) {
    sim_ = std::make_unique<LinuxPlatform>(options);
    int fds[2];
    if (!PairAs(peerUid, fds)) ADD_FAILURE() << "socketpair failed";
    client_ = fds[0];
    helperEnd_ = fds[1];
  }
  ~Session() {
    // A test that stopped early must not leave the helper waiting on it.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    // Joining comes after the shutdown, which wakes a helper blocked on the connection, and before
    // the members go: the thread uses sim_, and destroying a std::thread that is still joinable
    // ends the process.
    Stop();
    if (client_ >= 0) ::close(client_);
  }

  // Faults and staged output are set up through this before Start(), so that the helper's first
  // step already meets them. The event log is complete only after Stop() has joined the helper, so
  // whole lists are compared after that.
  LinuxPlatform& sim() { return *sim_; }
  int client() const { return client_; }

  // The adopted connection owns the helper's end from here on, which is why the destructor closes
  // just client_. serve() leaves the connection open, so the thread closes it afterwards.
  void Start() {
    server_ = std::thread([this] {
      std::unique_ptr<Conn> conn = sim_->Adopt(helperEnd_);
      serve(*sim_, *conn);
      conn->Close();
    });
  }
  // Waits for the helper to finish.
  void Stop() {
    // The check lets Stop() be called more than once, as when the destructor follows Hangup(), and
    // on a session that was not started.
    if (server_.joinable()) server_.join();
  }
  void CloseClient() {
    ::close(client_);
    // Marks the descriptor as gone. Without this the destructor would shut down and close the same
    // number again, which by then may belong to another socket.
    client_ = -1;
  }
  // The client hangs up, as it does once it has read the end of the
  // stream, and the helper is awaited.
  void Hangup() {
    // Closing first matters: after a failure line the helper reads on until the client hangs up or
    // a drain bound is reached, so joining first would cost each such test up to kDrainTimeout.
    CloseClient();
    Stop();
  }

 private:
  std::unique_ptr<LinuxPlatform> sim_;
  int client_ = -1;
  int helperEnd_ = -1;
  std::thread server_;
};

// Each test starts from a sandbox where the client is enrolled and owns the console, then spoils
// the one thing it is about. gtest builds a new fixture per test, so changes to the sandbox do not
// carry over; rows within one test do share it.
class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run as root can give files and sockets to another user and plays 501. An unprivileged run
    // can act only as itself, so its own id is used and the tests are skipped when that is below
    // 500.
    uid_ = ::geteuid() == 0 ? 501 : ::geteuid();
    if (uid_ < 500) GTEST_SKIP() << "needs root or a user id of at least 500";
    root_.Write(kEnrolmentPath, std::to_string(uid_) + "\n");
    SetConsoleOwner(uid_);
  }

  // Does nothing without root, where the console file simply keeps belonging to the test's user,
  // which is then uid_. A test that asks for a different owner must therefore skip itself when not
  // root.
  void SetConsoleOwner(uint32_t uid) {
    if (::geteuid() == 0) {
      ASSERT_TRUE(root_.Chown(kConsolePath, uid));
    }
  }
  static bool IsRoot() { return ::geteuid() == 0; }

  // Whether a client of uid_ gets past authorisation as things stand.
  bool authorizedNow() {
    // The lock is taken just after authorisation, so making flock fail gives a quick probe: the
    // "already active" text means the client got past authorisation, while a refusal would bring a
    // different line. No route list or tunnel is needed.
    Session s(root_, uid_);
    s.sim().Fail("flock");
    s.Start();
    std::string said = ReadAll(s.client());
    s.Hangup();
    return said == "ERROR: Halden VPN уже активен\n";
  }

  testing::SandboxRoot root_;
  uint32_t uid_ = 0;
};

TEST_F(ConfigureTest, WholeExchange) {
  Session s(root_, uid_);
  s.Start();
  // The order of the exchange is fixed: the route list, then the descriptor with its 0x01 byte
  // from the helper, then "CORE", and only then the routes, the DNS entry and "READY".
  SendAll(s.client(), kFourRoutes);
  char byte;
  int utun = RecvDescriptor(s.client(), &byte);
  ASSERT_GE(utun, 0);
  EXPECT_EQ(byte, 0x01);
  // The received descriptor is the interface: a packet written to it comes
  // out on the interface's side.
  ASSERT_EQ(::send(utun, "pkt", 3, 0), 3);
  char packet[8];
  ASSERT_EQ(::recv(s.sim().KernelEnd(), packet, sizeof packet, 0), 3);
  SendAll(s.client(), "CORE\n");
  EXPECT_EQ(ReadLine(s.client()), "READY\n");
  // Hanging up after "READY" is the normal end of a session, so the log below closes with the
  // teardown and holds no failure line.
  s.CloseClient();
  s.Stop();
  ::close(utun);

  std::vector<std::string> events;
  // The watch loop looks at the console once per step, so the number of "stat" events depends on
  // timing. They are dropped here to compare the rest exactly, and counted with a lower bound at
  // the end.
  for (const std::string& e : s.sim().Events()) {
    if (!e.starts_with("stat ")) events.push_back(e);
  }
  const std::string lock = root_.Resolve(kLockPath);
  // Order is part of the check. The lock precedes the interface, the descriptor goes out before
  // the first route, and the teardown mirrors the set-up: scutil, the interface down, the utun
  // socket, and last the lock, so that a next client gets in only when the rest is gone.
  EXPECT_THAT(
      events,
      ElementsAre(
          "read-file " + std::string(kEnrolmentPath), "fd", "peercred",
          "open-lock " + std::string(kLockPath), "flock", "socket", "cloexec",
          "nonblock", "ctlid", "connect", "ifname",
          "run /sbin/ifconfig utun4 inet 198.18.0.1 198.18.0.2 netmask "
          "255.255.255.252 mtu 1400 up",
          "run /sbin/ifconfig utun4 inet6 fd3a:94c2::1 prefixlen 128 alias",
          "sendmsg",
          "run /sbin/route -n add -inet -net 0.0.0.0/1 -interface utun4",
          "run /sbin/route -n add -inet -net 128.0.0.0/1 -interface utun4",
          "run /sbin/route -n add -inet6 -net ::/1 -interface utun4",
          "run /sbin/route -n add -inet6 -net 8000::/1 -interface utun4",
          "start /usr/sbin/scutil",
          "write scutil open temporary\\nd.init\\nd.add ServerAddresses * "
          "198.18.0.2\\nd.add SupplementalMatchDomains * \"\"\\nd.add "
          "SearchOrder # 1\\nadd State:/Network/Service/Halden-utun4/DNS "
          "temporary\\n",
          "run /usr/sbin/scutil -w State:/Network/Service/Halden-utun4/DNS -t 1",
          "write READY\\n", "close-input scutil", "wait scutil",
          "run /sbin/ifconfig utun4 down", "close utun", "close lock"));
  // The console is looked at before each route and in the watch loop.
  EXPECT_GE(s.sim().EventsWith("stat /dev/console").size(), 1u + 4u + 1u);
}

TEST_F(ConfigureTest, IPv4OnlyHasNoAlias) {
  Session s(root_, uid_);
  s.Start();
  SendAll(s.client(), "[\"10.0.0.0/8\"]\n");
  ASSERT_TRUE(DropDescriptor(s.client()));
  SendAll(s.client(), "CORE\n");
  ::shutdown(s.client(), SHUT_WR);
  // Only the client's sending side was shut, so "READY" can still arrive. The helper takes the end
  // of its input after "READY" as a normal hang-up and finishes, which lets ReadAll() return.
  EXPECT_EQ(ReadAll(s.client()), "READY\n");
  s.Hangup();
  EXPECT_THAT(s.sim().EventsWith("run /sbin/ifconfig utun4 inet6"), IsEmpty());
  EXPECT_THAT(s.sim().EventsWith("run /sbin/route"),
              ElementsAre("run /sbin/route -n add -inet -net 10.0.0.0/8 "
                          "-interface utun4"));
}

// Each row: faults to inject, what the client sends, what it must read, and
// which resources must have been released, in order.
struct FailureRow {
  const char* name;
  // Matched against the start of an event, so the text must be long enough to single out one step:
  // "run /sbin/ifconfig utun4 inet " needs its final space, or it would also match the inet6
  // alias.
  std::string fault;  // empty: none
  // What the failing command is to have printed. It reaches the client in the message: "route:
  // File exists" for ::/1 is heard as "ERROR: route ::/1: route: File exists".
  std::string faultOutput;
  // Sent exactly as given, so a row can leave out the line feed, overfill the line or send
  // nothing.
  std::string routeLine;
  // False in the rows that fail no later than the sending of the descriptor, where waiting for one
  // would fail the test.
  bool descriptor;      // the client waits for the descriptor first
  std::string afterFd;  // then sends this and shuts its side
  // The whole stream up to its end, which may be "READY" followed by a failure line.
  std::string want;
  std::vector<std::string> released;
};

// These four lists stand for how far the set-up got, each one putting the release of a later step
// in front of the earlier ones. A row picks the list for the last step that succeeded.
const std::vector<std::string> kLock = {"close lock"};
const std::vector<std::string> kUtun = {"close utun", "close lock"};
// Taking the interface down is owed only once ifconfig has brought it up, so the row where that
// very command fails expects kUtun instead.
const std::vector<std::string> kUp = {"run /sbin/ifconfig utun4 down",
                                      "close utun", "close lock"};
// The input is closed before the wait because scutil runs until its input ends; the other way
// round the wait would not return. The DNS entry goes before the interface it points to.
const std::vector<std::string> kDns = {"close-input scutil", "wait scutil",
                                       "run /sbin/ifconfig utun4 down",
                                       "close utun", "close lock"};

// The rows follow the order of the session, from the lock to the watch loop. Where `fault` is
// empty, what the client sends is itself the cause of the failure.
std::vector<FailureRow> failureRows() {
  // The text of a step whose error reaches the client unwrapped. It must match the message that
  // the test hands to Fail().
  const std::string sim = "ERROR: simulated failure\n";
  // Some neighbouring rows differ in a small but telling way. The IPv6 alias reports the command's
  // output and its error, "utun IPv6: ifconfig: no: simulated failure", while a route reports the
  // output alone. After "CORE", a plain hang-up is a success, but one extra byte "x" gives "READY"
  // and then "control connection closed". "CORE" must match exactly, so CR LF is refused.
  return {
      {"lock file", "open-lock", "", kTwoRoutes, false, "", sim, {}},
      {"lock taken", "flock", "", kTwoRoutes, false, "",
       "ERROR: Halden VPN уже активен\n", kLock},
      {"no route line", "", "", "", false, "", "ERROR: EOF\n", kLock},
      {"unterminated route line", "", "", "[\"10.0.0.0/8\"]", false, "",
       "ERROR: EOF\n", kLock},
      {"route line too long", "", "", std::string(kLineBufferSize + 1, ' '),
       false, "", "ERROR: line too long\n", kLock},
      {"empty route list", "", "", "[]\n", false, "",
       "ERROR: invalid route list\n", kLock},
      {"too many routes", "", "", RouteList(kMaxRoutes + 1), false, "",
       "ERROR: invalid route list\n", kLock},
      {"host bits", "", "", "[\"10.0.0.1/8\"]\n", false, "",
       "ERROR: invalid network\n", kLock},
      {"utun socket", "socket", "", kTwoRoutes, false, "", sim, kLock},
      {"non-blocking", "nonblock", "", kTwoRoutes, false, "", sim, kUtun},
      {"control id", "ctlid", "", kTwoRoutes, false, "", sim, kUtun},
      {"connect", "connect", "", kTwoRoutes, false, "", sim, kUtun},
      {"interface name", "ifname", "", kTwoRoutes, false, "", sim, kUtun},
      {"interface set-up", "run /sbin/ifconfig utun4 inet ", "", kTwoRoutes,
       false, "", sim, kUtun},
      {"IPv6 alias", "run /sbin/ifconfig utun4 inet6", "ifconfig: no\n",
       kTwoRoutes, false, "", "ERROR: utun IPv6: ifconfig: no: simulated failure\n",
       kUp},
      {"descriptor", "sendmsg", "", kTwoRoutes, false, "", sim, kUp},
      {"core without line feed", "", "", kTwoRoutes, true, "CORE",
       "ERROR: Vorn DNS did not start\n", kUp},
      {"core with CR LF", "", "", kTwoRoutes, true, "CORE\r\n",
       "ERROR: Vorn DNS did not start\n", kUp},
      {"other line", "", "", kTwoRoutes, true, "READY\n",
       "ERROR: Vorn DNS did not start\n", kUp},
      {"route command", "run /sbin/route -n add -inet6", "route: File exists\n",
       kTwoRoutes, true, "CORE\n", "ERROR: route ::/1: route: File exists\n",
       kUp},
      {"scutil start", "start /usr/sbin/scutil", "", kTwoRoutes, true,
       "CORE\n", sim, kUp},
      {"scutil input", "write scutil", "", kTwoRoutes, true, "CORE\n", sim,
       kDns},
      {"DNS check", "run /usr/sbin/scutil -w", "", kTwoRoutes, true, "CORE\n",
       "ERROR: DNS registration failed\n", kDns},
      {"ready", "write READY", "", kTwoRoutes, true, "CORE\n", sim, kDns},
      {"byte after core", "", "", kTwoRoutes, true, "CORE\nx",
       "READY\nERROR: control connection closed\n", kDns},
      {"close after core", "", "", kTwoRoutes, true, "CORE\n", "READY\n",
       kDns},
  };
}

TEST_F(ConfigureTest, FailuresReleaseWhatWasAcquired) {
  for (const FailureRow& row : failureRows()) {
    SCOPED_TRACE(row.name);
    Session s(root_, uid_);
    if (!row.fault.empty()) {
      s.sim().Fail(row.fault, common::Error::Plain("simulated failure"),
                   row.faultOutput);
    }
    s.Start();
    SendAll(s.client(), row.routeLine);
    if (row.descriptor) {
      ASSERT_TRUE(DropDescriptor(s.client()));
    }
    // The shutdown that follows gives a helper still waiting for a line an end of input. Without
    // it the "no route line" row would sit until kSetupTimeout instead of getting EOF.
    SendAll(s.client(), row.afterFd);
    ::shutdown(s.client(), SHUT_WR);
    EXPECT_EQ(ReadAll(s.client()), row.want);
    s.Hangup();
    // Read after Hangup(), when the helper's thread has been joined and the log can no longer
    // grow.
    EXPECT_THAT(releases(s.sim()), ElementsAreArray(row.released));
    // The client hears of the failure only after the teardown, and then
    // the end of the stream.
    if (row.want.find("ERROR: ") != std::string::npos) {
      const std::vector<std::string>& events = s.sim().Events();
      // Checked first because size() - 2 is unsigned and would wrap round to a huge index on a
      // shorter log.
      ASSERT_GE(events.size(), 2u);
      EXPECT_TRUE(events[events.size() - 2].starts_with("write ERROR: "))
          << events[events.size() - 2];
      EXPECT_EQ(events.back(), "close-write");
    }
  }
}

TEST_F(ConfigureTest, RoutesAddedBeforeAFailureStay) {
  Session s(root_, uid_);
  s.sim().Fail("run /sbin/route -n add -inet6");
  s.Start();
  SendAll(s.client(), kFourRoutes);
  ASSERT_TRUE(DropDescriptor(s.client()));
  SendAll(s.client(), "CORE\n");
  // Nothing follows the prefix because the message carries the command's output, and this fault
  // was given none.
  EXPECT_EQ(ReadAll(s.client()), "ERROR: route ::/1: \n");
  s.Hangup();
  EXPECT_EQ(s.sim().EventsWith("run /sbin/route").size(), 3u);
  EXPECT_THAT(s.sim().EventsWith("run /sbin/route -n delete"), IsEmpty());
}

// route exits 0 when the kernel refuses a route; only its line tells.
TEST_F(ConfigureTest, RouteCountsAsAddedOnlyOnItsSuccessLine) {
  struct Row {
    const char* name;
    std::string output;  // what route prints for 10.0.0.0/8
    // When true, the run itself reports an error although its output reads like a success. A route
    // counts only when both the run and the line are good.
    bool failedRun;
    // For a refusal this is the prefix followed by all that route printed, on one line: the
    // warning and the "add net" line that came on two lines are joined by a space.
    std::string want;
  } rows[] = {
      {"success", "add net 10.0.0.0: gateway utun4\n", false, "READY\n"},
      {"success with the length", "add net 10.0.0.0/8: gateway utun4\n", false,
       "READY\n"},
      {"file exists as route prints it",
       "add net 10.0.0.0: gateway utun4: File exists\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0: gateway utun4: File exists\n"},
      {"another network's line", "add net 10.1.0.0: gateway utun4\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.1.0.0: gateway utun4\n"},
      {"file exists with route's warning",
       "route: writing to routing socket: File exists\n"
       "add net 10.0.0.0: gateway utun4: File exists\n", false,
       "ERROR: route 10.0.0.0/8: route: writing to routing socket: File exists "
       "add net 10.0.0.0: gateway utun4: File exists\n"},
      {"the line twice",
       "add net 10.0.0.0: gateway utun4\nadd net 10.0.0.0: gateway utun4\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0: gateway utun4 add net 10.0.0.0: "
       "gateway utun4\n"},
      {"file exists", "add net 10.0.0.0/8: gateway utun4: File exists\n",
       false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0/8: gateway utun4: File "
       "exists\n"},
      {"unreachable",
       "add net 10.0.0.0/8: gateway utun4: Network is unreachable\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0/8: gateway utun4: Network "
       "is unreachable\n"},
      {"invalid argument",
       "add net 10.0.0.0/8: gateway utun4: Invalid argument\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0/8: gateway utun4: Invalid "
       "argument\n"},
      {"another route's line", "add net 10.0.0.0/16: gateway utun4\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0/16: gateway utun4\n"},
      {"another interface", "add net 10.0.0.0/8: gateway utun3\n", false,
       "ERROR: route 10.0.0.0/8: add net 10.0.0.0/8: gateway utun3\n"},
      {"empty output", "", false, "ERROR: route 10.0.0.0/8: \n"},
      {"failed run with the success line", "add net 10.0.0.0/8: gateway utun4\n",
       true, "ERROR: route 10.0.0.0/8: add net 10.0.0.0/8: gateway utun4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s(root_, uid_);
    const std::string key = "run /sbin/route -n add -inet -net 10.0.0.0/8";
    if (row.failedRun) {
      s.sim().Fail(key, common::Error::Plain("exit status 1"), row.output);
    } else {
      s.sim().StageOutput(key, row.output);
    }
    s.Start();
    // The second prefix is there to show whether the set-up went on: two route runs and one scutil
    // start after a success, one run and no scutil after a refusal.
    SendAll(s.client(), "[\"10.0.0.0/8\",\"192.0.2.0/24\"]\n");
    ASSERT_TRUE(DropDescriptor(s.client()));
    SendAll(s.client(), "CORE\n");
    ::shutdown(s.client(), SHUT_WR);
    EXPECT_EQ(ReadAll(s.client()), row.want);
    s.Hangup();
    // A refused route stops the setup before the next one and the DNS.
    bool ready = row.want == "READY\n";
    EXPECT_EQ(s.sim().EventsWith("run /sbin/route").size(), ready ? 2u : 1u);
    EXPECT_EQ(s.sim().EventsWith("start /usr/sbin/scutil").size(),
              ready ? 1u : 0u);
  }
}

// Checks the comparison by itself, without a session. The whole line has to match, so a trailing
// reason, another length or "add host" is refused. For ::/1 the address form is "::" followed by
// the line's own colon, which gives the odd looking "add net ::: gateway utun4".
TEST(RouteAddedTest, EitherFormOfTheDestinationAndNothingElse) {
  struct Row {
    const char* prefix;
    const char* said;
    bool added;
  } rows[] = {
      {"10.0.0.0/8", "add net 10.0.0.0: gateway utun4", true},
      {"10.0.0.0/8", "add net 10.0.0.0/8: gateway utun4", true},
      {"10.0.0.0/8", "add net 10.0.0.0: gateway utun4: File exists", false},
      {"10.0.0.0/8", "add net 10.0.0.0/16: gateway utun4", false},
      {"10.0.0.0/8", "add host 10.0.0.0: gateway utun4", false},
      {"::/1", "add net ::/1: gateway utun4", true},
      {"::/1", "add net ::: gateway utun4", true},
      {"8000::/1", "add net 8000::/1: gateway utun4: Network is unreachable", false},
      {"8000::/1", "add net ::/1: gateway utun4", false},
  };
  for (const Row& row : rows) {
    // Dereferencing the parse result is valid only because the table holds well-formed prefixes; a
    // row with a malformed one would need a check first.
    EXPECT_EQ(routeAdded(row.said, *common::net::ParsePrefix(row.prefix), "utun4"),
              row.added)
        << row.prefix << " / " << row.said;
  }
}

// The simulated route refuses what this tunnel already added, as the
// kernel does; a list that repeats a prefix still comes up, each prefix
// added once, in the order of its first place.
TEST_F(ConfigureTest, RepeatedPrefixIsAddedOnce) {
  Session s(root_, uid_);
  s.Start();
  SendAll(s.client(),
          "[\"10.0.0.0/8\",\"::/1\",\"10.0.0.0/8\",\"192.0.2.0/24\",\"::/1\"]\n");
  ASSERT_TRUE(DropDescriptor(s.client()));
  SendAll(s.client(), "CORE\n");
  ::shutdown(s.client(), SHUT_WR);
  EXPECT_EQ(ReadAll(s.client()), "READY\n");
  s.Hangup();
  EXPECT_THAT(
      s.sim().EventsWith("run /sbin/route"),
      ElementsAre(
          "run /sbin/route -n add -inet -net 10.0.0.0/8 -interface utun4",
          "run /sbin/route -n add -inet6 -net ::/1 -interface utun4",
          "run /sbin/route -n add -inet -net 192.0.2.0/24 -interface utun4"));

  // route shows an IPv4 destination without its length, an IPv6 one whole.
  LinuxPlatform sim({});
  const std::vector<std::string> add = routeCommand(
      *common::net::ParsePrefix("10.0.0.0/8"), "utun4");
  EXPECT_EQ(sim.Run(add, Output::kCombined).output,
            "add net 10.0.0.0: gateway utun4\n");
  // The repeated command still reports no error, and only its text tells of the refusal. That is
  // why the helper compares route's line and does not rely on the exit status.
  CommandResult again = sim.Run(add, Output::kCombined);
  EXPECT_TRUE(again.err.ok());
  EXPECT_EQ(again.output,
            "route: writing to routing socket: File exists\n"
            "add net 10.0.0.0: gateway utun4: File exists\n");
  EXPECT_EQ(sim.Run(routeCommand(*common::net::ParsePrefix("::/1"), "utun4"),
                    Output::kCombined)
                .output,
            "add net ::/1: gateway utun4\n");
}

// scutil -w looks once; the helper asks again until 5 s have passed since
// it wrote the registration.
TEST_F(ConfigureTest, DnsWaitAsksAgainUntilFiveSeconds) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    std::optional<milliseconds> delay;  // nullopt: the key never appears
    std::string want;
  } rows[] = {
      {"at once", milliseconds(0), "READY\n"},
      {"after 300 ms", milliseconds(300), "READY\n"},
      {"after 4 s", milliseconds(4000), "READY\n"},
      {"never", std::nullopt, "ERROR: DNS registration failed\n"},
  };
  // The interface name is part of the key, and "-t 1" is kDnsLookStep in seconds. Each look has to
  // be this same command.
  const std::string look =
      "run /usr/sbin/scutil -w State:/Network/Service/Halden-utun4/DNS -t 1";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LinuxPlatform::Options options;
    options.root = root_.path();
    options.rootUid = static_cast<uint32_t>(::geteuid());
    // Passed on as it is, so nullopt makes the simulated store hold the key back for good, while
    // zero shows it as soon as scutil has read the script.
    options.dnsDelay = row.delay;
    Session s(root_, uid_, options);
    s.Start();
    SendAll(s.client(), "[\"10.0.0.0/8\"]\n");
    ASSERT_TRUE(DropDescriptor(s.client()));
    SendAll(s.client(), "CORE\n");
    ::shutdown(s.client(), SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadAll(s.client()), row.want);
    const auto took = std::chrono::steady_clock::now() - start;
    s.Hangup();
    std::vector<std::string> looks = s.sim().EventsWith("run /usr/sbin/scutil");
    ASSERT_FALSE(looks.empty());
    for (const std::string& e : looks) EXPECT_EQ(e, look);
    // A look that misses lasts its full second, so the looks begin at about 0, 1, 2, 3 and 4 s and
    // the fifth ends at 5 s, when the helper gives up.
    if (!row.delay) {
      // A look a second for the whole wait, and no failure before it.
      EXPECT_EQ(looks.size(), 5u);
      EXPECT_GE(took, std::chrono::seconds(5));
    } else if (*row.delay > milliseconds(0)) {
      // A key that comes after 300 ms is missed by the first look and needs another, so a helper
      // that asked once would fail here.
      EXPECT_GE(looks.size(), 2u);
    } else {
      EXPECT_EQ(looks.size(), 1u);
    }
  }
}

// What the simulated store holds follows the registering scutil: keys it
// read exist, after the delay, until its input closes.
TEST(SimulatedStoreTest, KeyLivesWithTheRegisteringScutil) {
  LinuxPlatform sim({});
  const std::string key = dnsKey("utun4");
  // A time-out of 0 makes a miss return at once, so the three looks that are meant to fail do not
  // slow the test.
  const std::vector<std::string> look = {kScutil, "-w", key, "-t", "0"};
  EXPECT_FALSE(sim.Run(look, Output::kDiscard).err.ok());
  auto scutil = sim.Start({kScutil});
  ASSERT_TRUE(scutil.has_value());
  ASSERT_TRUE((*scutil)->Write(dnsScript(key)).has_value());
  EXPECT_TRUE(sim.Run(look, Output::kDiscard).err.ok());
  // The key of another interface is not found, so the store really matches on the key and does not
  // just notice that some scutil is running.
  EXPECT_FALSE(sim.Run({kScutil, "-w", dnsKey("utun5"), "-t", "0"},
                       Output::kDiscard)
                   .err.ok());
  (*scutil)->CloseInput();
  // Closing the input withdraws the entry. This is why the helper keeps its scutil running for as
  // long as the tunnel is up and closes it first in the teardown.
  EXPECT_FALSE(sim.Run(look, Output::kDiscard).err.ok());
}

TEST_F(ConfigureTest, LongestRouteLineAndLargestList) {
  std::string line = RouteList(kMaxRoutes);
  // Takes the line feed off, pads with spaces and puts it back, so that the line, line feed
  // included, is exactly kLineBufferSize bytes. The spaces after the list are accepted by the
  // parser. The rejected case, one byte more than the buffer, is in failureRows().
  line.pop_back();
  line.resize(kLineBufferSize - 1, ' ');
  line.push_back('\n');
  ASSERT_EQ(line.size(), kLineBufferSize);
  Session s(root_, uid_);
  s.Start();
  SendAll(s.client(), line);
  ASSERT_TRUE(DropDescriptor(s.client()));
  SendAll(s.client(), "CORE\n");
  ::shutdown(s.client(), SHUT_WR);
  EXPECT_EQ(ReadAll(s.client()), "READY\n");
  s.Hangup();
  // The full count shows that the list holds no repeated prefix, since a repeat would be added
  // once.
  EXPECT_EQ(s.sim().EventsWith("run /sbin/route").size(), kMaxRoutes);
}

// The console is looked at before each route and while the tunnel is
// watched: a new owner, or a console that can no longer be looked at, ends
// the session with the teardown of what was up by then.
TEST_F(ConfigureTest, ConsoleChanges) {
  // The path in the message is the one inside the sandbox, because the simulation names the file
  // it really looked at.
  const std::string vanished = "ERROR: cannot verify Mac console owner: stat " +
                               root_.Resolve(kConsolePath) +
                               ": no such file or directory\n";
  const std::string changed = "ERROR: Mac console owner changed (uid 502)\n";
  const struct {
    const char* name;
    bool watching;  // the change comes after READY, else before the routes
    bool vanishes;  // the console goes, else passes to uid 502
    // The references are bound to the two strings above and to the lists at namespace scope, which
    // outlive the table. A temporary must not be put here.
    const std::string& says;
    const std::vector<std::string>& released;
  } rows[] = {
      {"owner changes before a route", false, false, changed, kUp},
      {"owner changes while watching", true, false, changed, kDns},
      {"console vanishes before a route", false, true, vanished, kUp},
      {"console vanishes while watching", true, true, vanished, kDns},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.vanishes && !IsRoot()) continue;  // chown needs root
    // An earlier row may have removed the console or given it to uid 502. A file made anew belongs
    // to the test's user, so the owner is set again after writing it.
    root_.Write(kConsolePath, "");
    SetConsoleOwner(uid_);
    Session s(root_, uid_);
    s.Start();
    SendAll(s.client(), kTwoRoutes);
    ASSERT_TRUE(DropDescriptor(s.client()));
    auto change = [&] {
      if (row.vanishes) {
        std::filesystem::remove(root_.Resolve(kConsolePath));
      } else {
        SetConsoleOwner(502);
      }
    };
    // The helper is waiting for "CORE" at this point, so a change made before sending it is
    // certain to be in place when the console is looked at for the first route.
    if (!row.watching) change();
    SendAll(s.client(), "CORE\n");
    if (row.watching) {
      // Reading "READY" first puts the change into the watch loop. The client keeps its side open,
      // so the session can end only through the console check, which comes round every kWatchStep.
      ASSERT_EQ(ReadLine(s.client()), "READY\n");
      change();
    }
    EXPECT_EQ(ReadAll(s.client()), row.says);
    s.Hangup();
    if (!row.watching) {
      // The interface was already up, but not one route may be added for a console that has
      // changed hands.
      EXPECT_THAT(s.sim().EventsWith("run /sbin/route"), IsEmpty());
    }
    EXPECT_THAT(releases(s.sim()), ElementsAreArray(row.released));
  }
}

TEST_F(ConfigureTest, SecondClientIsRefusedWhileATunnelIsUp) {
  Session first(root_, uid_);
  Session second(root_, uid_);  // both pairs before any helper thread runs
  first.Start();
  SendAll(first.client(), kTwoRoutes);
  char byte;
  int utun = RecvDescriptor(first.client(), &byte);
  ASSERT_GE(utun, 0);
  SendAll(first.client(), "CORE\n");
  ASSERT_EQ(ReadLine(first.client()), "READY\n");
  // Remembered to show later that the second client caused no further command in the first
  // session.
  size_t eventsBefore = first.sim().EventsWith("run").size();

  // No fault is injected here: both simulations use the same sandbox, so the second helper meets
  // the lock that the first one really holds.
  second.Start();
  SendAll(second.client(), kTwoRoutes);
  EXPECT_EQ(ReadAll(second.client()), "ERROR: Halden VPN уже активен\n");
  second.Hangup();
  // The lock is taken before the utun socket is opened, so a refused client creates no interface.
  EXPECT_THAT(second.sim().EventsWith("socket"), IsEmpty());

  // The first tunnel is untouched and still carries traffic.
  EXPECT_EQ(first.sim().EventsWith("run").size(), eventsBefore);
  ASSERT_EQ(::send(utun, "pkt", 3, 0), 3);
  char packet[8];
  EXPECT_EQ(::recv(first.sim().KernelEnd(), packet, sizeof packet, 0), 3);
  ::close(utun);
  first.CloseClient();
  first.Stop();
  EXPECT_THAT(releases(first.sim()), ElementsAreArray(kDns));
}

TEST_F(ConfigureTest, Authorisation) {
  struct Row {
    const char* name;
    std::string record;  // empty: no record file
    uint32_t consoleOwner;
    std::string fault;
    std::string want;
  };
  // One text for several refusals: the wrong user, a malformed record, another console owner and a
  // failed credential query. The client cannot tell from it which check stopped it.
  const std::string none = "ERROR: unauthorized VPN client\n";
  std::string uid = std::to_string(uid_);
  // In the malformed record the uid is followed by "x": for uid 501 the text "501x" must be
  // refused and not read as 501.
  std::vector<Row> rows = {
      {"no record", "", uid_, "",
       "ERROR: open " + root_.Resolve(kEnrolmentPath) +
           ": no such file or directory\n"},
      {"record of another user", std::to_string(uid_ + 1), uid_, "", none},
      {"malformed record", uid + "x", uid_, "", none},
      {"console of another user", uid, uid_ + 1, "", none},
      {"console unreadable", uid, uid_, "stat", "ERROR: simulated failure\n"},
      {"raw descriptor", uid, uid_, "fd", "ERROR: simulated failure\n"},
      {"credential query", uid, uid_, "peercred", none},
  };
  // A record of 1 GiB, its uid first: refused without being read.
  const std::string huge = "huge";
  rows.push_back({"record of 1 GiB", huge, uid_, "", none});
  // Pads the uid with spaces to one byte over the limit: for "501" that is kMaxRecordBytes - 2
  // spaces, in total kMaxRecordBytes + 1. The number itself is right, so only the length can be
  // the reason for the refusal.
  rows.push_back({"record one byte too long",
                  uid + std::string(kMaxRecordBytes + 1 - uid.size(), ' '),
                  uid_, "", none});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.consoleOwner != uid_ && ::geteuid() != 0) continue;
    // Each row starts without a record, which is what the first row needs and which also gets rid
    // of the 1 GiB file before the next one.
    std::filesystem::remove(root_.Resolve(kEnrolmentPath));
    if (row.record == huge) {
      root_.Write(kEnrolmentPath, uid);
      // Growing the file fills it with zero bytes after the uid, so the test need not write a
      // gibibyte itself.
      std::filesystem::resize_file(root_.Resolve(kEnrolmentPath), 1ull << 30);
    } else if (!row.record.empty()) {
      root_.Write(kEnrolmentPath, row.record);
    }
    SetConsoleOwner(row.consoleOwner);
    Session s(root_, uid_);
    if (!row.fault.empty()) s.sim().Fail(row.fault);
    s.Start();
    EXPECT_EQ(ReadAll(s.client()), row.want);
    s.Hangup();
    // An unauthorised client must not get as far as the lock, or it could keep the enrolled user
    // out.
    EXPECT_THAT(s.sim().EventsWith("open-lock"), IsEmpty());
    SetConsoleOwner(uid_);
  }
}

// A client that sends its routes right away and then waits for an answer
// hears the refusal and then the orderly end of the stream, not a reset:
// the helper read what it had been sent before hanging up.
TEST_F(ConfigureTest, RefusedClientHearsWhyThenTheEnd) {
  struct Row {
    const char* name;
    std::string fault;
    std::string record;  // empty: the enrolled user
    std::string routeLine;
    std::string want;
  };
  // The last row sends 4096 bytes more than the buffer holds, so input is still unread when the
  // line is refused; closing then without reading it would reset the connection.
  const std::vector<Row> rows = {
      {"lock taken", "flock", "", kTwoRoutes,
       "ERROR: Halden VPN уже активен\n"},
      {"not enrolled", "", std::to_string(uid_ + 1), kTwoRoutes,
       "ERROR: unauthorized VPN client\n"},
      {"route line too long", "", "",
       std::string(kLineBufferSize + 4096, ' '), "ERROR: line too long\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    root_.Write(kEnrolmentPath,
                row.record.empty() ? std::to_string(uid_) : row.record);
    Session s(root_, uid_);
    if (!row.fault.empty()) s.sim().Fail(row.fault);
    s.Start();
    SendAll(s.client(), row.routeLine);
    EXPECT_EQ(ReadLine(s.client()), row.want);
    // Waits for the end of the stream to arrive, so that a helper that failed to send it shows up
    // as a failed check and does not leave recv() blocked.
    ASSERT_TRUE(testing::Readable(s.client()));
    char c;
    // Cleared so that the message shows the error of this recv(). A result of 0 is the orderly
    // end; a reset would give -1.
    errno = 0;
    EXPECT_EQ(::recv(s.client(), &c, 1, 0), 0) << std::strerror(errno);
    s.CloseClient();
    s.Stop();
    EXPECT_THAT(s.sim().Events(),
                ::testing::Contains(::testing::StartsWith("close-write")));
  }
}

// A client that neither hangs up nor stops sending holds the helper only
// for a bounded time and number of bytes.
TEST_F(ConfigureTest, DrainAfterARefusalIsBounded) {
  {
    Session s(root_, uid_);
    s.sim().Fail("flock");
    s.Start();
    SendAll(s.client(), kTwoRoutes);
    EXPECT_EQ(ReadLine(s.client()), "ERROR: Halden VPN уже активен\n");
    // The client sends nothing more and does not hang up, so the helper can only come back through
    // kDrainTimeout.
    s.Stop();  // the client still holds its end
  }
  {
    Session s(root_, uid_);
    s.sim().Fail("flock");
    // The thread holds a copy of the descriptor number, so the session must stay alive until it is
    // joined. MSG_NOSIGNAL turns a write after the helper has closed into an error return, where
    // SIGPIPE would end the test process.
    std::thread flood([fd = s.client()] {
      std::string chunk(4096, 'x');
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    s.Start();
    // Returns once a drain bound is reached; kDrainLimit is 64 of these 4096-byte chunks. The
    // shutdown afterwards makes a send() that is still blocked fail, so that the join cannot hang.
    s.Stop();
    ::shutdown(s.client(), SHUT_RDWR);
    flood.join();
  }
}

// What a library throws ends like a failure: every clean-up action runs,
// even after one of them threw, and the client hears a line if it can.
TEST_F(ConfigureTest, ExceptionsEndAsFailures) {
  struct Row {
    const char* name;
    std::string fail;
    std::string raise;
    std::string want;
    std::vector<std::string> released;
  };
  // In the second row connect fails and then closing the utun socket throws: the lock is still
  // released, and the client hears the first error, not the exception. In the third the failure
  // line itself throws, so the client reads just the end of the stream.
  const std::vector<Row> rows = {
      {"from a step", "", "connect", "ERROR: internal error\n", kUtun},
      {"from a clean-up action", "connect", "close utun",
       "ERROR: simulated failure\n", {"close utun -> failed", "close lock"}},
      {"from the failure line", "connect", "write ERROR", "", kUtun},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s(root_, uid_);
    if (!row.fail.empty()) s.sim().Fail(row.fail);
    s.sim().Throw(row.raise);
    s.Start();
    SendAll(s.client(), kTwoRoutes);
    // Getting here also shows that serve() let no exception out: one that left the thread's
    // function would end the whole process through std::terminate.
    EXPECT_EQ(ReadAll(s.client()), row.want);
    s.Hangup();
    EXPECT_THAT(releases(s.sim()), ElementsAreArray(row.released));
  }
}

// The enrolment record is believed only when nobody but root could have
// written it.
TEST_F(ConfigureTest, EnrolmentRecordMustBeProtected) {
  const std::string record = root_.Resolve(kEnrolmentPath);
  const std::string dir = root_.Resolve(testing::SandboxRoot::EnrolmentDir());
  const std::string other = std::to_string(uid_ + 1);
  struct Row {
    const char* name;
    bool needsRoot;
    // Runs against the valid record written for its row. The captures are references to the test's
    // locals, so the table must not outlive the test.
    std::function<void()> spoil;
    std::string want;
  };
  // The modes are judged by their write bits for group and others, 0022: 0620 leaves 0020, 0602
  // leaves 0002 and 0777 leaves both. The directory is checked as well, since whoever can write to
  // it can replace the record.
  const std::vector<Row> rows = {
      {"record owned by the user", true,
       [&] { ASSERT_TRUE(root_.Chown(kEnrolmentPath, uid_)); },
       record + ": owned by uid " + std::to_string(uid_) + ", not by root"},
      {"group-writable record", false,
       [&] { ::chmod(record.c_str(), 0620); },
       record + ": writable by group or others (mode 0620)"},
      {"world-writable record", false,
       [&] { ::chmod(record.c_str(), 0602); },
       record + ": writable by group or others (mode 0602)"},
      {"directory owned by the user", true,
       [&] { ::chown(dir.c_str(), uid_, static_cast<gid_t>(-1)); },
       dir + ": directory owned by uid " + std::to_string(uid_) +
           ", not by root"},
      {"directory writable by others", false,
       [&] { ::chmod(dir.c_str(), 0777); },
       dir + ": directory writable by group or others (mode 0777)"},
      {"symbolic link", false,
       [&] {
         // The link leads to a record that would be accepted by itself, so it is the link that is
         // refused. The old record is removed first because a link cannot be made over an existing
         // file.
         root_.Write("/enrolled", std::to_string(uid_));
         std::filesystem::remove(record);
         std::filesystem::create_symlink(root_.Resolve("/enrolled"), record);
       },
       record + ": a symbolic link"},
      {"FIFO", false,
       [&] {
         // Opening a FIFO for reading normally blocks until there is a writer, and here there is
         // none, so the test also shows that the helper does not hang. Mode 0600 keeps the
         // permission check from being the cause.
         std::filesystem::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       record + ": not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !IsRoot()) continue;
    // Removing the path takes away the link or FIFO itself, and writing a new file also resets the
    // owner and mode that an earlier row changed.
    std::filesystem::remove(record);
    root_.Write(kEnrolmentPath, std::to_string(uid_));
    row.spoil();
    Session s(root_, uid_);
    s.Start();
    EXPECT_EQ(ReadAll(s.client()), "ERROR: " + row.want + "\n");
    s.Hangup();
    EXPECT_THAT(s.sim().EventsWith("open-lock"), IsEmpty());
    ::chmod(dir.c_str(), 0755);
    ::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
  // Put right, the same record is believed again.
  std::filesystem::remove(record);
  root_.Write(kEnrolmentPath, std::to_string(uid_));
  // Guards against a sandbox left broken by the rows above, in which the refusals would prove
  // nothing.
  EXPECT_TRUE(authorizedNow());
}

TEST_F(ConfigureTest, RootPeerIsRefusedEvenIfEnrolled) {
  if (!IsRoot()) GTEST_SKIP() << "changing the console owner needs root";
  // Record, console and peer all say uid 0 and so agree with one another; what remains as the
  // reason for the refusal is the uid itself.
  root_.Write(kEnrolmentPath, "0\n");
  SetConsoleOwner(0);
  Session s(root_, 0);
  s.Start();
  EXPECT_EQ(ReadAll(s.client()), "ERROR: unauthorized VPN client\n");
  s.Hangup();
}

TEST(ErrorLineTest, StaysOnOneLine) {
  // The line feed between "a" and "b" becomes a space, while the CR LF at the end leaves nothing
  // behind, so the line has no trailing blanks before its own line feed.
  EXPECT_EQ(errorLine(common::Error::Plain("route 10.0.0.0/8: a\nb\r\n")),
            "ERROR: route 10.0.0.0/8: a b\n");
  EXPECT_EQ(errorLine(common::Error::Plain("EOF")), "ERROR: EOF\n");
}

}  // namespace
}  // namespace burrowd
