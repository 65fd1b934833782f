// Result<T>: a value or an Error.
//
// Result<T> is std::expected<T, Error>. The fuzzing builds use clang 14,
// whose front end does not enable libstdc++'s <expected>; for them a small
// stand-in with the same members is used instead.
#ifndef COMMON_ERRORS_RESULT_H_
#define COMMON_ERRORS_RESULT_H_

#include <version>

#include "common/errors/errors.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace common {
template <typename T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
}  // namespace common
#else
#include "common/errors/expected_compat.h"
namespace common {
template <typename T>
using Result = compat::expected<T, Error>;
using Unexpected = compat::unexpected<Error>;
}  // namespace common
#endif

namespace common {
// Fail(err) converts to any Result<T> holding `err`.
inline Unexpected Fail(Error err) { return Unexpected(std::move(err)); }
}  // namespace common

#endif  // COMMON_ERRORS_RESULT_H_
