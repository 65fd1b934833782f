/*
 * Checks how deadlines, hooks and stop functions of contexts interact across threads, and that a
 * budget shared by several takers neither loses nor creates units.
 */
#include "speedtest/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/transport.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlinePropagatesToChildrenAndRunsHooks) {
  ContextPtr parent = Context::WithTimeout(Context::Background(), 30ms);
  ContextPtr child = Context::WithCancel(parent);
  ContextPtr later = Context::WithTimeout(parent, 10s);
  std::atomic<int> ran{0};
  auto stop = child->AfterFunc([&] { ran++; });
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Err(), common::ErrDeadlineExceeded());
  EXPECT_TRUE(later->WaitFor(5s));
  EXPECT_EQ(later->Err(), common::ErrDeadlineExceeded());
  EXPECT_EQ(*later->Deadline(), *parent->Deadline());
  // WaitFor can return before the hooks have run, because done_ is set first. stop() waits for a
  // running hook, so ran can be read on the next line.
  EXPECT_FALSE(stop());
  EXPECT_EQ(ran.load(), 1);

  // A hook registered after the end runs at once; one stopped in time never.
  int late = 0;
  child->AfterFunc([&] { late++; });
  EXPECT_EQ(late, 1);
  ContextPtr c = Context::WithCancel(Context::Background());
  bool never = false;
  auto s = c->AfterFunc([&] { never = true; });
  EXPECT_TRUE(s());
  EXPECT_FALSE(s());
  c->Cancel();
  EXPECT_FALSE(never);
  EXPECT_EQ(c->Err(), common::ErrCanceled());
}

TEST(Context, StopWaitsForARunningHook) {
  // Whether stop() or Cancel() wins is up to the scheduler, so the race is repeated to meet both
  // orders.
  for (int round = 0; round < 50; round++) {
    ContextPtr c = Context::WithCancel(Context::Background());
    auto shared = std::make_unique<int>(0);
    int* p = shared.get();
    auto stop = c->AfterFunc([p] { (*p)++; });
    std::thread t([&] { c->Cancel(); });
    stop();
    // Whether the hook ran or not, it is not running any more.
    shared.reset();
    t.join();
  }
}

TEST(Budget, ConcurrentTakersNeverOverdraw) {
  budget b(1000000);
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        int64_t g = b.take(17);
        // Every third grant goes back and the rest are kept. The kept requests ask for 8 * 13333 *
        // 17 = 1813288, more than the 1000000 there is, so the threads also compete for the last
        // units.
        if (i % 3 == 0) {
          b.refund(g);
        } else {
          granted += g;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load() + b.remaining(), 1000000);
  EXPECT_GE(b.remaining(), 0);
}

}  // namespace
}  // namespace speedtest
