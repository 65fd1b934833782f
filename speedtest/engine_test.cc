/*
 * Tests the configuration check, the JSON of events and the number format from tables, then whole
 * runs against a Testbed whose backends act as their Behavior says. runOn() aims a run at the
 * testbed's proxy with the testbed's roots. A Recorder serves as the emitter, and its stages()
 * condenses the events to a sequence that the tests compare with the expected path through the
 * engine.
 */
#include "speedtest/engine.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "speedtest/measure.h"
#include "speedtest/testing/testbed.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using testing::Behavior;
using testing::kFra;
using testing::kLon;
using testing::kNyc;
using testing::Testbed;

TEST(Config, Valid) {
  struct Case {
    std::string socks;
    std::vector<std::string> hosts;
    bool want;
  };
  // The rejected addresses include spellings that a lenient parser would take as valid, such as a
  // leading zero or plus sign in the port, brackets, or a hexadecimal first octet. The host rows
  // cover an empty list, a repeat, more than three names, a difference in case and unknown names.
  const Case cases[] = {
      {"127.0.0.1:1080", {kFra}, true},
      {"127.0.0.1:65535", {kFra, kLon, kNyc}, true},
      {"127.0.0.1:1", {kNyc, kFra}, true},
      {"localhost:1080", {kFra}, false},
      {"127.0.0.1:01080", {kFra}, false},
      {"127.0.0.1:+1080", {kFra}, false},
      {"127.0.0.1:0", {kFra}, false},
      {"127.0.0.1:65536", {kFra}, false},
      {"127.0.0.1:", {kFra}, false},
      {"127.0.0.1", {kFra}, false},
      {"[127.0.0.1]:1080", {kFra}, false},
      {"127.0.0.2:1080", {kFra}, false},
      {"0x7f.0.0.1:1080", {kFra}, false},
      {" 127.0.0.1:1080", {kFra}, false},
      {"", {kFra}, false},
      {"127.0.0.1:1080", {}, false},
      {"127.0.0.1:1080", {kFra, kFra}, false},
      {"127.0.0.1:1080", {kFra, kLon, kNyc, kFra}, false},
      {"127.0.0.1:1080", {"FRA.speedtest.clouvider.net"}, false},
      {"127.0.0.1:1080", {"example.com"}, false},
      {"127.0.0.1:1080", {""}, false},
  };
  for (const auto& c : cases) {
    Config cfg{c.socks, c.hosts};
    EXPECT_EQ(cfg.valid(), c.want) << c.socks << " " << c.hosts.size();
  }
}

TEST(Event, JSON) {
  const std::pair<Event, std::string> cases[] = {
      {{.Stage = "select"}, R"({"stage":"select"})"},
      {{.Stage = "error"}, R"({"stage":"error"})"},
      {{.Stage = "ping", .Host = "h"}, R"({"stage":"ping","host":"h","ms":0})"},
      {{.Stage = "ping", .Host = "h", .MS = 23.75},
       R"({"stage":"ping","host":"h","ms":23.75})"},
      {{.Stage = "download", .Host = "h", .Mbps = 0.0},
       R"({"stage":"download","host":"h","mbps":0})"},
      {{.Stage = "upload", .Host = "h", .Mbps = 41.02},
       R"({"stage":"upload","host":"h","mbps":41.02})"},
      {{.Stage = "done", .Host = "h", .Down = 187.3, .Up = 41.02},
       R"({"stage":"done","host":"h","down":187.3,"up":41.02,"ms":0})"},
      {{.Stage = "x", .Down = 1, .MS = 2}, R"({"stage":"x","down":1,"ms":2})"},
      {{.Stage = "a\"<\n\xff"}, R"({"stage":"a\"\u003c\n\ufffd"})"},
  };
  for (const auto& [ev, want] : cases) {
    auto got = ev.MarshalJSON();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want + "\n");
  }
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_FALSE((Event{.Stage = "upload", .Mbps = std::nan("")}.MarshalJSON()));
}

