// Byte sources, the read buffer and the varint read of record heads.
#include "common/geodata/byte_reader_internal.h"

#include <algorithm>
#include <cstring>

#include "common/geodata/engine_error_internal.h"
#include "common/varint/varint.h"

namespace geodata {

// Returns fewer than n bytes when the data runs short and 0 once it is used up, which readers take
// as the end.
common::Result<size_t> memorySource::read(char* p, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(p, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

bool memorySource::skip(uint64_t n) {
  // Clamped because remove_prefix beyond the size is undefined; a skip past the end just leaves
  // the source empty.
  data_.remove_prefix(static_cast<size_t>(std::min<uint64_t>(n, data_.size())));
  return true;
}

bufReader::bufReader(byteSource& src, size_t capacity, size_t firstRead)
    : src_(src),
      cap_(capacity),
      buf_(new char[capacity]),
      chunk_(std::min(capacity, firstRead)) {
  if (capacity == 0) common::Fatal("bufReader: zero capacity");
}

common::Error bufReader::fill(size_t n) {
  // A larger n could never fit: with the buffer full the loop would ask for 0 bytes and take the
  // answer for the end of input.
  if (n > cap_) common::Fatal("bufReader: look-ahead beyond capacity");
  if (w_ - r_ >= n) return common::Error();
  // Moves the unread bytes to the front only when n would not fit behind r_. With cap_ 10, r_ 8,
  // w_ 9 and n 4, one byte moves and nine are free.
  if (r_ + n > cap_) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n) {
    const size_t want =
        std::min(cap_ - w_, std::max(chunk_, n - (w_ - r_)));
    common::Result<size_t> got = src_.read(buf_.get() + w_, want);
    if (!got) return got.error();
    if (*got == 0) return common::ErrEOF();
    w_ += *got;
    chunk_ = std::min(cap_, chunk_ * 2);
  }
  return common::Error();
}

common::Result<uint8_t> bufReader::readByte() {
  if (r_ == w_) {
    if (common::Error e = fill(1); !e.ok()) return common::Fail(e);
  }
  return static_cast<uint8_t>(buf_[r_++]);
}

common::Error bufReader::discard(uint64_t n) {
  size_t have = w_ - r_;
  if (n <= have) {
    r_ += static_cast<size_t>(n);
    return common::Error();
  }
  n -= have;
  r_ = w_ = 0;
  // Long bodies are skipped without reading them; short ones are read
  // through, since the next record's header comes with the same read.
  if (n >= std::min(cap_, kSkipBytes) && src_.skip(n)) {
    chunk_ = std::min(cap_, kReadAfterSkip);
    return common::Error();
  }
  while (n > 0) {
    // Asks for the rest of the run plus some of what follows. With a 64 KiB buffer, chunk_ 4096
    // and n 1000, that is 5096 bytes.
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(cap_, std::max<uint64_t>(chunk_, n + kReadAfterSkip)));
    common::Result<size_t> got = src_.read(buf_.get(), want);
    chunk_ = std::min(cap_, chunk_ * 2);
    if (!got) return got.error();
    if (*got == 0) return common::ErrEOF();
    // The read went past the run, so the bytes from index n on are unread and stay buffered.
    if (*got > n) {
      r_ = static_cast<size_t>(n);
      w_ = *got;
      return common::Error();
    }
    n -= *got;
  }
  return common::Error();
}

common::Error readFull(byteSource& src, char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    common::Result<size_t> got = src.read(p + done, n - done);
    if (!got) return got.error();
    if (*got == 0) return common::ErrUnexpectedEOF();
    done += *got;
  }
  return common::Error();
}

// Drains the buffer first, then reads the rest straight into p; by then the buffer is empty, so no
// byte is passed over.
common::Error bufReader::readFull(char* p, size_t n) {
  const size_t have = std::min(n, w_ - r_);
  std::memcpy(p, buf_.get() + r_, have);
  r_ += have;
  return geodata::readFull(src_, p + have, n - have);
}

common::Result<uint64_t> decodeVarint(bufReader& r) {
  // Byte by byte, so that a read failure surfaces at the byte it stops.
  uint8_t bytes[10];
  // Decodes the whole prefix again after each byte. For 300, encoded as 0xAC 0x02, the first byte
  // alone is truncated and the second completes the value. The tenth byte settles it either way,
  // so bytes cannot overrun.
  for (size_t n = 1;; ++n) {
    common::Result<uint8_t> b = r.readByte();
    if (!b) return common::Fail(b.error());
    bytes[n - 1] = *b;
    uint64_t value;
    size_t used;
    switch (common::varint::Read(bytes, n, &value, &used)) {
      case common::varint::Status::kOK: return value;
      case common::varint::Status::kOverflow:
        return common::Fail(newError("varint overflow"));
      case common::varint::Status::kTruncated: break;  // before the tenth
    }
  }
}

}  // namespace geodata
