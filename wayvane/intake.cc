#include "wayvane/intake.h"

#include <array>
#include <cstdio>

#include "common/json/json_reader.h"
#include "common/json/json_string.h"
#include "common/text/text.h"

namespace wayvane {

namespace {

using common::Error;
using common::Fail;
using common::json::Kind;
using common::json::Reader;

// wayvane prints none of these; the tool that explains a query shows the
// reason, the key it was in and the byte where reading stopped.
Error decodeError(const Reader& in, std::string_view why) {
  return Error::Plain(common::Concat("json: ", why, " at offset ", in.Offset()));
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

Error readString(Reader& in, std::string& out) {
  auto kind = in.Peek();
  if (!kind) return kind.error();
  if (*kind == Kind::kNull) return in.ReadNull();
  if (*kind != Kind::kString) return decodeError(in, "expected a string");
  return in.ReadString(out);
}

// A JSON array into `out`, one element at a time through `readOne`; null
// empties the list and a null element stays a zero value.
template <typename T, typename ReadOne>
Error readList(Reader& in, std::vector<T>& out, ReadOne readOne) {
  out.clear();
  auto kind = in.Peek();
  if (!kind) return kind.error();
  if (*kind == Kind::kNull) return in.ReadNull();
  if (*kind != Kind::kArray) return decodeError(in, "expected an array");
  if (Error e = in.EnterArray(); !e.ok()) return e;
  for (;;) {
    auto more = in.NextElement();
    if (!more) return more.error();
    if (!*more) return {};
    out.emplace_back();
    if (Error e = readOne(in, out.back()); !e.ok()) return e;
  }
}

Error readStrings(Reader& in, std::vector<std::string>& out) {
  return readList(in, out, readString);
}

// The fields of the object that comes next, each handed with its index in
// `names` to `readField`; an unknown key is an error.
template <size_t N, typename ReadField>
Error readObject(Reader& in, const std::array<std::string_view, N>& names,
                 ReadField readField) {
  if (Error e = in.EnterObject(); !e.ok()) return e;
  std::string key;
  for (;;) {
    auto more = in.NextKey(key);
    if (!more) return more.error();
    if (!*more) return {};
    int field = fieldIndex(names, key);
    if (field < 0) {
      std::string quoted;
      common::json::AppendString(quoted, key);
      return decodeError(in, "unknown key " + quoted);
    }
    if (Error e = readField(field); !e.ok()) {
      std::string quoted;
      common::json::AppendString(quoted, key);
      return Error::Plain(common::Concat("json: in ", quoted, ": ",
                                         std::string_view(e.message()).substr(6)));
    }
  }
}

constexpr std::array<std::string_view, 7> kRuleFields = {
    "Type", "Network", "Port", "OutboundTag", "InboundTag", "IP", "Domain"};

Error readRule(Reader& in, rule& r) {
  auto kind = in.Peek();
  if (!kind) return kind.error();
  if (*kind == Kind::kNull) return in.ReadNull();
  if (*kind != Kind::kObject) return decodeError(in, "expected an object");
  return readObject(in, kRuleFields, [&](int field) -> Error {
    switch (field) {
      case 0: return readString(in, r.Type);
      case 1: return readString(in, r.Network);
      case 2: return readString(in, r.Port);
      case 3: return readString(in, r.OutboundTag);
      case 4: return readStrings(in, r.InboundTag);
      case 5: return readStrings(in, r.IP);
      default: return readStrings(in, r.Domain);
    }
  });
}

constexpr std::array<std::string_view, 8> kQueryFields = {
    "Mode", "Answer", "Address", "Network",
    "Inbound", "Default", "Port", "Rules"};

Error readPort(Reader& in, int64_t& out) {
  auto kind = in.Peek();
  if (!kind) return kind.error();
  if (*kind == Kind::kNull) return in.ReadNull();
  // Fractions, exponents and values beyond 64 bits are no integers here.
  if (*kind != Kind::kNumber) return decodeError(in, "expected an integer");
  auto port = in.ReadInt64();
  if (!port) return port.error();
  out = *port;
  return {};
}

Error readRules(Reader& in, std::vector<rule>& out) {
  return readList(in, out, readRule);
}

Error readQuery(Reader& in, query& q) {
  auto kind = in.Peek();
  if (!kind) return kind.error();
  if (*kind == Kind::kNull) return in.ReadNull();
  if (*kind != Kind::kObject) return decodeError(in, "expected an object");
  return readObject(in, kQueryFields, [&](int field) -> Error {
    switch (field) {
      case 0: return readString(in, q.Mode);
      case 1: return readString(in, q.Answer);
      case 2: return readString(in, q.Address);
      case 3: return readString(in, q.Network);
      case 4: return readString(in, q.Inbound);
      case 5: return readString(in, q.Default);
      case 6: return readPort(in, q.Port);
      default: return readRules(in, q.Rules);
    }
  });
}

}  // namespace

common::Result<query> decodeQuery(std::string_view input) {
  // Every value is read or refused on the way, so once the reader finds
  // nothing but white space after it, the whole text was one JSON value.
  Reader in(input);
  query q;
  if (Error e = readQuery(in, q); !e.ok()) return Fail(e);
  if (Error e = in.Finish(); !e.ok()) return Fail(e);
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
