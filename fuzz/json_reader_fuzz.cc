// The JSON reader's own invariants, over an arbitrary document (the whole
// input):
//   - reading it value by value and skipping it whole accept the same texts;
//   - an accepted text is well-formed UTF-8;
//   - written out again (strings and keys through AppendString, numbers as
//     their text), an accepted document is accepted again and reads to the
//     same values, that is, writes out to the same bytes;
//   - an integer number reads through ReadInt64 exactly when it fits in
//     int64_t, to the value std::from_chars gives.
//
// fuzz-libs: common_json common_utf8 common_errors
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_reader.h"
#include "common/json/json_string.h"
#include "common/json/testing.h"
#include "common/utf8/utf8.h"

namespace {

using common::json::Kind;
using common::json::Reader;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkInteger(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return;
  int64_t want = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), want);
  bool fits = ec == std::errc() && end == text.data() + text.size();
  Reader r(text);
  auto got = r.ReadInt64();
  check(got.has_value() == fits);
  if (fits) check(*got == want);
}

// `text` read value by value and written out compactly, every integer also
// checked against the standard parse, or nullopt when it is refused.
std::optional<std::string> rewrite(std::string_view text) {
  return common::json::testing::Rewrite(text, checkInteger);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> once = rewrite(text);
  Reader skipped(text);
  const bool skips = skipped.Skip().ok() && skipped.Finish().ok();
  check(skips == once.has_value());
  if (!once) return 0;
  check(common::utf8::ValidUTF8(text));
  std::optional<std::string> twice = rewrite(*once);
  check(twice.has_value() && *twice == *once);
  return 0;
}
