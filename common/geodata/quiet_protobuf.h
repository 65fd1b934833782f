// QuietProtobuf: while one exists, the protobuf runtime writes nothing to
// standard error.
//
// The runtime reports some parse failures (invalid UTF-8 in a string field)
// through its own log as well as by the failed parse; the engine reports
// failures as values only, and wayvane writes nothing but its answer.
// Runtimes before 22 (Debian's) have a silencer of their own; later ones
// (Homebrew's) log through Abseil, whose minimum level is raised while any
// QuietProtobuf exists. Either way the silence covers every thread.
//
// Safe for concurrent use.
#ifndef COMMON_GEODATA_QUIET_PROTOBUF_H_
#define COMMON_GEODATA_QUIET_PROTOBUF_H_

#if __has_include(<google/protobuf/stubs/logging.h>)
#include <google/protobuf/stubs/logging.h>
#define VORN_PROTOBUF_LOG_SILENCER 1
#endif

namespace geodata {

class QuietProtobuf {
 public:
  QuietProtobuf();
  ~QuietProtobuf();
  QuietProtobuf(const QuietProtobuf&) = delete;
  QuietProtobuf& operator=(const QuietProtobuf&) = delete;

#if defined(VORN_PROTOBUF_LOG_SILENCER)
 private:
  google::protobuf::LogSilencer silencer_;
#endif
};

}  // namespace geodata

#endif  // COMMON_GEODATA_QUIET_PROTOBUF_H_
