/*
 * Writes the literal in one pass over the input, appending to the caller's string. ASCII bytes are
 * escaped or copied one at a time; from 0x80 up the UTF-8 decoder decides between copying a
 * sequence and a replacement escape.
 */
#include "common/json/json_string.h"

#include <cstddef>
#include <cstdint>

#include "common/utf8/hex.h"
#include "common/utf8/utf8.h"

namespace common::json {

namespace {

void appendShortEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(utf8::kHexDigits[c >> 4]);
  out.push_back(utf8::kHexDigits[c & 15]);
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
    size_t len;
    int32_t r = utf8::DecodeRune(s, i, &len);
    if (r < 0) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, len));
    }
    // Reached on failure too, so the decoder must report a nonzero length even for a malformed
    // byte or the loop would not advance.
    i += len;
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
