// tachyprobe --socks 127.0.0.1:<port> --host <backend> [--host <backend>...]
//
// Measures latency, download and upload speed through the local SOCKS5 proxy
// and writes one JSON event per line on standard output.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "speedtest/cmd/tachyprobe/cli.h"

int main(int argc, char** argv) {
  // A reader that went away must surface as a failed write (and status 1),
  // not as a kill by signal.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tachyprobe::execute(args, STDOUT_FILENO);
  } catch (...) {
    // Only the argument copy can get here; the run catches its own.
    (void)!::write(STDOUT_FILENO, tachyprobe::kErrorLine.data(),
                   tachyprobe::kErrorLine.size());
    return 1;
  }
}
