#include "burrowd/policy.h"

#include <array>
#include <cstdint>
#include <string>

#include "common/json/json_reader.h"
#include "common/utf8/utf8.h"

namespace burrowd {

using common::net::Prefix;

bool enrolledUser(std::string_view record, uint32_t peer, uint32_t console) {
  if (record.size() > kMaxRecordBytes) return false;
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
  using common::json::Kind;
  common::json::Reader in(line);
  auto kind = in.Peek();
  if (!kind) return common::Fail(invalidRouteList());
  // A null list decodes to no entries and is refused as empty below.
  std::vector<std::optional<Prefix>> entries;
  if (*kind == Kind::kNull) {
    if (!in.ReadNull().ok()) return common::Fail(invalidRouteList());
  } else if (*kind == Kind::kArray) {
    if (!in.EnterArray().ok()) return common::Fail(invalidRouteList());
    std::string text;
    for (;;) {
      auto more = in.NextElement();
      if (!more) return common::Fail(invalidRouteList());
      if (!*more) break;
      // Too long a list is refused whatever follows.
      if (entries.size() == kMaxRoutes) return common::Fail(invalidRouteList());
      auto item = in.Peek();
      if (!item) return common::Fail(invalidRouteList());
      if (*item == Kind::kNull) {
        if (!in.ReadNull().ok()) return common::Fail(invalidRouteList());
        entries.emplace_back();
        continue;
      }
      if (*item != Kind::kString || !in.ReadString(text).ok()) {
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
  } else {
    return common::Fail(invalidRouteList());
  }
  // Only white space may follow the list: a second value or anything else
  // is refused.
  if (!in.Finish().ok()) return common::Fail(invalidRouteList());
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
  if (!prefix->addr.Is4()) return prefix->bits == 1;
  // route reads a destination whose first byte is 0 as a shorter network
  // number and shifts it up (0.128.0.0/9 lands as 128.0.0.0/9), so such a
  // network would be installed somewhere else; only 0.0.0.0 itself stays.
  std::array<uint8_t, 4> b = prefix->addr.As4();
  return b[0] != 0 || (b[1] == 0 && b[2] == 0 && b[3] == 0);
}

}  // namespace burrowd
