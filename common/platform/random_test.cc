#include "common/platform/random.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace common::platform {
namespace {

// Long enough that a source served in small pieces must be asked many times;
// a piece left unfilled shows as a zero run where random bytes have none.
TEST(SecureRandomTest, FillsEveryByteAndNeverRepeats) {
  std::vector<unsigned char> a(1 << 20), b(1 << 20);
  ASSERT_EQ(SecureRandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(SecureRandomBytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  for (size_t at = 0; at < a.size(); at += 64) {
    auto block = a.begin() + static_cast<ptrdiff_t>(at);
    ASSERT_FALSE(
        std::all_of(block, block + 64, [](unsigned char c) { return c == 0; }))
        << "64 zero bytes at " << at;
  }
  EXPECT_EQ(SecureRandomBytes(nullptr, 0), 0);
}

}  // namespace
}  // namespace common::platform
