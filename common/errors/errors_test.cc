/*
 * Checks how errors render, how they compare along a chain and how Result carries them, and that
 * Fatal prints its text before it ends the process. Rendered texts are spelled out whole, so a
 * changed separator or order in Text fails here.
 */
#include "common/errors/errors.h"

#include <gtest/gtest.h>

#include "common/errors/result.h"

namespace common {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.cause().ok());
}

TEST(ErrorTest, RendersOriginMessageAndCauses) {
  Error plain = Error::Plain("port/network");
  EXPECT_EQ(plain.Text(), "port/network");

  Error inner = Error::Chained("common/geodata", "failed to open file: x.dat",
                               ErrUnexpectedEOF());
  Error outer = Error::Chained("common/geodata",
                               Concat("illegal domain rule: ", "ext:x.dat:a"),
                               inner);
  EXPECT_EQ(outer.Text(),
            "common/geodata: illegal domain rule: ext:x.dat:a > "
            "common/geodata: failed to open file: x.dat > unexpected EOF");
  EXPECT_EQ(outer.cause(), inner);
}

TEST(ErrorTest, SentinelsCompareByIdentityThroughTheChain) {
  Error wrapped = Error::Chained("o", "m", ErrEOF());
  EXPECT_TRUE(Is(wrapped, ErrEOF()));
  EXPECT_FALSE(Is(wrapped, ErrUnexpectedEOF()));
  // Same text, different record: not the sentinel.
  EXPECT_FALSE(Is(Error::Plain("EOF"), ErrEOF()));
  EXPECT_FALSE(Is(Error(), ErrEOF()));
  // WithCause makes a new record, but the sentinel inside it is still the same one.
  EXPECT_TRUE(Is(Error::Chained("o", "m").WithCause(ErrCanceled()),
                 ErrCanceled()));
}

TEST(ErrorTest, ConcatFormatsNumbersAndErrors) {
  EXPECT_EQ(Concat("CIDR prefix length ", 104u, " exceeds max ", 32),
            "CIDR prefix length 104 exceeds max 32");
  // The char overload has to win over the integral template here; otherwise the space would print
  // as 32.
  EXPECT_EQ(Concat("x ", Error::Plain("y"), ' ', int64_t{-5}), "x y -5");
}

Result<int> half(int v) {
  // Fail takes no value type; its result converts to the Result<int> being returned.
  if (v % 2) return Fail(Error::Plain("odd"));
  return v / 2;
}

TEST(ResultTest, ValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "odd");
  Result<void> ok;
  EXPECT_TRUE(ok);
}

TEST(FatalTest, WritesAndAborts) {
  // The statement runs in a child process whose standard error is matched, so the abort does not
  // end the test run.
  EXPECT_DEATH(Fatal("unknown domain rule type"), "unknown domain rule type");
}

}  // namespace
}  // namespace common
