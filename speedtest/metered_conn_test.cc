#include "speedtest/metered_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The budget's account must agree, byte for byte, with what crossed the
// wire: after every read and write, what it charged equals what the peer
// (standing in for the proxy) counted in both directions, and a write the
// rest of the budget cannot cover sends nothing.
struct WireOp {
  bool write;   // else the peer sends `bytes` and the connection reads
  size_t bytes;
};

struct CountingPeer {
  int fd;
  int64_t received = 0;
  int64_t sent = 0;
  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      received += n;
    }
  }
};

void runWire(int64_t limit, const std::vector<WireOp>& ops,
             const std::string& label) {
  int sv[2];
  ASSERT_EQ(common::platform::OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  budget b(limit);
  meteredConn conn(sv[0], &b);
  CountingPeer peer{sv[1]};
  int64_t unread = 0;  // sent by the peer, not yet read
  std::string data(4096, 'w');
  char buf[4096];
  for (size_t i = 0; i < ops.size(); i++) {
    const WireOp& op = ops[i];
    const std::string at = label + " op " + std::to_string(i);
    const int64_t before = b.remaining();
    if (op.write) {
      auto [w, err] = conn.Write(data.data(), op.bytes);
      peer.drain();
      if (static_cast<int64_t>(op.bytes) <= before) {
        EXPECT_TRUE(err.ok()) << at << ": " << err.Text();
        EXPECT_EQ(w, op.bytes) << at;
      } else {
        EXPECT_EQ(err, errTransferLimit()) << at;
        EXPECT_EQ(w, 0u) << at;
      }
    } else {
      ASSERT_EQ(::send(sv[1], data.data(), op.bytes, 0),
                static_cast<ssize_t>(op.bytes));
      peer.sent += static_cast<int64_t>(op.bytes);
      unread += static_cast<int64_t>(op.bytes);
      auto [r, err] = conn.Read(buf, sizeof buf);
      if (before == 0) {
        EXPECT_EQ(err, errTransferLimit()) << at;
      } else {
        EXPECT_TRUE(err.ok()) << at << ": " << err.Text();
        EXPECT_GT(r, 0u) << at;
      }
      EXPECT_LE(static_cast<int64_t>(r), std::min(before, unread)) << at;
      unread -= static_cast<int64_t>(r);
    }
    const int64_t crossed = peer.received + (peer.sent - unread);
    EXPECT_EQ(limit - b.remaining(), crossed) << at;
    EXPECT_LE(crossed, limit) << at;
    EXPECT_EQ(conn.writtenBytes(), peer.received) << at;
    EXPECT_EQ(conn.readBytes(), peer.sent - unread) << at;
  }
  ::close(sv[1]);
}

TEST(MeteredConn, ChargesWhatThePeerCounted) {
  const struct {
    const char* name;
    int64_t limit;
    std::vector<WireOp> ops;
  } cases[] = {
      {"two writes, the second over", 100, {{true, 60}, {true, 60}}},
      {"writes to the last byte", 100, {{true, 40}, {true, 60}, {true, 1}}},
      {"a write of the whole budget", 100, {{true, 100}, {true, 1}}},
      {"a write one past the budget", 100, {{true, 101}, {true, 100}}},
      {"reads then a write", 100, {{false, 30}, {false, 30}, {true, 40}}},
      {"a write then reads past the end", 50, {{true, 20}, {false, 40}, {false, 5}}},
      {"a refused write leaves room for reads", 10, {{true, 11}, {false, 10}}},
      {"an empty budget", 0, {{true, 1}, {false, 1}}},
  };
  for (const auto& c : cases) runWire(c.limit, c.ops, c.name);

  // Interleaved reads and writes of every size around the rest of a budget.
  std::mt19937 rng(7);
  for (int run = 0; run < 40; run++) {
    const int64_t limit = std::uniform_int_distribution<int64_t>(0, 3000)(rng);
    std::vector<WireOp> ops;
    for (int i = 0; i < 12; i++) {
      ops.push_back({rng() % 2 == 0,
                     std::uniform_int_distribution<size_t>(1, 700)(rng)});
    }
    runWire(limit, ops, "generated run " + std::to_string(run));
  }
}

TEST(MeteredConn, AFailedWriteChargesNothing) {
  int sv[2];
  ASSERT_EQ(common::platform::OpenSocketPair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  budget b(100);
  meteredConn conn(sv[0], &b);
  ::close(sv[1]);
  std::string data(60, 'w');
  auto [w, err] = conn.Write(data.data(), data.size());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(b.remaining(), 100);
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

// A proxy address without a port in range, however it is written, is
// refused before any connection is tried.
TEST(Dialer, ProxyAddressWithoutAPortInRange) {
  SilentProxy proxy;
  budget b(1 << 20);
  ContextPtr run = Context::WithCancel(Context::Background());
  const std::string host = "127.0.0.1:";
  const std::string invalid[] = {
      host + "0", host, host + "00", host + "65536", host + "8x", "127.0.0.1",
      "localhost:" + std::to_string(proxy.port()),
      // The proxy's port plus 2^32, which wraps to it in 32 bits.
      host + std::to_string(static_cast<uint64_t>(proxy.port()) + (uint64_t{1} << 32)),
  };
  for (const std::string& address : invalid) {
    dialer d(run, address, &b);
    auto c = d.dial(run, "tcp", address);
    ASSERT_FALSE(c) << address;
    EXPECT_EQ(c.error().Text(), "dial tcp4 " + address + ": invalid address");
  }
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

// A proxy that half-closes and then stops reading, mid-upload: the send
// that fills the socket's buffers is ended by the run's deadline, which on
// some systems shutdown alone would not do once the peer's FIN is in.
TEST(Dialer, RunDeadlineEndsASendThePeerStoppedReading) {
  testing::LoopbackListener proxy("half-closing proxy");
  proxy.Start([](int fd) { ::shutdown(fd, SHUT_WR); });
  budget b(1 << 30);
  ContextPtr run = Context::WithTimeout(Context::Background(), 300ms);
  dialer d(run, proxy.address(), &b);
  auto c = d.dial(run, "tcp", proxy.address());
  ASSERT_TRUE(c);
  char byte;
  auto [n, eof] = (*c)->Read(&byte, 1);  // the proxy's FIN is in
  ASSERT_TRUE(common::Is(eof, common::ErrEOF())) << eof.Text();
  const std::string upload(64 << 20, 'u');  // more than the buffers hold
  auto sent = std::async(std::launch::async, [&] {
    return (*c)->Write(upload.data(), upload.size());
  });
  const bool ended = sent.wait_for(10s) == std::future_status::ready;
  // Only so that a broken build fails instead of hanging: a reset ends it.
  if (!ended) proxy.Stop();
  EXPECT_TRUE(ended) << "the run's end did not wake the blocked send";
  auto [w, err] = sent.get();
  EXPECT_LT(w, upload.size());
  EXPECT_EQ(err, errClosedConn()) << err.Text();
}

}  // namespace
}  // namespace speedtest
