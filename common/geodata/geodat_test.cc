#include "common/geodata/geodat.h"

#include <gtest/gtest.h>

namespace geodata {
namespace {

TEST(TypeNameTest, NamesAndNumbers) {
  EXPECT_EQ(TypeName(kSubstr), "Substr");
  EXPECT_EQ(TypeName(kRegex), "Regex");
  EXPECT_EQ(TypeName(2), "Domain");
  EXPECT_EQ(TypeName(kFull), "Full");
  EXPECT_EQ(TypeName(7), "7");
  EXPECT_EQ(TypeName(-1), "-1");
}

}  // namespace
}  // namespace geodata
