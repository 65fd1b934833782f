// Hand-made wire-format bytes for the rule-data store's tests.
#ifndef COMMON_GEODATA_WIRE_TEST_UTIL_H_
#define COMMON_GEODATA_WIRE_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/varint/varint.h"

namespace geodata::wiretest {

inline std::string varint(uint64_t v) {
  std::string out;
  common::varint::Append(out, v);
  return out;
}

inline std::string tag(uint64_t number, uint32_t type) {
  return varint(number << 3 | type);
}

inline std::string bytesField(uint64_t number, std::string_view body) {
  return tag(number, 2) + varint(body.size()) + std::string(body);
}

inline std::string varintField(uint64_t number, uint64_t v) {
  return tag(number, 0) + varint(v);
}

// Domain record fields.
inline std::string attr(std::string_view key) {
  return bytesField(1, key) + varintField(2, 1);
}
inline std::string domain(int type, std::string_view value,
                          std::string_view attrs = "") {
  return (type ? varintField(1, static_cast<uint64_t>(type)) : "") +
         bytesField(2, value) + std::string(attrs);
}

// A GeoSite or GeoIP body that starts with its code, and a top-level entry.
inline std::string entry(std::string_view code, std::string_view rest) {
  return bytesField(1, bytesField(1, code) + std::string(rest));
}

}  // namespace geodata::wiretest

#endif  // COMMON_GEODATA_WIRE_TEST_UTIL_H_
