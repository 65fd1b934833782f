/*
 * Drives the Client against loopback HTTPS servers behind a SOCKS5 proxy, checking certificate
 * verification, proxy use, limits and connection reuse. The tests build a Testbed, then a client
 * that dials its proxy, and make requests. Outcomes are judged by what the client returns and, in
 * many tests, also by what the servers and the proxy counted.
 */
#include "speedtest/transport.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/measure.h"
#include "speedtest/testing/testbed.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using testing::Behavior;
using testing::kFra;
using testing::Testbed;

// Declaration order matters: client comes after run and wire, so it is destroyed before the budget
// it points to. A Response from get() must be destroyed before the fixture, because it calls its
// Client when it closes.
struct ClientFixture {
  ContextPtr run = Context::WithTimeout(Context::Background(), 10s);
  budget wire{100 << 20};
  std::unique_ptr<Client> client;
  ClientFixture(Testbed& tb, std::shared_ptr<const Roots> roots) {
    client = newClient(run, tb.proxy().address(), std::move(roots), &wire, 2s);
  }
  ~ClientFixture() {
    client->CloseIdleConnections();
    run->Cancel();
  }
  common::Result<std::unique_ptr<Response>> get(const std::string& host,
                                                const std::string& target) {
    Request req;
    req.host = host;
    req.target = target;
    return client->Do(run, req);
  }
};

TEST(Client, VerifiesTheServerAgainstThePoolOnly) {
  testing::TestCA ca("Speedtest Test Root");
  testing::TestCA stranger("Unknown Root");
  struct Case {
    std::string name;
    testing::KeyCert leaf;
    std::string distrustAfter;
    std::string want;  // error fragment; empty for success
  };
  // The two distrust cases differ from the good one only in the date: the leaf is issued after
  // 2020 and before 2999, so the first date rejects it and the second does not.
  const Case cases[] = {
      {"good", ca.issue({kFra}), "", ""},
      {"unknown root", stranger.issue({kFra}), "", "unable to get local issuer"},
      {"wrong name", ca.issue({"other.example"}), "", "hostname mismatch"},
      {"name only in the common name", ca.issueCommonNameOnly(kFra), "",
       "hostname mismatch"},
      {"expired", ca.issue({kFra}, -7200, -3600), "", "certificate has expired"},
      {"issued after distrust", ca.issue({kFra}), "2020-01-01T00:00:00Z",
       "certificate issued after distrust-after date \"2020-01-01T00:00:00Z\""},
      {"issued before distrust", ca.issue({kFra}), "2999-01-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    Testbed tb({{kFra, Behavior{}}}, &ca, &c.leaf);
    ClientFixture f(tb, ca.pool(c.distrustAfter));
    auto res = f.get(kFra, "/backend/empty.php");
    if (c.want.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
      EXPECT_EQ((*res)->status(), 200u);
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_NE(res.error().Text().find(c.want), std::string::npos)
          << c.name << ": " << res.error().Text();
      // No request arrived, so the client gave up before sending any HTTP.
      EXPECT_EQ(tb.server(kFra).requests("/backend/empty.php"), 0) << c.name;
    }
  }
}

TEST(Client, RefusingProxyFailsTheRequest) {
  Testbed tb({{kFra, Behavior{}}});
  tb.proxy().refuseAll(true);
  ClientFixture f(tb, tb.roots());
  auto res = f.get(kFra, "/backend/empty.php");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("connection not allowed by ruleset"),
            std::string::npos);
  // The refusal must not lead to a direct connection to the backend.
  EXPECT_EQ(tb.server(kFra).connections(), 0);
}

TEST(Client, BackendNameIsResolvedByTheProxy) {
  Testbed tb({{kFra, Behavior{}}});
  ClientFixture f(tb, tb.roots());
  ASSERT_TRUE(f.get(kFra, "/backend/empty.php"));
  EXPECT_EQ(tb.proxy().names(), std::vector<std::string>{kFra});
  EXPECT_TRUE(tb.onlyProxyConnected());
}

TEST(Client, RedirectIsHandedBackNotFollowed) {
  Behavior b;
  b.status = 302;
  b.extraHeaders = "Location: https://" + testing::kLon + "/backend/empty.php\r\n";
  Testbed tb({{kFra, b}, {testing::kLon, Behavior{}}});
  ClientFixture f(tb, tb.roots());
  auto res = f.get(kFra, "/backend/empty.php");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ((*res)->status(), 302u);
  (*res)->close();
  EXPECT_EQ(empty(f.run, *f.client, kFra, std::nullopt), errBackend());
  // The second server is running, so a followed redirect would show up here as a connection.
  EXPECT_EQ(tb.server(testing::kLon).connections(), 0);
}

TEST(Client, ResponseHeaderBlockIsLimitedTo16KiB) {
  // With 15,000 bytes of padding the rest of the header still fits in 16,384; 17,000 exceeds the
  // limit by itself.
  for (auto [padding, ok] : {std::pair{15000, true}, {17000, false}}) {
    Behavior b;
    b.headerPadding = static_cast<size_t>(padding);
    Testbed tb({{kFra, b}});
    ClientFixture f(tb, tb.roots());
    auto res = f.get(kFra, "/backend/empty.php");
    EXPECT_EQ(static_cast<bool>(res), ok) << padding;
  }
}

TEST(Client, KeepsAtMostThreeConnectionsPerHostAndReusesThem) {
  Testbed tb({{kFra, Behavior{}}});
  ClientFixture f(tb, tb.roots());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(empty(f.run, *f.client, kFra, std::nullopt).ok());
  }
  // Three calls in a row share one connection, which shows that the first two left it reusable.
  EXPECT_EQ(tb.server(kFra).connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Six threads compete for three slots, so some may have to wait in acquire while their 24
  // downloads run.
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; i++) {
        if (auto [n, err] = download(f.run, *f.client, kFra); !err.ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(tb.server(kFra).connections(), Client::kMaxConnsPerHost);
}

TEST(Client, WireBytesNeverExceedTheBudget) {
  Testbed tb({{kFra, Behavior{}}});
  const int64_t limit = 1500000;  // enough for the handshake, not for 2 MiB
  ContextPtr run = Context::WithTimeout(Context::Background(), 10s);
  budget wire(limit);
  auto client = newClient(run, tb.proxy().address(), tb.roots(), &wire, 2s);
  // One 1,048,576-byte body leaves at most 451,424 bytes of the budget, too little for a second
  // one.
  auto [n1, err1] = download(run, *client, kFra);
  EXPECT_TRUE(err1.ok());
  // The budget runs dry in the middle of the body.
  auto [n2, err2] = download(run, *client, kFra);
  EXPECT_EQ(err2, errBackend());
  // This call starts with the budget used up, and so gets the limit error itself rather than
  // errBackend.
  auto [n3, err3] = download(run, *client, kFra);
  EXPECT_TRUE(common::Is(err3, errTransferLimit())) << err3.Text();
  // The client is torn down first so that the counters below are read after its connections have
  // been closed.
  client.reset();
  run->Cancel();
  EXPECT_GE(wire.remaining(), 0);
  // Everything the proxy received from us was charged.
  EXPECT_LE(tb.proxy().fromClients(), limit - wire.remaining());
  EXPECT_GT(tb.proxy().toClients(), 1048576);
}

}  // namespace
}  // namespace speedtest
