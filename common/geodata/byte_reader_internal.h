// Byte sources and the read buffer in front of them, private to the rule
// engine (byte_reader.cc): what every read of a rule-data file goes
// through, and the varint read of the record heads.
//
// REQUIRES: external synchronization (a source and its reader belong to one
// call at a time).
#ifndef COMMON_GEODATA_BYTE_READER_INTERNAL_H_
#define COMMON_GEODATA_BYTE_READER_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace geodata {

// The size of the scan buffer, which also bounds the windows of a site load.
inline constexpr size_t kReadBufferSize = 64 << 10;

// What a bufReader skips in its source rather than reads through, and what
// it reads first after a skip: between them, reading costs about what the
// extra call costs.
inline constexpr size_t kSkipBytes = 16 << 10;
inline constexpr size_t kReadAfterSkip = 4 << 10;

// Where a bufReader gets its bytes.
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to `n` bytes into `p`; 0 means end of input.
  virtual common::Result<size_t> read(char* p, size_t n) = 0;
  // Moves forward by `n` bytes without reading them. Returns false when the
  // source cannot, and the reader then reads through. Moving past the end is
  // allowed: the next read reports the end.
  virtual bool skip(uint64_t n) { return false; }
};

// An in-memory source; the bytes must outlive it.
class memorySource : public byteSource {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  common::Result<size_t> read(char* p, size_t n) override;
  bool skip(uint64_t n) override;

 private:
  std::string_view data_;
};

// A read buffer of fixed capacity in front of a byteSource. End of input is
// common::ErrEOF(); other read failures are the source's, unchanged.
class bufReader {
 public:
  // `firstRead` is the least the first refill asks of the source.
  explicit bufReader(byteSource& src, size_t capacity = kReadBufferSize,
                     size_t firstRead = SIZE_MAX);

  size_t capacity() const { return cap_; }

  // The bytes buffered and not yet consumed.
  std::string_view buffered() const {
    return std::string_view(buf_.get() + r_, w_ - r_);
  }

  // Buffers at least `n` bytes (n <= capacity) without consuming any. At the
  // end of input returns ErrEOF with whatever arrived still buffered.
  common::Error fill(size_t n);

  // One byte, consumed.
  common::Result<uint8_t> readByte();

  // Consumes `n` bytes unread; ErrEOF when the input ends first. Runs of
  // more than kSkipBytes beyond the buffered bytes are skipped in the source
  // when it can, and the next refill then reads little.
  common::Error discard(uint64_t n);

  // Reads exactly `n` bytes into `p`; ErrUnexpectedEOF when the input ends
  // first, even before the first byte.
  common::Error readFull(char* p, size_t n);

 private:
  byteSource& src_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;  // next unread byte
  size_t w_ = 0;  // end of buffered bytes
  // The least a refill asks of the source: small after a skip, when the
  // bytes that follow may well be skipped too, and doubling with every
  // refill up to the capacity.
  size_t chunk_;
};

// Reads exactly `n` bytes of `src` into `p`; ErrUnexpectedEOF when the
// input ends first, even before the first byte.
common::Error readFull(byteSource& src, char* p, size_t n);

// A read failure inside an entry whose length promised more bytes: the end
// of input there means the entry was cut, ErrUnexpectedEOF; any other
// failure is returned as it is.
inline common::Error cutShort(common::Error e) {
  return e == common::ErrEOF() ? common::ErrUnexpectedEOF() : e;
}

// One unsigned base-128 varint of at most ten bytes; "varint overflow" when
// the tenth byte is above 1. Read failures, end of input included, pass
// through unchanged.
common::Result<uint64_t> decodeVarint(bufReader& r);

}  // namespace geodata

#endif  // COMMON_GEODATA_BYTE_READER_INTERNAL_H_
