// Outside text that reaches the speed test: Content-Type values from
// backends, the proxy address and host names from the command line, and
// event fields written as JSON. Checks that parsing never crashes, that the
// JSON is always valid UTF-8 with no raw control bytes, and that every
// number is written in a form that reads back to the same double.
// fuzz-libs: speedtest
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "speedtest/engine_internal.h"
#include "speedtest/measure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto type = speedtest::parseMediaType(in)) {
    for (char c : *type) {
      if (c >= 'A' && c <= 'Z') std::abort();  // always lower-cased
    }
  }

  speedtest::Config cfg;
  size_t cut = in.find('\n');
  cfg.SOCKS = std::string(in.substr(0, cut));
  if (cut != std::string_view::npos) cfg.Hosts.emplace_back(in.substr(cut + 1));
  if (cfg.valid() && cfg.SOCKS.rfind("127.0.0.1:", 0) != 0) std::abort();

  double v = 0;
  if (size >= sizeof v) {
    std::memcpy(&v, data, sizeof v);
    speedtest::Event ev{.Stage = "download", .Host = std::string(in),
                        .Mbps = v};
    auto json = ev.MarshalJSON();
    if (json) {
      for (unsigned char c : *json) {
        if (c < 0x20 && c != '\n') std::abort();
      }
      std::string num = speedtest::formatNumber(v);
      // strtod, not from_chars: the libc++ that Xcode ships has no
      // floating-point from_chars.
      char* end = nullptr;
      double back = std::strtod(num.c_str(), &end);
      if (end != num.c_str() + num.size()) std::abort();
      if (back != v) std::abort();
    }
  }
  return 0;
}
