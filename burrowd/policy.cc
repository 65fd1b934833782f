#include "burrowd/policy.h"

#include <simdjson.h>

#include <string>

#include "common/utf8/utf8.h"

namespace burrowd {

using common::net::Prefix;

bool enrolledUser(std::string_view record, uint32_t peer, uint32_t console) {
  std::string_view digits = common::utf8::TrimSpace(record);
  if (digits.empty()) return false;
  uint64_t uid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    uid = uid * 10 + static_cast<uint64_t>(c - '0');
    if (uid > UINT32_MAX) return false;
  }
  return uid >= kMinEnrolledUid && uid == peer && peer == console;
}

namespace {

common::Error invalidRouteList() {
  return common::Error::Plain("invalid route list");
}

}  // namespace

common::Result<std::vector<Prefix>> parseRoutes(std::string_view line) {
  // The DOM parser validates the whole document, so text after the array is
  // refused along with everything else that is not one JSON value.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(line);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    return common::Fail(invalidRouteList());
  }
  // A null list decodes to no entries and is refused as empty below.
  std::vector<std::optional<Prefix>> entries;
  if (!root.is_null()) {
    simdjson::dom::array array;
    if (root.get_array().get(array) != simdjson::SUCCESS) {
      return common::Fail(invalidRouteList());
    }
    for (simdjson::dom::element item : array) {
      if (entries.size() > kMaxRoutes) break;  // refused below either way
      if (item.is_null()) {
        entries.emplace_back();
        continue;
      }
      std::string_view text;
      if (item.get_string().get(text) != simdjson::SUCCESS) {
        return common::Fail(invalidRouteList());
      }
      if (text.empty()) {
        entries.emplace_back();
        continue;
      }
      std::optional<Prefix> prefix = common::net::ParsePrefix(text);
      if (!prefix) return common::Fail(invalidRouteList());
      entries.push_back(std::move(prefix));
    }
  }
  if (entries.empty() || entries.size() > kMaxRoutes) {
    return common::Fail(invalidRouteList());
  }
  std::vector<Prefix> routes;
  routes.reserve(entries.size());
  for (std::optional<Prefix>& entry : entries) {
    if (!validNetwork(entry)) {
      return common::Fail(common::Error::Plain("invalid network"));
    }
    routes.push_back(std::move(*entry));
  }
  return routes;
}

bool validNetwork(const std::optional<Prefix>& prefix) {
  if (!prefix || prefix->bits <= 0) return false;
  if (prefix->addr.Masked(prefix->bits) != prefix->addr) return false;
  return prefix->addr.Is4() || prefix->bits == 1;
}

}  // namespace burrowd
