#include "tools/records.h"

#include <algorithm>
#include <cstring>

#include "common/net/ip.h"

namespace geodat {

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

std::string SiteRecordText(const geodata::Domain& d) {
  std::string out = KindName(d.type());
  out += ':';
  out += d.value();
  for (const geodata::Domain_Attribute& a : d.attribute()) {
    out += " @";
    out += a.key();
    if (a.has_int_value()) out += '=' + std::to_string(a.int_value());
    if (a.has_bool_value() && !a.bool_value()) out += "=false";
  }
  return out;
}

std::string CIDRText(const geodata::CIDR& c) {
  const std::string& b = c.ip();
  std::string bits = "/" + std::to_string(c.prefix());
  if (b.size() == 4) {
    return common::net::Addr::From4(
               {static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3])})
               .String() +
           bits;
  }
  if (b.size() == 16) {
    common::net::Addr::Bytes16 x;
    std::memcpy(x.data(), b.data(), 16);
    return common::net::Addr::From16(x).String() + bits;
  }
  return "# " + std::to_string(b.size()) + "-byte address" + bits;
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
    std::sort(r.keys.begin(), r.keys.end());
    r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
    r.text = SiteRecordText(d);
  }
  return out;
}

bool Selected(const SiteRecord& r, const std::vector<std::string>& want) {
  for (const std::string& w : want) {
    if (!std::binary_search(r.keys.begin(), r.keys.end(), w)) return false;
  }
  return true;
}

}  // namespace geodat
