#include "speedtest/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace speedtest {
namespace {

TEST(OpenSSLErrorTest, OldestErrorThenEmptyQueue) {
  ERR_clear_error();
  EXPECT_EQ(opensslError("nothing queued"), "nothing queued");
  // Two failures queue two errors; the text is the first one's and the
  // second is dropped with it.
  const unsigned char junk[] = {0x30, 0x03, 0x02};
  for (int i = 0; i < 2; i++) {
    const unsigned char* p = junk;
    EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
  }
  ASSERT_NE(ERR_peek_error(), 0u);
  char want[256];
  ERR_error_string_n(ERR_peek_error(), want, sizeof want);
  EXPECT_EQ(opensslError("nothing queued"), want);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(opensslError("nothing queued"), "nothing queued");
}

}  // namespace
}  // namespace speedtest
