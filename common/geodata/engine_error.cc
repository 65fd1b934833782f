/*
 * Makes the engine's chained errors that carry no cause.
 */
#include "common/geodata/engine_error_internal.h"

#include <utility>

namespace geodata {

common::Error newErrorText(std::string message) {
  return common::Error::Chained(kOrigin, std::move(message));
}

}  // namespace geodata
