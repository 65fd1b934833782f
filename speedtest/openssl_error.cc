/*
 * Takes the oldest error before clearing, as clearing first would lose it; code 0 means an empty
 * queue.
 */
#include "speedtest/openssl_error.h"

#include <openssl/err.h>

namespace speedtest {

std::string opensslError(std::string_view whenEmpty) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(whenEmpty);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace speedtest
