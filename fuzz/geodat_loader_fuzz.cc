// Rule-data files of arbitrary bytes through the entry scan and the site
// decoder. The site entry is streamed twice, through a small buffer (many
// window boundaries) and through the full 64 KiB one; both must make the
// same callbacks and both succeed or both fail.
//
// Input: byte 0 picks the small buffer's capacity, byte 1 the code (its low
// 3 bits are the code length, bit 3 selects the filter "ads@cn"); the code
// bytes follow, then the file.
// fuzz-libs: geodata geodata_proto common_platform common_errors common_text
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/geodata/internal.h"

namespace {

using Calls = std::vector<std::pair<int32_t, std::string>>;

struct streamed {
  Calls calls;
  std::string error;
};

streamed stream(std::string_view file, size_t cap, std::string_view code,
                std::string_view attrs) {
  streamed out;
  geodata::memorySource src(file);
  geodata::bufReader r(src, cap);
  geodata::SiteCallback cb = [&](int32_t t, std::string_view v) {
    out.calls.emplace_back(t, std::string(v));
  };
  common::Error e =
      geodata::loadSiteFrom(r, file.size(), "fuzz.dat", code, attrs, cb);
  out.error = e.Text();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = 131 + data[0] * 4;
  const size_t n = data[1] & 7;
  const std::string_view attrs = (data[1] & 8) ? "ads@cn" : "";
  if (size < 2 + n) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view code = all.substr(2, n);
  std::string_view file = all.substr(2 + n);

  {
    geodata::memorySource src(file);
    common::Result<std::string> body = geodata::find(src, code, true, file.size());
    if (body && body->size() > file.size()) std::abort();
  }

  streamed small = stream(file, cap, code, attrs);
  streamed full = stream(file, geodata::kReadBufferSize, code, attrs);
  // Damage is found either while decoding a window or while filling the
  // next one, and which comes first depends on where the windows end; so a
  // failure may read differently and come after a different number of
  // callbacks. Success, and every callback made, must agree.
  if (small.error.empty() != full.error.empty()) std::abort();
  const Calls& a = small.calls.size() < full.calls.size() ? small.calls : full.calls;
  const Calls& b = small.calls.size() < full.calls.size() ? full.calls : small.calls;
  if (!std::equal(a.begin(), a.end(), b.begin())) std::abort();
  if (small.error.empty() && a.size() != b.size()) std::abort();

  // The decoder on the raw bytes, as one piece and as a partial window.
  geodata::SiteCallback none = [](int32_t, std::string_view) {};
  for (bool partial : {false, true}) {
    geodata::siteDecoder d = geodata::newSiteDecoder(attrs, none);
    common::Result<size_t> used = d.decode(file, partial);
    if (used && *used > file.size()) std::abort();
    if (used && !partial && *used != file.size()) std::abort();
  }
  return 0;
}
