// The commands of the rule-data tool that inspect rule-data files for the
// people who write rule lists: which records match a name, and which records
// the rule engine skips or can never match.
//
// A command returns its failure as an Error; what it could not read from
// standard input or write to standard output is kept by the LineReader and
// the Output it was handed, which the caller asks when it returns.
#ifndef TOOLS_COMMANDS_H_
#define TOOLS_COMMANDS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace ruletool {

// Lines of standard input without their line feed, read through a buffer
// of fixed size: a line longer than kMaxLine bytes is read past its end
// without being held, and only its first kMaxLine bytes are handed on.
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

// Reads names from `in` and writes, per name, the records of the entry
// `spec` ("CODE" or "CODE@attr@attr…") of site list `path` that match.
common::Error MatchSite(const std::string& path, const std::string& spec,
                        LineReader& in, Output& out);

// The same for addresses and the networks of an IP-list entry.
common::Error MatchIP(const std::string& path, const std::string& code,
                      LineReader& in, Output& out);

// Writes the findings of every entry of `path`; the status is 1 when one of
// them is an error, else 0. `path` "-" reads the file from standard input,
// which may hold at most geodata::MaxEntryBytes() bytes.
common::Result<int> Lint(const std::string& path, bool json, Output& out);

}  // namespace ruletool

#endif  // TOOLS_COMMANDS_H_
