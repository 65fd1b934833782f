// A queue between the speed test's workers and the thread that collects
// their results.
//
// Safe for concurrent use.
#ifndef SPEEDTEST_MAILBOX_H_
#define SPEEDTEST_MAILBOX_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "speedtest/context.h"
#include "speedtest/steady_wait.h"

namespace speedtest {

// A queue whose capacity equals the number of its senders, so that a send
// never waits.
template <class T>
class mailbox {
 public:
  void put(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }

  // Waits until an item is there, `until` passes or `ctx` (if any) ends;
  // an item that is there is always taken.
  std::optional<T> get(const ContextPtr& ctx, Clock::time_point until) {
    Context::StopFunc stop;
    if (ctx) {
      stop = ctx->AfterFunc([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
    }
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      waitUntilSteady(cv_, lock, until, [&] {
        return !items_.empty() || (ctx && ctx->Done());
      });
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
      }
    }
    if (stop) stop();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace speedtest

#endif  // SPEEDTEST_MAILBOX_H_
