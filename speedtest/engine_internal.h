// The engine's pieces that its tests, benchmark and fuzz target reach:
// the run with chosen roots and limits, the built-in backends and the
// number format of events. Defined in engine.cc.
#ifndef SPEEDTEST_ENGINE_INTERNAL_H_
#define SPEEDTEST_ENGINE_INTERNAL_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "speedtest/context.h"
#include "speedtest/engine.h"
#include "speedtest/measure.h"
#include "speedtest/roots.h"

namespace speedtest {

// The fixed limits of a run; only tests hand other values to run().
limits defaultLimits();

// The built-in LibreSpeed backends.
inline constexpr std::array<std::string_view, 3> kBackends = {
    "fra.speedtest.clouvider.net",
    "lon.speedtest.clouvider.net",
    "nyc.speedtest.clouvider.net",
};

// Bytes of the upload payload, which every upload request sends.
inline constexpr size_t kPayloadSize = 262144;

// "speedtest: invalid SOCKS address or host filter".
const common::Error& errInvalidConfig();

common::Error run(const ContextPtr& ctx, const Config& config,
                  const EmitFunc& emit, std::shared_ptr<const Roots> roots,
                  const limits& lim);

// Shortest round-trip decimal form of `v` as ECMAScript prints numbers.
std::string formatNumber(double v);

}  // namespace speedtest

#endif  // SPEEDTEST_ENGINE_INTERNAL_H_
