// The standard streams of the commands: lines of names in, lines of
// answers out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/streams.h"

namespace ruletool {

namespace {

// Room for the longest line handed on whole and as much again, so that
// every refill reads at least kMaxLine bytes.
constexpr size_t kCapacity = 2 * LineReader::kMaxLine;

}  // namespace

LineReader::LineReader() : buf_(new char[kCapacity]) {}

bool LineReader::refill() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  const size_t got = std::fread(buf_.get() + w_, 1, kCapacity - w_, stdin);
  if (got == 0) {
    if (std::ferror(stdin)) {
      error_ = common::Error::Plain("cannot read standard input");
    }
    eof_ = true;
    return false;
  }
  w_ += got;
  return true;
}

bool LineReader::Next(std::string_view& line, bool& cut) {
  cut = false;
  size_t scanned = 0;  // bytes of the line known to hold no line feed
  while (error_.ok()) {
    const char* start = buf_.get() + r_;
    const void* nl = std::memchr(start + scanned, '\n', w_ - r_ - scanned);
    if (nl != nullptr) {
      const auto n = static_cast<size_t>(static_cast<const char*>(nl) - start);
      if (n > kMaxLine) {
        // Longer than any line handed on whole, though the buffer holds it.
        held_.assign(start, kMaxLine);
        r_ += n + 1;
        line = held_;
        cut = true;
        return true;
      }
      line = std::string_view(start, n);
      r_ += n + 1;
      return true;
    }
    scanned = w_ - r_;
    if (scanned > kMaxLine) break;
    if (eof_) {
      if (r_ == w_) return false;
      line = std::string_view(start, w_ - r_);
      r_ = w_;
      return true;
    }
    refill();
  }
  if (!error_.ok()) return false;
  // Too long for any answer but !invalid: keep its start, pass the rest.
  held_.assign(buf_.get() + r_, kMaxLine);
  r_ = w_;
  while (!eof_) {
    if (!refill()) break;
    const void* nl = std::memchr(buf_.get(), '\n', w_);
    if (nl != nullptr) {
      r_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      break;
    }
    r_ = w_;
  }
  if (!error_.ok()) return false;
  line = held_;
  cut = true;
  return true;
}

void Output::Flush() {
  if (error_.ok() && !out_.empty() &&
      (std::fwrite(out_.data(), 1, out_.size(), stdout) != out_.size() ||
       std::fflush(stdout) != 0)) {
    error_ =
        common::Error::Plain(std::string("write: ") + std::strerror(errno));
  }
  out_.clear();
}

}  // namespace ruletool
