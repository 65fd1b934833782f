// Test helper for the reader's tests and fuzz target: a document read value
// by value and written out again.
#ifndef COMMON_JSON_TESTING_H_
#define COMMON_JSON_TESTING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_reader.h"
#include "common/json/json_string.h"

namespace common::json::testing {

// `text` read value by value through Peek and the typed reads and written
// out compactly (numbers as their text, each also handed to `onNumber`), or
// nullopt when the reader refuses it.
template <typename OnNumber>
std::optional<std::string> Rewrite(std::string_view text, OnNumber onNumber) {
  Reader r(text);
  std::string out, s;
  std::vector<bool> open;  // true: an object
  bool atValue = true;
  for (;;) {
    if (atValue) {
      auto kind = r.Peek();
      if (!kind) return std::nullopt;
      Error e;
      switch (*kind) {
        case Kind::kNull:
          e = r.ReadNull();
          out += "null";
          break;
        case Kind::kBool: {
          auto b = r.ReadBool();
          if (!b) return std::nullopt;
          out += *b ? "true" : "false";
          break;
        }
        case Kind::kNumber: {
          auto n = r.ReadNumberText();
          if (!n) return std::nullopt;
          onNumber(*n);
          out += *n;
          break;
        }
        case Kind::kString:
          e = r.ReadString(s);
          AppendString(out, s);
          break;
        case Kind::kArray:
          e = r.EnterArray();
          out += '[';
          open.push_back(false);
          break;
        case Kind::kObject:
          e = r.EnterObject();
          out += '{';
          open.push_back(true);
          break;
      }
      if (!e.ok()) return std::nullopt;
    }
    if (open.empty()) {
      if (!r.Finish().ok()) return std::nullopt;
      return out;
    }
    const bool first = out.back() == '[' || out.back() == '{';
    auto more = open.back() ? r.NextKey(s) : r.NextElement();
    if (!more) return std::nullopt;
    atValue = *more;
    if (!*more) {
      out += open.back() ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!first) out += ',';
    if (open.back()) {
      AppendString(out, s);
      out += ':';
    }
  }
}

inline std::optional<std::string> Rewrite(std::string_view text) {
  return Rewrite(text, [](std::string_view) {});
}

}  // namespace common::json::testing

#endif  // COMMON_JSON_TESTING_H_
