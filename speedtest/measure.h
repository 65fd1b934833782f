// Exchanges with a LibreSpeed backend and the measurement of one phase.
//
// request, empty and download accept only answers of exactly the LibreSpeed
// form (status 200, no content coding, the right media type and size) and
// report anything else as errBackend(). measure runs one download or upload
// phase with three workers and reports the running throughput every 400 ms.
#ifndef SPEEDTEST_MEASURE_H_
#define SPEEDTEST_MEASURE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/result.h"
#include "speedtest/context.h"
#include "speedtest/metered_conn.h"
#include "speedtest/transport.h"

namespace speedtest {

// The limits of a run: the engine's fixed ones, or shorter ones in tests.
struct limits {
  Clock::duration overall;  // whole run
  Clock::duration probe;    // each latency probe; also the TLS handshake
  Clock::duration phase;    // upper bound of one measurement phase
  int64_t payload;          // payload bytes of one phase, at most
  int64_t wire;             // all bytes of all connections of the run
};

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

// "speedtest: invalid or unavailable LibreSpeed backend".
const common::Error& errBackend();

inline constexpr int64_t kDownloadSize = 1048576;

// Sends `req` with the fixed cache and encoding headers and returns the
// response when it has status 200 and no content coding.
common::Result<std::unique_ptr<Response>> request(const ContextPtr& ctx,
                                                  Client& client,
                                                  Request req);

// GET (no body) or POST (`body`) of the empty endpoint; the answer must have
// an empty body, and a POST must have been written in full.
common::Error empty(const ContextPtr& ctx, Client& client,
                    const std::string& host,
                    std::optional<std::string_view> body);

// GET of one 1 MiB chunk. Returns 1,048,576 and no error, or, when `ctx`
// ends first, the bytes that arrived and the context's error.
std::pair<int64_t, common::Error> download(const ContextPtr& ctx,
                                           Client& client,
                                           const std::string& host);

// One phase ("download" or "upload"): returns the throughput in Mbit/s.
// `progress` is called on the caller's thread only.
std::pair<double, common::Error> measure(
    const ContextPtr& ctx, Client& client, const std::string& host,
    std::string_view stage, budget& wire,
    const std::function<common::Error(double)>& progress,
    std::span<const char> payload, const limits& lim);

// Parses a Content-Type value; returns "type/subtype" in lower case.
common::Result<std::string> parseMediaType(std::string_view v);

}  // namespace speedtest

#endif  // SPEEDTEST_MEASURE_H_
