// A buffered reader of lines from a connection, with one fixed buffer.
//
// A line is every byte up to and including the first line feed. A line that
// does not fit in the buffer is an error, so a client cannot make the helper
// hold more than kLineBufferSize bytes. Bytes read past a line stay buffered
// for the next call, whichever kind it is.
//
// REQUIRES: external synchronization.
#ifndef BURROWD_LINE_READER_H_
#define BURROWD_LINE_READER_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "burrowd/platform.h"

namespace burrowd {

inline constexpr size_t kLineBufferSize = 131072;

class LineReader {
 public:
  explicit LineReader(Conn& conn);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, line feed included; valid until the next call. Fails
  // with the connection's error (common::ErrEOF() when the stream ends,
  // even after a partial line) or "line too long".
  common::Result<std::string_view> ReadLine();

  // The next byte.
  common::Result<char> ReadByte();

 private:
  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last buffered byte
};

}  // namespace burrowd

#endif  // BURROWD_LINE_READER_H_
