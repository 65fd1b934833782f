// Private operations of the rule engine, shared by its sources and tests.
// Nothing outside common/geodata includes this header but its tests, fuzz
// targets and benchmarks. Each concept has a header of its own, all of them
// included here: the rule-data store (internal_store.h), probe-directed
// builds (internal_probe.h), the wire format of site entries
// (internal_site_wire.h), IP rules and matchers (internal_ip.h), domain rules
// and matchers (internal_domain.h).
#ifndef COMMON_GEODATA_INTERNAL_H_
#define COMMON_GEODATA_INTERNAL_H_

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/geodata/domain_probe_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/internal_domain.h"
#include "common/geodata/internal_ip.h"
#include "common/geodata/site_decoder_internal.h"
#include "common/geodata/wire_format_internal.h"

namespace geodata {

// The origin of every chained error the engine makes.
inline constexpr std::string_view kOrigin = "common/geodata";

// A chained error of the engine: the parts concatenated (texts as they are,
// numbers in decimal, errors by their text).
template <typename... Parts>
common::Error newError(const Parts&... parts) {
  return common::Error::Chained(kOrigin, common::Concat(parts...));
}

// 16 random bytes laid out as a version-4 identifier: the key under which
// both registries keep what they built. Stops the process when the random
// source fails.
std::string newUUIDv4();

}  // namespace geodata

#endif  // COMMON_GEODATA_INTERNAL_H_
