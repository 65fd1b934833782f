/*
 * Turns the address of a query into a normalized name and classifies it as an IP literal, a
 * well-formed name or neither. FromAddress runs the steps in order, and the later checks work on
 * the trimmed, lower-cased name that DestinationName returns. The free functions take names as
 * they are and do not normalize them, so a caller with raw input has to do that first.
 */
#include "common/destination/destination.h"

#include "common/text/text.h"

namespace common::destination {

Destination Destination::FromAddress(std::string_view address) {
  Destination d;
  d.name_ = DestinationName(address);
  d.ip_ = IPLiteral(d.name_);
  d.wellFormed_ = !d.ip_ && WellFormedLabels(d.name_);
  d.numeric_ = d.wellFormed_ && NumericHost(d.name_);
  return d;
}

std::string Destination::ip16() const {
  if (!ip_) return std::string();
  const auto& b = ip_->As16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Upper-case letters are refused, not folded.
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
  // Drops one dot only: "a.." becomes "a.", whose empty last label WellFormedLabels then refuses.
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return common::text::ToLower(trimmed);
}

std::optional<common::net::Addr> IPLiteral(std::string_view name) {
  auto a = common::net::ParseAddr(name);
  if (!a || !a->zone().empty()) return std::nullopt;
  return a;
}

std::string DestinationIP(std::string_view name) {
  auto a = IPLiteral(name);
  if (!a) return std::string();
  const auto& b = a->As16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

bool WellFormedLabels(std::string_view name) {
  if (name.size() > kMaxNameLength) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(
        start, dot == std::string_view::npos ? std::string_view::npos
                                             : dot - start);
    // An empty label fails here, which rules out the empty name, "a..b" and a leading or trailing
    // dot.
    if (!ValidLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool WellFormedName(std::string_view name) {
  return WellFormedLabels(name) && !IPLiteral(name);
}

bool NumericHost(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  size_t i = 0;
  while (true) {
    // One part: "0x" and at least one hex digit, or at least one decimal
    // digit. A "0x" without hex digits after it is neither.
    const size_t start = i;
    // Tried before decimal, which would take the "0" and stop at the "x". For "0x7f.1" this part
    // ends at the dot and "1" follows as decimal, giving true. Neither the size nor the number of
    // parts is limited.
    if (name.size() - i >= 3 && name[i] == '0' && name[i + 1] == 'x' &&
        hex(name[i + 2])) {
      i += 3;
      while (i < name.size() && hex(name[i])) ++i;
    } else {
      while (i < name.size() && digit(name[i])) ++i;
      if (i == start) return false;
    }
    if (i == name.size()) return true;
    if (name[i] != '.') return false;
    ++i;
  }
}

}  // namespace common::destination
