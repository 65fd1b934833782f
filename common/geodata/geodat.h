// The rule model: the generated messages of geodat.proto under short names.
#ifndef COMMON_GEODATA_GEODAT_H_
#define COMMON_GEODATA_GEODAT_H_

#include <string>

#include "common/geodata/geodat.pb.h"

namespace geodata {

using vorn::common::geodata::CIDR;
using vorn::common::geodata::CIDRRule;
using vorn::common::geodata::Domain;
using vorn::common::geodata::Domain_Attribute;
using vorn::common::geodata::Domain_Type;
using vorn::common::geodata::DomainRule;
using vorn::common::geodata::GeoIP;
using vorn::common::geodata::GeoIPList;
using vorn::common::geodata::GeoIPRule;
using vorn::common::geodata::GeoSite;
using vorn::common::geodata::GeoSiteList;
using vorn::common::geodata::GeoSiteRule;
using vorn::common::geodata::IPRule;

inline constexpr Domain_Type kSubstr = vorn::common::geodata::Domain_Type_Substr;
inline constexpr Domain_Type kRegex = vorn::common::geodata::Domain_Type_Regex;
inline constexpr Domain_Type kDomain =
    vorn::common::geodata::Domain_Type_RootDomain;
inline constexpr Domain_Type kFull = vorn::common::geodata::Domain_Type_Full;

// The text form of a type value: "Substr", "Regex", "Domain" or "Full", and
// the decimal number for any other value.
std::string TypeName(int type);

}  // namespace geodata

#endif  // COMMON_GEODATA_GEODAT_H_
