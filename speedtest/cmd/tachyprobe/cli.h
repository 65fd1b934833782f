// The tachyprobe command line: argument parsing and the event stream.
#ifndef SPEEDTEST_CMD_TACHYPROBE_CLI_H_
#define SPEEDTEST_CMD_TACHYPROBE_CLI_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "speedtest/engine.h"

namespace tachyprobe {

// Turns "--socks <address>" (at most once, not empty) and "--host <name>"
// pairs into a Config. Anything else gives the empty Config, which the
// engine rejects as invalid.
speedtest::Config parse(const std::vector<std::string>& args);

// The engine, as execute calls it; tests substitute their own.
using RunFunc = std::function<common::Error(
    const speedtest::ContextPtr&, const speedtest::Config&,
    const speedtest::EmitFunc&)>;

// The final event of a failed run, as written.
inline constexpr std::string_view kErrorLine = "{\"stage\":\"error\"}\n";

// Runs one speed test, writing each event as one JSON line to `fd` with a
// single write. Returns the exit status: 0 only after "done" was written.
// An exception that escapes the run ends it like any failure: the "error"
// event (unless it was already written) and status 1.
int execute(const std::vector<std::string>& args, int fd,
            const RunFunc& run = speedtest::Run);

}  // namespace tachyprobe

#endif  // SPEEDTEST_CMD_TACHYPROBE_CLI_H_
