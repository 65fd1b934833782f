// Private operations of the rule engine, shared by its sources and tests.
// Nothing outside common/geodata includes this header.
#ifndef COMMON_GEODATA_INTERNAL_H_
#define COMMON_GEODATA_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat.h"

namespace geodata {

// The origin of every chained error the engine makes.
inline constexpr std::string_view kOrigin = "common/geodata";

// A chained error of the engine: the parts concatenated (texts as they are,
// numbers in decimal, errors by their text).
template <typename... Parts>
common::Error newError(const Parts&... parts) {
  return common::Error::Chained(kOrigin, common::Concat(parts...));
}

// ---- Rule-data store (geodat_loader.cc) ----

// Confirms that `file` opens and holds an entry with `code`, reading none of
// the entry. Fails with "failed to open " + file or "failed to check code " +
// code + " from " + file, the open or search failure as cause.
common::Error checkFile(std::string_view file, std::string_view code);

// The `cidr` list of one entry of an IP-list file.
common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code);

// Called once per accepted domain record of a site entry, in file order, with
// the record's type value and a view of its value bytes that is valid only
// during the call.
using SiteCallback = std::function<void(int32_t type, std::string_view value)>;

// Streams the domain records of one site-list entry that carry every
// attribute of `attrs` (names separated by "@"; empty for no filter).
common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback);

}  // namespace geodata

#endif  // COMMON_GEODATA_INTERNAL_H_
