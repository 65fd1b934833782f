// Pieces of the speed test shared by its own sources and tests only.
#ifndef SPEEDTEST_INTERNAL_H_
#define SPEEDTEST_INTERNAL_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/errors/errors.h"
#include "speedtest/context.h"
#include "speedtest/engine.h"
#include "speedtest/roots.h"

namespace speedtest {

// The fixed limits of a run; only tests hand other values to run().
struct limits {
  Clock::duration overall;  // whole run
  Clock::duration probe;    // each latency probe; also the TLS handshake
  Clock::duration phase;    // upper bound of one measurement phase
  int64_t payload;          // payload bytes of one phase, at most
  int64_t wire;             // all bytes of all connections of the run
};

limits defaultLimits();

// The built-in LibreSpeed backends.
inline constexpr std::array<std::string_view, 3> kBackends = {
    "fra.speedtest.clouvider.net",
    "lon.speedtest.clouvider.net",
    "nyc.speedtest.clouvider.net",
};

inline constexpr size_t kPayloadSize = 262144;

// "speedtest: invalid SOCKS address or host filter".
const common::Error& errInvalidConfig();


common::Error run(const ContextPtr& ctx, const Config& config,
                  const EmitFunc& emit, std::shared_ptr<const Roots> roots,
                  const limits& lim);

// How long a phase may run: the smaller of `phase` and the time left before
// `deadline` less 100 ms, divided by `divisor` (2 for the download, which
// leaves the rest to the upload). Not positive when no time is left.
Clock::duration phaseDuration(std::optional<Clock::time_point> deadline,
                              Clock::time_point now, Clock::duration phase,
                              int divisor);

// The payload bytes a phase may move, from what the wire budget has left:
// 1/32 is kept back for protocol overhead, the divisor applies as for the
// duration, the result is capped at `payload` and, for a download, cut to
// whole 1 MiB chunks.
int64_t phaseAllowance(int64_t remaining, int64_t payload, bool download);

// Shortest round-trip decimal form of `v` as ECMAScript prints numbers.
std::string formatNumber(double v);

// A queue whose capacity equals the number of its senders, so that a send
// never waits. Safe for concurrent use.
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
      cv_.wait_until(lock, until, [&] {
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

#endif  // SPEEDTEST_INTERNAL_H_
