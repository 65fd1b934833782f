/*
 * Writes values at the edges of each bit width and reads them back, so that the computed size, the
 * bytes appended and the length consumed must agree. Hand-made byte strings then cover input the
 * writer never produces, such as oversized or padded encodings.
 */
#include "common/varint/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace common::varint {
namespace {

TEST(VarintTest, RoundTripAtEveryLength) {
  for (int bits = 0; bits <= 64; ++bits) {
    // The smallest and largest value of each width: 8 bits gives 128 and 255. The conditionals
    // avoid shifting by -1 or by 64, which would be undefined.
    for (uint64_t v : {bits == 0 ? 0 : (uint64_t{1} << (bits - 1)),
                       bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1}) {
      std::string s;
      Append(s, v);
      ASSERT_EQ(s.size(), Size(v)) << v;
      // Seven bits a byte, rounded up: 8 bits take 14 / 7 = 2 bytes and 64 take 70 / 7 = 10. Zero
      // still takes one byte.
      ASSERT_EQ(s.size(), bits <= 7 ? 1u : (bits + 6u) / 7u) << v;
      uint64_t got = 0;
      size_t used = 0;
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      ASSERT_EQ(Read(p, s.size(), &got, &used), Status::kOK) << v;
      EXPECT_EQ(got, v);
      EXPECT_EQ(used, s.size());
      // One byte short is cut off.
      EXPECT_EQ(Read(p, s.size() - 1, &got, &used), Status::kTruncated) << v;
    }
  }
}

TEST(VarintTest, Malformed) {
  struct Case {
    std::string bytes;
    Status want;
    uint64_t value;
    size_t used;
  } cases[] = {
      {"", Status::kTruncated, 0, 0},
      {"\x80", Status::kTruncated, 0, 0},
      {std::string(9, '\xff') + "\x01", Status::kOK, ~uint64_t{0}, 10},
      {std::string(9, '\xff') + "\x02", Status::kOverflow, 0, 0},
      {std::string(10, '\xff') + "\x01", Status::kOverflow, 0, 0},
      // Not the shortest form, still read: the wire format allows it.
      {std::string("\x81\x80\x00", 3), Status::kOK, 1, 3},
      {"\x05rest", Status::kOK, 5, 1},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    size_t used = 0;
    EXPECT_EQ(Read(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                   c.bytes.size(), &v, &used),
              c.want);
    if (c.want == Status::kOK) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(used, c.used);
    }
  }
}

}  // namespace
}  // namespace common::varint
