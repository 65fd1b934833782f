// The standard streams of the rule-data tool's commands: lines of names in,
// lines of answers out, each through one buffer of fixed size.
//
// A command hands its failure back as an Error; what it could not read from
// standard input or write to standard output is kept by the LineReader and
// the Output it was handed, which the caller asks when it returns.
#ifndef TOOLS_STREAMS_H_
#define TOOLS_STREAMS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ruletool {

// Lines of standard input without their line feed, read through a buffer
// of fixed size: a line longer than kMaxLine bytes, wherever it falls in the
// buffer and whether or not a line feed ends it, is read past its end
// without being held, and only its first kMaxLine bytes are handed on, cut.
// A read failure ends the lines and is kept. REQUIRES: external
// synchronization.
class LineReader {
 public:
  // Far beyond any name or address a rule can match (253 bytes), so that
  // only a line no destination can be is cut.
  static constexpr size_t kMaxLine = 64 << 10;

  LineReader();
  // The next line in `line`, valid until the next call, and whether it was
  // cut; false at the end of input or after a failure.
  bool Next(std::string_view& line, bool& cut);
  const common::Error& error() const { return error_; }

 private:
  bool refill();
  std::unique_ptr<char[]> buf_;
  std::string held_;  // the start of a line that was cut
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
  common::Error error_;
};

// Standard output through one buffer. The first failed write is kept and
// every later write is dropped; a command that writes much stops once
// failed(). REQUIRES: external synchronization.
class Output {
 public:
  std::string& text() { return out_; }
  // Writes the buffer out once it holds 64 KiB.
  void MaybeFlush() {
    if (out_.size() >= (1 << 16)) Flush();
  }
  void Flush();
  bool failed() const { return !error_.ok(); }
  const common::Error& error() const { return error_; }

 private:
  std::string out_;
  common::Error error_;
};

}  // namespace ruletool

#endif  // TOOLS_STREAMS_H_
