// Rule-data files named by a path rather than through the asset directory,
// for the tools that build and inspect them. Entries are found exactly as the
// rule engine finds them (first entry whose body starts with its code field).
//
// Safe for concurrent use: each call opens its own file.
#ifndef COMMON_GEODATA_GEODAT_FILE_H_
#define COMMON_GEODATA_GEODAT_FILE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace geodata {

// One top-level record of a rule-data file.
struct EntryInfo {
  std::string code;  // empty when !findable
  uint64_t size;     // body length in bytes
  bool findable;     // the body starts with a code field a lookup can match
};

// Every top-level record, in file order.
common::Result<std::vector<EntryInfo>> ListEntries(std::string_view path);

// The body bytes of the first entry with `code`.
common::Result<std::string> ReadEntry(std::string_view path,
                                      std::string_view code);

// Streams the domain records of one site entry, as the rule engine does.
common::Error ReadSiteEntry(
    std::string_view path, std::string_view code, std::string_view attrs,
    const std::function<void(int32_t type, std::string_view value)>& callback);

}  // namespace geodata

#endif  // COMMON_GEODATA_GEODAT_FILE_H_
