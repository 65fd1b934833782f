// Exchanges with a LibreSpeed backend and the measurement of one phase.
//
// request, empty and download accept only answers of exactly the LibreSpeed
// form (status 200, no content coding, the right media type and size) and
// report anything else as errBackend(). measure runs one download or upload
// phase with three workers and reports the running throughput every 400 ms.
#ifndef SPEEDTEST_MEASURE_H_
#define SPEEDTEST_MEASURE_H_

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/result.h"
#include "speedtest/context.h"
#include "speedtest/internal.h"
#include "speedtest/transport.h"

namespace speedtest {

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
