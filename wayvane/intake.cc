#include "wayvane/intake.h"

#include <simdjson.h>

#include <array>
#include <cstdio>

#include "common/json/json_string.h"
#include "common/text/text.h"

namespace wayvane {

namespace {

using common::Error;
using common::Fail;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Nothing reaches the caller but "failed"; the reason helps in tests only.
Error decodeError(std::string_view why) {
  return Error::Plain(std::string("json: ") + std::string(why));
}

// The index of the field `key` names in `names`, or -1. An exact match wins
// over a match under simple case folding.
template <size_t N>
int fieldIndex(const std::array<std::string_view, N>& names,
               std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (common::text::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error readString(element v, std::string& out) {
  if (v.type() == element_type::NULL_VALUE) return {};
  std::string_view s;
  if (v.get_string().get(s)) return decodeError("expected a string");
  out.assign(s);
  return {};
}

// A JSON array into `out`, one element at a time through `readOne`; null
// empties the list and a null element stays a zero value.
template <typename T, typename ReadOne>
Error readList(element v, std::vector<T>& out, ReadOne readOne) {
  out.clear();
  if (v.type() == element_type::NULL_VALUE) return {};
  simdjson::dom::array arr;
  if (v.get_array().get(arr)) return decodeError("expected an array");
  out.reserve(arr.size());
  for (element item : arr) {
    out.emplace_back();
    if (Error e = readOne(item, out.back())) return e;
  }
  return {};
}

Error readStrings(element v, std::vector<std::string>& out) {
  return readList(v, out, readString);
}

constexpr std::array<std::string_view, 7> kRuleFields = {
    "Type", "Network", "Port", "OutboundTag", "InboundTag", "IP", "Domain"};

Error readRule(element v, rule& r) {
  if (v.type() == element_type::NULL_VALUE) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return decodeError("expected an object");
  for (auto field : obj) {
    Error e;
    switch (fieldIndex(kRuleFields, field.key)) {
      case 0: e = readString(field.value, r.Type); break;
      case 1: e = readString(field.value, r.Network); break;
      case 2: e = readString(field.value, r.Port); break;
      case 3: e = readString(field.value, r.OutboundTag); break;
      case 4: e = readStrings(field.value, r.InboundTag); break;
      case 5: e = readStrings(field.value, r.IP); break;
      case 6: e = readStrings(field.value, r.Domain); break;
      default: return decodeError("unknown field");
    }
    if (e) return e;
  }
  return {};
}

constexpr std::array<std::string_view, 8> kQueryFields = {
    "Mode", "Answer", "Address", "Network",
    "Inbound", "Default", "Port", "Rules"};

Error readPort(element v, int64_t& out) {
  switch (v.type()) {
    case element_type::NULL_VALUE:
      return {};
    case element_type::INT64:
      out = v.get_int64().value_unsafe();
      return {};
    default:
      // Fractions, exponents and values beyond 64 bits are no integers here.
      return decodeError("expected an integer");
  }
}

Error readRules(element v, std::vector<rule>& out) {
  return readList(v, out, readRule);
}

}  // namespace

size_t decodePadding() { return simdjson::SIMDJSON_PADDING; }

common::Result<query> decodeQuery(const char* padded, size_t size) {
  simdjson::dom::parser parser;
  element root;
  // The parser checks the whole text: one value, valid UTF-8, nothing but
  // white space after it.
  if (parser.parse(padded, size, false).get(root)) {
    return Fail(decodeError("malformed"));
  }
  query q;
  if (root.type() == element_type::NULL_VALUE) return q;
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return Fail(decodeError("expected an object"));
  for (auto field : obj) {
    Error e;
    switch (fieldIndex(kQueryFields, field.key)) {
      case 0: e = readString(field.value, q.Mode); break;
      case 1: e = readString(field.value, q.Answer); break;
      case 2: e = readString(field.value, q.Address); break;
      case 3: e = readString(field.value, q.Network); break;
      case 4: e = readString(field.value, q.Inbound); break;
      case 5: e = readString(field.value, q.Default); break;
      case 6: e = readPort(field.value, q.Port); break;
      case 7: e = readRules(field.value, q.Rules); break;
      default: return Fail(decodeError("unknown field"));
    }
    if (e) return Fail(e);
  }
  return q;
}

std::string marshalDecision(const Decision& d) {
  std::string out = "{\"action\":";
  common::json::AppendString(out, d.Action);
  out += ",\"rule\":";
  out += std::to_string(d.Rule);
  out += ",\"reason\":";
  common::json::AppendString(out, d.Reason);
  out += ",\"needsIP\":";
  out += d.NeedsIP ? "true" : "false";
  out += "}\n";
  return out;
}

}  // namespace wayvane
