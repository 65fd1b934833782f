// Loading the entries of rule-data files, private to the rule engine
// (geodat_loader.cc): the operations the rule parsers and the matcher
// builders call.
//
// Each operation finds its entry by the entry scan (entry_scan_internal.h)
// and reads only that entry's body: IP entries window by window through the
// IP entry walk (or whole, for the runtime), site entries window by window
// through the site decoder. Inside a RuleDataScope (rule_data_scope.h) a
// file is reached through the scope, which reads each of its record heads
// once per query; without one each call opens, scans and reads its file.
// Every operation here is safe for concurrent use: a call shares its file
// only with calls on the same thread.
//
// Failures are chained errors of the engine naming the file and the code:
// "failed to open " + file (the locator's error as cause), "failed to check
// code " / "failed to load code " + code + " from " + file (the lookup or
// read failure as cause), "error unmarshal IP in " / "error unmarshal Site
// in " + file + ":" + code (the decode failure as cause).
#ifndef COMMON_GEODATA_GEODAT_LOADER_INTERNAL_H_
#define COMMON_GEODATA_GEODAT_LOADER_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat.h"

namespace geodata {

class bufReader;
class ipSetBuilder;
class ruleDataFile;
struct siteFilter;

// Confirms that `file` opens and holds an entry with `code`, reading none of
// the entry.
common::Error checkFile(std::string_view file, std::string_view code);

// The `cidr` list of one entry of an IP-list file.
common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code);

// decodeIPEntry (ip_entry_internal.h) over one entry of an IP-list file;
// fails as loadIP does.
common::Error streamIPEntry(std::string_view file, std::string_view code,
                            ipSetBuilder& out);

// Called once, before the first record, with the byte length of the entry's
// body: an upper bound of the value bytes that follow, so that a receiver
// can make room for them at once.
using SiteSizeHint = std::function<void(uint64_t bodyBytes)>;

// Streams the domain records of one site-list entry that carry every
// attribute of `attrs` (names separated by "@"; empty for no filter) to
// `callback` (the site decoder's SiteCallback). With `filter`, only records
// its probe admits reach the callback.
common::Error loadSite(
    std::string_view file, std::string_view code, std::string_view attrs,
    const std::function<void(int32_t type, std::string_view value)>& callback,
    const SiteSizeHint& sizeHint = nullptr, siteFilter* filter = nullptr);

// The body bytes of one entry, read whole.
common::Result<std::string> loadFile(std::string_view file,
                                     std::string_view code);

// loadSite over an already open source, for files that do not come from the
// asset directory; `file` names it in error messages and `size` is its size.
common::Error loadSiteFrom(
    bufReader& r, uint64_t size, std::string_view file, std::string_view code,
    std::string_view attrs,
    const std::function<void(int32_t type, std::string_view value)>& callback,
    const SiteSizeHint& sizeHint = nullptr, siteFilter* filter = nullptr);

// The operations above on a file already reached (ruleDataFor in
// rule_data_scope_internal.h, or bytes of a test's own); `file` names it in
// failures.
common::Error checkFileIn(ruleDataFile& a, std::string_view file,
                          std::string_view code);
common::Result<std::string> loadFileIn(ruleDataFile& a, std::string_view file,
                                       std::string_view code);
common::Result<std::vector<CIDR>> loadIPIn(ruleDataFile& a,
                                           std::string_view file,
                                           std::string_view code);
common::Error streamIPEntryIn(ruleDataFile& a, std::string_view file,
                              std::string_view code, ipSetBuilder& out);
common::Error loadSiteIn(
    ruleDataFile& a, std::string_view file, std::string_view code,
    std::string_view attrs,
    const std::function<void(int32_t type, std::string_view value)>& callback,
    const SiteSizeHint& sizeHint = nullptr, siteFilter* filter = nullptr);

}  // namespace geodata

#endif  // COMMON_GEODATA_GEODAT_LOADER_INTERNAL_H_
