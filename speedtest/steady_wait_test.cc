#include "speedtest/steady_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(SteadyWait, EndsOnThePredicateOrTheDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // A predicate that holds needs no wait, whatever the deadline.
  EXPECT_TRUE(waitUntilSteady(cv, lock, SteadyClock::time_point::max(),
                              [] { return true; }));
  // Past the deadline by the monotonic clock, over several slices.
  const auto until = SteadyClock::now() + 3 * kWaitSlice;
  EXPECT_FALSE(waitUntilSteady(cv, lock, until, [] { return false; }));
  EXPECT_GE(SteadyClock::now(), until);
  // A deadline already past is no wait at all.
  EXPECT_FALSE(waitUntilSteady(cv, lock, SteadyClock::time_point::min(),
                               [] { return false; }));
}

TEST(SteadyWait, NotifiedWaitEndsBeforeAFarDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(waitUntilSteady(cv, lock, SteadyClock::now() + 1h,
                              [&] { return ready; }));
  lock.unlock();
  notifier.join();
}

}  // namespace
}  // namespace speedtest
