#include "common/platform/random.h"

#include <cerrno>

#if defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace common::platform {

#if defined(__APPLE__)

// arc4random_buf draws from the kernel's entropy through a generator in the
// process; it cannot fail and takes any length, where getentropy stops at
// 256 bytes a call.
int SecureRandomBytes(void* p, size_t n) {
  ::arc4random_buf(p, n);
  return 0;
}

#else

int SecureRandomBytes(void* p, size_t n) {
  char* out = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

#endif

}  // namespace common::platform
