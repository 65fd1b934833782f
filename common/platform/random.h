// Bytes from the system's cryptographically secure random source.
//
// Safe for concurrent use.
#ifndef COMMON_PLATFORM_RANDOM_H_
#define COMMON_PLATFORM_RANDOM_H_

#include <cstddef>

namespace common::platform {

// Fills `n` bytes at `p`. Returns 0, or the errno value of a failure of the
// system's source (which leaves the bytes undefined); interruptions are
// retried. Never blocks once the system's source has been seeded.
int SecureRandomBytes(void* p, size_t n);

}  // namespace common::platform

#endif  // COMMON_PLATFORM_RANDOM_H_
