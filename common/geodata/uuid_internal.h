// Keys of what the registries build, private to the rule engine (uuid.cc).
#ifndef COMMON_GEODATA_UUID_INTERNAL_H_
#define COMMON_GEODATA_UUID_INTERNAL_H_

#include <string>

namespace geodata {

// 16 random bytes laid out as a version-4 identifier: the key under which
// both registries keep what they built. Stops the process when the random
// source fails. Safe for concurrent use.
std::string newUUIDv4();

}  // namespace geodata

#endif  // COMMON_GEODATA_UUID_INTERNAL_H_
