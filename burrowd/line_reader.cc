/*
 * Serves lines and single bytes from one heap buffer and reads from the connection only when the
 * buffered bytes cannot answer the call. Unread bytes lie from start_ up to end_, and both calls
 * consume by moving start_ forward, so they can be mixed. A returned line is a view into that
 * buffer, which the next refill may overwrite.
 */
#include "burrowd/line_reader.h"

#include <cstring>

namespace burrowd {

LineReader::LineReader(Conn& conn)
    : conn_(conn), buf_(new char[kLineBufferSize]) {}

common::Result<std::string_view> LineReader::ReadLine() {
  size_t scanned = start_;
  while (true) {
    const void* lf = std::memchr(buf_.get() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      size_t stop = static_cast<const char*>(lf) - buf_.get() + 1;
      std::string_view line(buf_.get() + start_, stop - start_);
      start_ = stop;
      return line;
    }
    // Everything buffered so far has no line feed, so the next search covers only new bytes.
    scanned = end_;
    if (start_ > 0) {
      // Keep the partial line at the front so that the whole buffer is
      // available to it.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    // start_ is 0 here, so a full buffer is one unfinished line of 131072 bytes.
    if (end_ == kLineBufferSize) {
      return common::Fail(common::Error::Plain("line too long"));
    }
    common::Result<size_t> n =
        conn_.Read(std::span<char>(buf_.get() + end_, kLineBufferSize - end_));
    if (!n) return common::Fail(n.error());
    end_ += *n;
  }
}

common::Result<char> LineReader::ReadByte() {
  if (start_ == end_) {
    start_ = end_ = 0;
    common::Result<size_t> n =
        conn_.Read(std::span<char>(buf_.get(), kLineBufferSize));
    if (!n) return common::Fail(n.error());
    end_ = *n;
  }
  return buf_[start_++];
}

}  // namespace burrowd
