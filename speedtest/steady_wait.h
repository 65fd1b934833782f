// Condition waits whose time-outs follow the monotonic clock on every
// platform.
//
// Some standard libraries (the libc++ of Apple systems among them) have no
// monotonic timed condition wait: wait_until on steady_clock becomes a wait
// on the system clock, so a clock stepped back would stretch the wait. Here
// the wait goes in slices of at most kWaitSlice, and steady_clock is read
// again after each one, so no deadline depends on the system clock for
// longer than one slice, whatever the library does.
//
// Costs one wake-up per slice while nothing happens.
#ifndef SPEEDTEST_STEADY_WAIT_H_
#define SPEEDTEST_STEADY_WAIT_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace speedtest {

inline constexpr std::chrono::milliseconds kWaitSlice{50};

// Waits on `cv` until `pred()` holds or steady_clock reaches `until`;
// returns pred(). REQUIRES: `lock` holds the mutex `cv` is used with.
template <class Pred>
bool waitUntilSteady(std::condition_variable& cv,
                     std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point until, Pred pred) {
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return pred();
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                          until - now, kWaitSlice));
  }
  return true;
}

}  // namespace speedtest

#endif  // SPEEDTEST_STEADY_WAIT_H_
