/*
 * A function-local static makes the first caller start OpenSSL while concurrent callers wait;
 * later calls only test the stored result.
 */
#include "speedtest/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "common/errors/errors.h"

namespace speedtest {

void initOpenSSL() {
  static const bool started = OPENSSL_init_ssl(
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
          OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
      nullptr) == 1;
  if (!started) common::Fatal("speedtest: OPENSSL_init_ssl failed");
}

}  // namespace speedtest
