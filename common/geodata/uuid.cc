/*
 * Draws 16 bytes from the platform's secure random source and stamps the version and variant bits
 * over them.
 */
#include "common/geodata/uuid_internal.h"

#include <cstdint>
#include <cstring>

#include "common/errors/errors.h"
#include "common/platform/random.h"

namespace geodata {

std::string newUUIDv4() {
  std::string id(16, '\0');
  if (int err = common::platform::SecureRandomBytes(id.data(), id.size())) {
    common::Fatal(common::Concat("random source: ", std::strerror(err)));
  }
  // Six bits become fixed: 0xFF turns into 0x4F here and 0xBF below.
  id[6] = static_cast<char>((static_cast<uint8_t>(id[6]) & 0x0F) | 0x40);
  id[8] = static_cast<char>((static_cast<uint8_t>(id[8]) & 0x3F) | 0x80);
  return id;
}

}  // namespace geodata
