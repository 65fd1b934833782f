// Result<T>: a value or an Error.
//
// Result<T> is std::expected<T, Error>, and must be used. The fuzzing builds
// use clang 14, whose front end does not enable libstdc++'s <expected>; for
// them a small stand-in with the same members is used instead.
#ifndef COMMON_ERRORS_RESULT_H_
#define COMMON_ERRORS_RESULT_H_

#include <version>

#include "common/errors/errors.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace common {
template <typename T>
using Expected = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
}  // namespace common
#else
#include "common/errors/expected_compat.h"
namespace common {
template <typename T>
using Expected = compat::expected<T, Error>;
using Unexpected = compat::unexpected<Error>;
}  // namespace common
#endif

namespace common {
// Result<T> is Expected<T> in every respect; it is a class of its own only so
// that it can carry [[nodiscard]], which an alias cannot: a dropped Result is
// a dropped error. Asked as std::expected is: has_value() or its truth.
template <typename T>
class [[nodiscard]] Result : public Expected<T> {
 public:
  using Expected<T>::Expected;
  // From a plain Expected<T>, such as the monadic members (and_then,
  // transform, ...) hand back.
  Result(Expected<T> e) : Expected<T>(std::move(e)) {}
};

// Fail(err) converts to any Result<T> holding `err`.
inline Unexpected Fail(Error err) { return Unexpected(std::move(err)); }
}  // namespace common

#endif  // COMMON_ERRORS_RESULT_H_