TEST(Event, NumbersInShortestECMAScriptForm) {
  // The pairs sit on both sides of the switch to exponent form: 1e-6 and 1e20 are written out,
  // 1e-7 and 1e21 are not.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},         {1, "1"},           {-2.5, "-2.5"},
      {0.1, "0.1"},     {1e-6, "0.000001"}, {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},   {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},  {1.25e22, "1.25e+22"}, {0.30000000000000004, "0.30000000000000004"},
      {1e20, "100000000000000000000"}, {5e-324, "5e-324"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatNumber(v), want) << v;
}

// Records the events of a run, optionally failing the emit of one stage.
// With VORN_EVENT_LOG set, each event's JSON line is appended to that file
// as well: the check of the event schema reads what these runs emit.
struct Recorder {
  std::vector<Event> events;
  std::string failAt;
  common::Error failure = common::Error::Plain("write: broken pipe");
  EmitFunc emit() {
    // The returned function points to this Recorder, which must therefore outlive the run.
    return [this](const Event& ev) -> common::Error {
      // Recorded before the failure is decided, so an event whose emit fails is still in the list.
      events.push_back(ev);
      if (const char* log = std::getenv("VORN_EVENT_LOG")) {
        common::Result<std::string> line = ev.MarshalJSON();
        EXPECT_TRUE(line.has_value()) << ev.Stage;
        if (line) std::ofstream(log, std::ios::app | std::ios::binary) << *line;
      }
      return ev.Stage == failAt ? failure : common::Error();
    };
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string s = e.Stage + (e.Host.empty() ? "" : " " + e.Host.substr(0, 3));
      // Repeated progress events of one phase collapse into one entry, so the result does not
      // depend on how many were sent. Hosts are cut to three letters, as in "download fra".
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
};

common::Error runOn(Testbed& tb, Recorder& rec, std::vector<std::string> hosts,
                    limits lim = testing::testLimits()) {
  Config cfg{tb.proxy().address(), std::move(hosts)};
  return run(Context::Background(), cfg, rec.emit(), tb.roots(), lim);
}

TEST(Run, InvalidConfigurationEmitsOnlyTheErrorEvent) {
  Testbed tb({{kFra, Behavior{}}});
  Recorder rec;
  // The proxy address is valid and only the repeated host is wrong. Zero connections then show
  // that the check comes before any network use.
  Config cfg{"127.0.0.1:" + std::to_string(tb.proxy().port()), {kFra, kFra}};
  EXPECT_EQ(run(Context::Background(), cfg, rec.emit(), tb.roots(),
                testing::testLimits()),
            errInvalidConfig());
  EXPECT_EQ(rec.stages(), std::vector<std::string>{"error"});
  EXPECT_EQ(tb.proxy().connections(), 0);
}

TEST(Run, MeasuresTheBackendThroughTheProxyWithinTheBudget) {
  Testbed tb({{kFra, Behavior{}}});
  Recorder rec;
  limits lim = testing::testLimits();
  // 20 MiB, or 20971520 bytes, counted over both directions together.
  lim.wire = 20 << 20;
  ASSERT_TRUE(runOn(tb, rec, {kFra}, lim).ok());
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"select", "ping fra",
                                                    "download fra", "upload fra",
                                                    "done fra"}));
  const Event& done = rec.events.back();
  EXPECT_GT(done.Down, 0);
  EXPECT_GT(done.Up, 0);
  EXPECT_FALSE(done.Mbps);
  // events[1] is the ping event; the final event repeats its latency and does not measure again.
  EXPECT_EQ(done.MS, rec.events[1].MS);
  EXPECT_TRUE(tb.onlyProxyConnected());
  EXPECT_LE(tb.proxy().fromClients() + tb.proxy().toClients(),
            lim.wire + 64 * 1024)  // the proxy may send what we never read
      << "wire budget overrun";
  EXPECT_LE(tb.proxy().fromClients(), lim.wire);
}

