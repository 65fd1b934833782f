// The rule engine's chained errors, private to it (engine_error.cc).
#ifndef COMMON_GEODATA_ENGINE_ERROR_INTERNAL_H_
#define COMMON_GEODATA_ENGINE_ERROR_INTERNAL_H_

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace geodata {

// The origin of every chained error the engine makes.
inline constexpr std::string_view kOrigin = "common/geodata";

// A chained error of the engine with `message` and no cause.
common::Error newErrorText(std::string message);

// A chained error of the engine: the parts concatenated (texts as they are,
// numbers in decimal, errors by their text).
template <typename... Parts>
common::Error newError(const Parts&... parts) {
  return newErrorText(common::Concat(parts...));
}

// A chained error of the engine with the parts as its message and `cause`
// after it.
template <typename... Parts>
common::Error wrapError(common::Error cause, const Parts&... parts) {
  return common::Error::Chained(kOrigin, common::Concat(parts...),
                                std::move(cause));
}

}  // namespace geodata

#endif  // COMMON_GEODATA_ENGINE_ERROR_INTERNAL_H_
