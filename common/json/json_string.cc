#include "common/json/json_string.h"

#include <cstddef>
#include <cstdint>

namespace common::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendShortEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there does not begin one. REQUIRES: s[i] >= 0x80.
size_t sequenceLength(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c > 0xf4 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t v = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
  for (size_t j = 1; j < len; j++) {
    unsigned char d = static_cast<unsigned char>(s[i + j]);
    if ((d & 0xc0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3f);
  }
  bool ok = len == 2 ||
            (len == 3 && v >= 0x800 && (v < 0xd800 || v > 0xdfff)) ||
            (len == 4 && v >= 0x10000 && v <= 0x10ffff);
  if (!ok) return 0;
  *cp = v;
  return len;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&': appendShortEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendShortEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t len = sequenceLength(s, i, &cp);
    if (len == 0) {
      out.append("\\ufffd");
      i++;
    } else {
      if (cp == 0x2028 || cp == 0x2029) {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

}  // namespace common::json
