#include "common/destination/destination.h"

#include "common/net/ip.h"
#include "common/text/text.h"

namespace common::destination {

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string DestinationName(std::string_view address) {
  std::string_view trimmed = common::text::TrimSpace(address);
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return common::text::ToLower(trimmed);
}

std::string DestinationIP(std::string_view name) {
  auto a = common::net::ParseAddr(name);
  if (!a || !a->zone().empty()) return std::string();
  const auto& b = a->As16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

bool WellFormedName(std::string_view name) {
  if (name.size() > kMaxNameLength) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(
        start, dot == std::string_view::npos ? std::string_view::npos
                                             : dot - start);
    if (!ValidLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace common::destination
