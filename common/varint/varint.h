// Base-128 varints as the protobuf wire format writes them: seven bits a
// byte, least significant first, the top bit set on every byte but the
// last; at most ten bytes for 64 bits.
//
// Header-only and inline, for the decoders' inner loops. Pure functions;
// thread-safe.
#ifndef COMMON_VARINT_VARINT_H_
#define COMMON_VARINT_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace common::varint {

// The length of v's varint form: 1 to 10 bytes.
inline size_t Size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes v's varint form at `out` and returns the end of it.
// REQUIRES: Size(v) bytes of room at `out`.
inline char* Put(char* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

// Appends v's varint form to `out`.
inline void Append(std::string& out, uint64_t v) {
  char buf[10];
  out.append(buf, static_cast<size_t>(Put(buf, v) - buf));
}

enum class Status {
  kOK,
  kTruncated,  // the bytes end before the varint does
  kOverflow,   // a tenth byte above 1: more than 64 bits
};

// Reads the varint at p[0, n) into *v and its length into *used. Nothing is
// written unless the result is kOK.
inline Status Read(const uint8_t* p, size_t n, uint64_t* v, size_t* used) {
  // Most varints of a rule-data file are one byte: tags and short lengths.
  if (n > 0 && p[0] < 0x80) {
    *v = p[0];
    *used = 1;
    return Status::kOK;
  }
  uint64_t x = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= n) return Status::kTruncated;
    uint8_t b = p[i];
    if (i == 9 && b > 1) return Status::kOverflow;
    x |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      *v = x;
      *used = i + 1;
      return Status::kOK;
    }
  }
  return Status::kOverflow;  // not reached: the tenth byte decides
}

}  // namespace common::varint

#endif  // COMMON_VARINT_VARINT_H_
