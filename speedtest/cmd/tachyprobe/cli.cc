#include "speedtest/cmd/tachyprobe/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tachyprobe {

using common::Error;

speedtest::Config parse(const std::vector<std::string>& args) {
  if (args.size() % 2 != 0 || args.size() > 8) return {};
  speedtest::Config config;
  bool haveSOCKS = false;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--host") {
      config.Hosts.push_back(value);
    } else if (flag == "--socks") {
      if (haveSOCKS || value.empty()) return {};
      config.SOCKS = value;
      haveSOCKS = true;
    } else {
      return {};
    }
  }
  return config;
}

namespace {

// One write call per event keeps every line whole for the reader; the loop
// only finishes a write that a signal cut short.
Error writeLine(int fd, std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t r = ::write(fd, line.data() + done, line.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Plain(common::Concat("write: ", std::strerror(errno)));
    }
    done += static_cast<size_t>(r);
  }
  return Error();
}

}  // namespace

int execute(const std::vector<std::string>& args, int fd, const RunFunc& run) {
  bool ended = false;  // the final "error" event was written
  speedtest::EmitFunc emit = [fd, &ended](const speedtest::Event& ev) -> Error {
    auto line = ev.MarshalJSON();
    if (!line) return line.error();
    Error err = writeLine(fd, *line);
    if (err.ok() && ev.Stage == "error") ended = true;
    return err;
  };
  // An exception out of the engine or a library under it is one more
  // failure: the reader gets the final "error" event, stderr stays silent.
  try {
    speedtest::Config config = parse(args);
    Error err = run(speedtest::Context::Background(), config, emit);
    return !err.ok() ? 1 : 0;
  } catch (...) {
  }
  if (!ended) (void)writeLine(fd, kErrorLine);
  return 1;
}

}  // namespace tachyprobe
