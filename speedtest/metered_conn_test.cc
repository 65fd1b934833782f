#include "speedtest/metered_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/platform/descriptor.h"
#include "speedtest/testing/listener.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

TEST(Budget, TakeRefundRemaining) {
  budget b(10);
  EXPECT_EQ(b.take(4), 4);
  EXPECT_EQ(b.take(10), 6);
  EXPECT_EQ(b.take(1), 0);
  EXPECT_EQ(b.take(-5), 0);
  b.refund(3);
  EXPECT_EQ(b.remaining(), 3);
}

TEST(MeteredConn, ReadsAndWritesStayWithinTheBudget) {
  int sv[2];
  ASSERT_EQ(common::platform::OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  budget b(10);
  meteredConn conn(sv[0], &b);
  std::string data(100, 'd');
  ASSERT_EQ(::write(sv[1], data.data(), data.size()), 100);

  char buf[4096];
  auto [r, err] = conn.Read(buf, sizeof buf);
  EXPECT_TRUE(err.ok());
  EXPECT_GT(r, 0u);
  EXPECT_LE(r, 10u);
  EXPECT_EQ(b.remaining(), 10 - static_cast<int64_t>(r));

  b.refund(static_cast<int64_t>(r));  // back to 10
  auto [w, werr] = conn.Write(data.data(), 20);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(werr, errTransferLimit());
  EXPECT_EQ(b.remaining(), 10);
  char peek;
  EXPECT_EQ(::recv(sv[1], &peek, 1, MSG_DONTWAIT), -1);  // nothing was sent

  EXPECT_EQ(b.take(10), 10);
  auto [r2, err2] = conn.Read(buf, sizeof buf);
  EXPECT_EQ(r2, 0u);
  EXPECT_EQ(err2, errTransferLimit());
  ::close(sv[1]);
}

// A listener standing in for the proxy: it accepts and says nothing.
struct SilentProxy : testing::LoopbackListener {
  SilentProxy() : LoopbackListener("silent proxy") {
    Start([](int) {});
  }
};

TEST(Dialer, RefusesEverythingButTheProxy) {
  SilentProxy proxy, other;
  budget b(1 << 20);
  ContextPtr run = Context::WithCancel(Context::Background());
  dialer d(run, proxy.address(), &b);
  const std::pair<std::string, std::string> refused[] = {
      {"tcp4", proxy.address()},
      {"tcp6", proxy.address()},
      {"udp", proxy.address()},
      {"tcp", other.address()},
      {"tcp", "localhost:" + std::to_string(proxy.port())},
      {"tcp", proxy.address() + " "},
  };
  for (const auto& [network, address] : refused) {
    auto c = d.dial(run, network, address);
    ASSERT_FALSE(c) << network << " " << address;
    EXPECT_EQ(c.error(), errDialRefused());
  }
  EXPECT_TRUE(d.dial(run, "tcp", proxy.address()));
}

TEST(Dialer, RunEndClosesConnectionsAndRefusesNewDials) {
  SilentProxy proxy;
  budget b(1 << 20);
  ContextPtr run = Context::WithCancel(Context::Background());
  dialer d(run, proxy.address(), &b);
  auto c = d.dial(run, "tcp", proxy.address());
  ASSERT_TRUE(c);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    run->Cancel();
  });
  char buf[16];
  auto [n, err] = (*c)->Read(buf, sizeof buf);  // blocks until the run ends
  canceller.join();
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(common::Is(err, common::ErrEOF()));
  auto again = d.dial(Context::Background(), "tcp", proxy.address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), errDialRefused());
}

}  // namespace
}  // namespace speedtest