TEST(Run, FailingProbeLeavesNoBackend) {
  Behavior b;
  // The probe's request fails, so no ping event is emitted and the only backend is used up.
  b.status = 500;
  Testbed tb({{kFra, b}});
  Recorder rec;
  EXPECT_EQ(runOn(tb, rec, {kFra}), errBackend());
  EXPECT_EQ(rec.stages(), (std::vector<std::string>{"select", "error"}));
}

TEST(Run, FallsThroughInProbeCompletionOrder) {
  Behavior html;
  html.contentType = "text/html";
  Behavior slow;
  // The delay makes lon finish its probe first although fra is listed first. The HTML content type
  // then fails lon's download, so lon has no upload entry and the run goes on to fra.
  slow.emptyDelay = 100ms;
  Testbed tb({{kFra, slow}, {kLon, html}});
  Recorder rec;
  ASSERT_TRUE(runOn(tb, rec, {kFra, kLon}).ok());
  EXPECT_EQ(rec.stages(),
            (std::vector<std::string>{"select", "ping lon", "download lon",
                                      "ping fra", "download fra", "upload fra",
                                      "done fra"}));
}

TEST(Run, UploadOfNothingIsNoResult) {
  Behavior b;
  b.stallUpload = true;
  Testbed tb({{kFra, b}});
  Recorder rec;
  limits lim = testing::testLimits();
  // A short phase ends the stalled upload soon. The upload figure stays 0, so the backend is
  // dropped and the answer is errBackend(), not a deadline error.
  lim.phase = 300ms;
  EXPECT_EQ(runOn(tb, rec, {kFra}, lim), errBackend());
  EXPECT_EQ(rec.stages(),
            (std::vector<std::string>{"select", "ping fra", "download fra",
                                      "upload fra", "error"}));
}

TEST(Run, SilentBackendsTimeOutPerProbeAndRunDeadlineEndsTheWait) {
  Behavior stall;
  stall.stallAll = true;
  const struct {
    const char* name;
    std::vector<std::string> hosts;
    // Points to the limit that the row shortens to 300 ms. A short probe limit fails each probe
    // until no backend is left, while a short overall limit ends the run context during the wait
    // and gives its deadline error.
    Clock::duration limits::*bound;
    common::Error want;
  } rows[] = {
      {"every probe times out", {kFra, kNyc}, &limits::probe, errBackend()},
      {"the run's deadline ends the wait", {kFra}, &limits::overall,
       common::ErrDeadlineExceeded()},
  };
  for (const auto& row : rows) {
    std::map<std::string, Behavior> backends;
    for (const std::string& h : row.hosts) backends[h] = stall;
    Testbed tb(backends);
    Recorder rec;
    limits lim = testing::testLimits();
    lim.*row.bound = 300ms;
    EXPECT_EQ(runOn(tb, rec, row.hosts, lim), row.want) << row.name;
    EXPECT_EQ(rec.stages(), (std::vector<std::string>{"select", "error"}))
        << row.name;
  }
}

TEST(Run, FailedEmitStopsTheRun) {
  // Each stage fails in its own run, which covers each place where the engine emits something
  // other than the error event.
  for (std::string stage : {"select", "ping", "download", "upload", "done"}) {
    Testbed tb({{kFra, Behavior{}}});
    Recorder rec;
    rec.failAt = stage;
    EXPECT_EQ(runOn(tb, rec, {kFra}), rec.failure) << stage;
    // Needed before the next line, which indexes the event before the last one.
    ASSERT_GE(rec.events.size(), 2u);
    // Nothing but the error event may follow the failed one, and the run returns the emitter's own
    // error.
    EXPECT_EQ(rec.events[rec.events.size() - 2].Stage, stage);
    EXPECT_EQ(rec.events.back().Stage, "error");
  }
}

}  // namespace
}  // namespace speedtest
