/*
 * Checks the media type parser and the phase arithmetic with plain tables, and the exchanges and
 * measure against a testbed whose backend answers as a Behavior tells it. Env bundles what such a
 * case needs: the testbed, a run context of 10 s, a wire budget and a client that goes through the
 * testbed's proxy. A fresh Env keeps connections and spent budget from carrying over.
 */
#include "speedtest/measure.h"

#include <gtest/gtest.h>

#include "speedtest/testing/testbed.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using testing::Behavior;
using testing::kFra;
using testing::Testbed;

TEST(MediaType, Table) {
  const std::pair<std::string, std::string> ok[] = {
      {"application/octet-stream", "application/octet-stream"},
      {"Application/Octet-Stream; charset=binary", "application/octet-stream"},
      {" text/html ;charset=\"utf-8\"; q=1;", "text/html"},
  };
  for (const auto& [in, want] : ok) {
    auto got = parseMediaType(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  // "application/octet stream" fails because an s follows the skipped space where only a semicolon
  // may stand, and "a=1; A=2" because names are compared in lower case.
  for (std::string bad : {"", "application", "application/", "/octet-stream",
                          "application/octet-stream; charset",
                          "application/octet-stream; a=1; A=2",
                          "application/octet stream", "a/b; c=\"open"}) {
    EXPECT_FALSE(parseMediaType(bad)) << bad;
  }
}

TEST(Phase, DurationAndAllowance) {
  const auto now = Clock::now();
  struct Case {
    std::optional<Clock::duration> left;
    int divisor;
    Clock::duration want;
  };
  // With a phase of 5 s, (9000 - 100) / 2 gives 4450 ms, while a divisor of 1 gives 8900 ms and is
  // capped. A negative result is passed on, not raised to zero.
  const Case durations[] = {
      {9s, 2, 4450ms}, {2s, 2, 950ms}, {9s, 1, 5s},       {100ms, 2, 0ms},
      {50ms, 1, -50ms}, {std::nullopt, 2, 5s},
  };
  for (const auto& c : durations) {
    std::optional<Clock::time_point> deadline;
    if (c.left) deadline = now + *c.left;
    EXPECT_EQ(phaseDuration(deadline, now, 5s, c.divisor), c.want);
  }
  const int64_t MiB = 1048576;
  struct Allow {
    int64_t remaining;
    bool download;
    int64_t want;
  };
  // 100 MiB less 1/32 is 96.875 MiB; even the download's half, 48.4 MiB, exceeds the cap of 48.
  // The 40 MiB upload stays at 38.75 MiB, since only downloads are cut to whole chunks.
  const Allow allowances[] = {
      {2164802, true, MiB},      {2164801, true, 0},
      {100 * MiB, true, 48 * MiB}, {100 * MiB, false, 48 * MiB},
      {1, false, 1},             {0, false, 0},
      {40 * MiB, false, 40 * MiB - 40 * MiB / 32},
  };
  for (const auto& a : allowances) {
    EXPECT_EQ(phaseAllowance(a.remaining, 48 * MiB, a.download), a.want)
        << a.remaining << " " << a.download;
  }
}

struct Env {
  explicit Env(Behavior b, int64_t wireBytes = 100 << 20)
      : tb({{kFra, std::move(b)}}), wire(wireBytes) {
    client = newClient(run, tb.proxy().address(), tb.roots(), &wire, 2s);
  }
  ~Env() {
    client->CloseIdleConnections();
    run->Cancel();
  }
  Testbed tb;
  ContextPtr run = Context::WithTimeout(Context::Background(), 10s);
  // Declared before client, which is given a pointer to it, so that it is destroyed after the
  // client.
  budget wire;
  std::unique_ptr<Client> client;
};

TEST(Download, AcceptsOnlyTheExactAnswer) {
  const int64_t MiB = 1048576;
  struct Case {
    std::string name;
    Behavior b;
    bool ok;
  };
  auto with = [](auto f) {
    Behavior b;
    f(b);
    return b;
  };
  const Case cases[] = {
      {"plain", Behavior{}, true},
      {"mixed-case type with charset", with([](Behavior& b) {
         b.contentType = "Application/Octet-Stream; charset=binary";
       }), true},
      {"chunked exact", with([&](Behavior& b) {
         b.declaredLength = Behavior::kChunked;
       }), true},
      {"until close exact", with([&](Behavior& b) {
         b.declaredLength = Behavior::kUntilClose;
       }), true},
      {"declared one short", with([&](Behavior& b) {
         // Declared and actual length agree, so the refusal is due to the size alone.
         b.declaredLength = b.bodyLength = MiB - 1;
       }), false},
      {"declared one over", with([&](Behavior& b) {
         b.declaredLength = b.bodyLength = MiB + 1;
       }), false},
      {"chunked one over", with([&](Behavior& b) {
         // Only the byte count can refuse this one, because a chunked answer declares no length.
         b.declaredLength = Behavior::kChunked;
         b.bodyLength = MiB + 1;
       }), false},
      {"until close one short", with([&](Behavior& b) {
         b.declaredLength = Behavior::kUntilClose;
         b.bodyLength = MiB - 1;
       }), false},
      {"html", with([](Behavior& b) { b.contentType = "text/html"; }), false},
      {"no type", with([](Behavior& b) { b.contentType = ""; }), false},
      {"gzip", with([](Behavior& b) { b.contentEncoding = "gzip"; }), false},
      {"identity coding", with([](Behavior& b) {
         b.contentEncoding = "identity";
       }), true},
      {"status 302", with([](Behavior& b) { b.status = 302; }), false},
  };
  for (const auto& c : cases) {
    Env env(c.b);
    auto [n, err] = download(env.run, *env.client, kFra);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
      EXPECT_EQ(n, MiB) << c.name;
    } else {
      EXPECT_EQ(err, errBackend()) << c.name << ": " << err.Text();
      EXPECT_EQ(n, 0) << c.name;
    }
  }
}

TEST(Empty, NonEmptyBodyFailsProbeAndUpload) {
  Behavior b;
  b.emptyBody = "x";
  Env env(b);
  EXPECT_EQ(empty(env.run, *env.client, kFra, std::nullopt), errBackend());
  std::string chunk(16384, 'u');
  EXPECT_EQ(empty(env.run, *env.client, kFra, chunk), errBackend());

  Env good(Behavior{});
  EXPECT_TRUE(empty(good.run, *good.client, kFra, std::nullopt).ok());
  EXPECT_TRUE(empty(good.run, *good.client, kFra, chunk).ok());
}

limits phaseLimits() {
  limits l = testing::testLimits();
  // The stalled test waits out the full phase, so this value sets how long it takes.
  l.phase = 400ms;
  return l;
}

TEST(Measure, ReportsFromZeroToTheReturnedFigure) {
  std::string payload(kPayloadSize, 'p');
  for (std::string stage : {"download", "upload"}) {
    Env env(Behavior{});
    std::vector<double> seen;
    auto [fig, err] = measure(
        env.run, *env.client, kFra, stage, env.wire,
        [&](double v) {
          seen.push_back(v);
          return common::Error();
        },
        payload, testing::testLimits());
    ASSERT_TRUE(err.ok()) << stage << ": " << err.Text();
    EXPECT_GT(fig, 0) << stage;
    // The opening zero and the final figure are certain; reports in between depend on the phase
    // lasting past a 400 ms tick.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), fig);
    // At most one connection for each of the three workers, so they have to reuse them between
    // chunks.
    EXPECT_LE(env.tb.server(kFra).connections(), 3);
  }
}

TEST(Measure, StalledLinkIsABackendFailureNotADeadline) {
  Behavior b;
  b.stallDownload = true;
  Env env(b);
  auto [fig, err] = measure(
      env.run, *env.client, kFra, "download", env.wire,
      [](double) { return common::Error(); }, {}, phaseLimits());
  EXPECT_EQ(fig, 0);
  // The workers end with a deadline error, which measure does not treat as a failure; the zero
  // byte count then yields errBackend.
  EXPECT_EQ(err, errBackend()) << err.Text();
}

TEST(Measure, RefusesToStartWithoutTimeOrBytes) {
  std::string payload(kPayloadSize, 'p');
  auto noop = [](double) { return common::Error(); };
  {
    // One byte less than a single download chunk needs, so the allowance is 0 and measure returns
    // before it starts a worker.
    Env env(Behavior{}, 2164801);
    auto [fig, err] = measure(env.run, *env.client, kFra, "download", env.wire,
                              noop, payload, phaseLimits());
    EXPECT_EQ(err, errTransferLimit());
    EXPECT_EQ(env.tb.server(kFra).connections(), 0);
  }
  {
    Env env(Behavior{});
    // 90 ms is less than the 100 ms held back, so the duration is negative although the context
    // itself has not expired.
    ContextPtr late = Context::WithTimeout(env.run, 90ms);
    auto [fig, err] = measure(late, *env.client, kFra, "upload", env.wire,
                              noop, payload, phaseLimits());
    EXPECT_EQ(err, common::ErrDeadlineExceeded());
  }
}

TEST(Measure, FailingProgressStopsThePhase) {
  Env env(Behavior{});
  common::Error stop = common::Error::Plain("write: broken pipe");
  int calls = 0;
  auto [fig, err] = measure(
      env.run, *env.client, kFra, "download", env.wire,
      [&](double) {
        calls++;
        return stop;
      },
      {}, phaseLimits());
  EXPECT_EQ(err, stop);
  // The opening progress(0) already fails, so no worker starts and no connection is made.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(env.tb.server(kFra).connections(), 0);
}

}  // namespace
}  // namespace speedtest
