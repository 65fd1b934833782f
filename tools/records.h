// Records of rule-data entries as the rule-data tool shows and compares them.
#ifndef TOOLS_RECORDS_H_
#define TOOLS_RECORDS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodat.h"

namespace ruletool {

// The source-format name of a site record type ("domain", "full", "keyword",
// "regexp"), the decimal number for any other value.
std::string KindName(int32_t type);

// Appends `s` with every control byte (below 0x20, and 0x7F) written as
// \xNN, so that what the tool prints keeps one line per record and its
// tabs between fields.
void AppendEscaped(std::string& out, std::string_view s);
std::string Escaped(std::string_view s);

// One domain record in the source format: "kind:value" and its attributes,
// " @name", " @name=N" or " @name=false" each, control bytes escaped.
std::string SiteRecordText(const geodata::Domain& d);

// One network of an IP-list entry as the entry holds it: 24 bytes whatever
// its address, which is kept only when it is 4 or 16 bytes long (the lengths
// the engine accepts), and otherwise only by its length.
struct Network {
  std::array<uint8_t, 16> addr{};
  uint32_t length = 0;  // the address's bytes, as stored
  uint32_t prefix = 0;
};

// The network of address bytes `ip` and `prefix`.
Network NetworkOf(std::string_view ip, uint32_t prefix);

// One network as CIDR text; a record whose address is neither 4 nor 16 bytes
// long shows as "# N-byte address/P".
std::string CIDRText(const Network& n);
std::string CIDRText(const geodata::CIDR& c);

// One domain record, with what selection and display need.
struct SiteRecord {
  int32_t type = 0;
  std::string value;
  std::vector<std::string> keys;  // attribute keys, sorted, without repeats
  std::string text;               // SiteRecordText
};

std::vector<SiteRecord> SiteRecords(const geodata::GeoSite& site);

// Whether a record carries every name of `want`, as the rule engine selects
// records for an attribute filter.
bool Selected(const SiteRecord& r, const std::vector<std::string>& want);

}  // namespace ruletool

#endif  // TOOLS_RECORDS_H_
