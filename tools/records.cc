/*
 * Turns stored domain and network records into one-line text and into plain structs that can be
 * compared and filtered. SiteRecords copies type, value and attribute keys out of each message and
 * renders its text once, so that Selected can work on the copies alone. Networks go through
 * NetworkOf, from stored messages too, so both forms print alike. Unknown types and odd address
 * lengths are not errors but get a text of their own.
 */
#include "tools/records.h"

#include <algorithm>
#include <cstring>

#include "common/net/ip.h"

namespace ruletool {

std::string KindName(int32_t type) {
  switch (type) {
    case geodata::kDomain:
      return "domain";
    case geodata::kFull:
      return "full";
    case geodata::kSubstr:
      return "keyword";
    case geodata::kRegex:
      return "regexp";
    default:
      return std::to_string(type);
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, count as
    // below 0x20 and be escaped, breaking UTF-8 text.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

std::string SiteRecordText(const geodata::Domain& d) {
  std::string out = KindName(d.type());
  out += ':';
  AppendEscaped(out, d.value());
  for (const geodata::Domain_Attribute& a : d.attribute()) {
    out += " @";
    AppendEscaped(out, a.key());
    if (a.has_int_value()) out += '=' + std::to_string(a.int_value());
    // A true flag prints as the bare name, the same as an attribute with no value.
    if (a.has_bool_value() && !a.bool_value()) out += "=false";
  }
  return out;
}

Network NetworkOf(std::string_view ip, uint32_t prefix) {
  Network n;
  n.length = static_cast<uint32_t>(ip.size());
  n.prefix = prefix;
  // Keeps the copy within the 16 bytes of addr; for other lengths addr stays zero.
  if (ip.size() == 4 || ip.size() == 16) {
    std::memcpy(n.addr.data(), ip.data(), ip.size());
  }
  return n;
}

std::string CIDRText(const Network& n) {
  std::string bits = "/" + std::to_string(n.prefix);
  if (n.length == 4) {
    const std::array<uint8_t, 4> b4 = {n.addr[0], n.addr[1], n.addr[2],
                                       n.addr[3]};
    return common::net::Addr::From4(b4).String() + bits;
  }
  if (n.length == 16) return common::net::Addr::From16(n.addr).String() + bits;
  return "# " + std::to_string(n.length) + "-byte address" + bits;
}

std::string CIDRText(const geodata::CIDR& c) {
  return CIDRText(NetworkOf(c.ip(), c.prefix()));
}

std::vector<SiteRecord> SiteRecords(const geodata::GeoSite& site) {
  std::vector<SiteRecord> out;
  out.reserve(static_cast<size_t>(site.domain_size()));
  for (const geodata::Domain& d : site.domain()) {
    SiteRecord& r = out.emplace_back();
    r.type = d.type();
    r.value = d.value();
    for (const geodata::Domain_Attribute& a : d.attribute()) {
      r.keys.push_back(a.key());
    }
    // std::unique drops only neighbouring repeats and Selected uses a binary search, so both need
    // sorted keys; the text keeps the stored order and repeats.
    std::sort(r.keys.begin(), r.keys.end());
    r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
    r.text = SiteRecordText(d);
  }
  return out;
}

// An empty `want` selects every record.
bool Selected(const SiteRecord& r, const std::vector<std::string>& want) {
  for (const std::string& w : want) {
    if (!std::binary_search(r.keys.begin(), r.keys.end(), w)) return false;
  }
  return true;
}

}  // namespace ruletool
