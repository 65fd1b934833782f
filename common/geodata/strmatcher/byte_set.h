// The byte classes the regex prefilter tells apart, shared by the prefilter's
// walk and the matchers that test its guard.
#ifndef COMMON_GEODATA_STRMATCHER_BYTE_SET_H_
#define COMMON_GEODATA_STRMATCHER_BYTE_SET_H_

#include <array>
#include <cstdint>

namespace strmatcher {

// A set of byte classes 0 to 127, where 127 also stands for every byte of
// 0x80 and above: the prefilter only tells ASCII bytes apart. Value b is bit
// b % 32 of word b / 32.
struct byteSet {
  std::array<uint32_t, 4> w{};

  static constexpr uint8_t classOf(uint8_t b) { return b < 0x80 ? b : 127; }
  static byteSet all() {
    byteSet s;
    s.w.fill(0xFFFFFFFFu);
    return s;
  }
  void add(uint8_t b) {
    b = classOf(b);
    w[b >> 5] |= 1u << (b & 31);
  }
  bool has(uint8_t b) const {
    b = classOf(b);
    return (w[b >> 5] >> (b & 31)) & 1u;
  }
  void orWith(const byteSet& o) {
    for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
  }
  bool empty() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  friend bool operator==(const byteSet&, const byteSet&) = default;
};

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_BYTE_SET_H_
