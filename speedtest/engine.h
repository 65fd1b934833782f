// The speed test: one complete run against the LibreSpeed backends named on
// the command line, reached only through the local SOCKS5 proxy.
//
// Run checks the configuration, races a latency probe per backend, measures
// download and upload throughput of the first backend that answers (falling
// through to the next one in order of probe completion when a measurement
// fails) and reports progress as Event records through `emit`. A run ends
// within 15 s and moves at most 100 MiB on the wire.
//
// `emit` is called from the caller's thread only, so events never overlap.
#ifndef SPEEDTEST_ENGINE_H_
#define SPEEDTEST_ENGINE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/result.h"
#include "speedtest/context.h"

namespace speedtest {

// One progress event. Its JSON form lists "stage", "host", "mbps", "down",
// "up", "ms" in that order; empty fields are left out, except that "mbps" is
// written whenever it is set and "ms" always for the stages "ping" and
// "done".
struct Event {
  std::string Stage;
  std::string Host;
  std::optional<double> Mbps;
  double Down = 0;
  double Up = 0;
  double MS = 0;

  // Compact JSON followed by a line feed. Fails for a number JSON cannot
  // hold (NaN, infinities).
  common::Result<std::string> MarshalJSON() const;
};

// The command line's configuration.
struct Config {
  std::string SOCKS;               // "127.0.0.1:<port>"
  std::vector<std::string> Hosts;  // backend names, in command-line order

  // True only for a SOCKS address of exactly "127.0.0.1:" and a port 1 to
  // 65535 in plain decimal, and 1 to 3 distinct built-in backend names.
  bool valid() const;
};

using EmitFunc = std::function<common::Error(const Event&)>;

// Runs one speed test with the built-in trusted roots and limits. Returns
// empty after a "done" event was emitted successfully; on any error the last
// event emitted is {"stage":"error"}.
common::Error Run(const ContextPtr& ctx, const Config& config,
                  const EmitFunc& emit);

}  // namespace speedtest

#endif  // SPEEDTEST_ENGINE_H_
