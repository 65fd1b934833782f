#include "common/geodata/quiet_protobuf.h"

#if !defined(VORN_PROTOBUF_LOG_SILENCER)
#include <absl/base/log_severity.h>
#include <absl/log/globals.h>

#include <mutex>
#endif

namespace geodata {

#if defined(VORN_PROTOBUF_LOG_SILENCER)

QuietProtobuf::QuietProtobuf() = default;
QuietProtobuf::~QuietProtobuf() = default;

#else

namespace {

// The level in force before the first of the live silencers was made.
struct silence {
  std::mutex mu;
  int live = 0;
  absl::LogSeverityAtLeast saved = absl::LogSeverityAtLeast::kInfo;
};

silence& state() {
  static silence* s = new silence;
  return *s;
}

}  // namespace

QuietProtobuf::QuietProtobuf() {
  silence& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.live++ == 0) {
    s.saved = absl::MinLogLevel();
    absl::SetMinLogLevel(absl::LogSeverityAtLeast::kInfinity);
  }
}

QuietProtobuf::~QuietProtobuf() {
  silence& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (--s.live == 0) absl::SetMinLogLevel(s.saved);
}

#endif

}  // namespace geodata
