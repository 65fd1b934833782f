/*
 * One strict decoder picks the sequence length from the lead byte, checks the continuation bytes
 * and rejects malformed forms. Validation and trimming advance by the lengths it reports, with a
 * shortcut for ASCII bytes. Trimming works inward from both ends and returns a view into the
 * caller's bytes, so that storage must outlive the result.
 */
#include "common/utf8/utf8.h"

#include <cstdint>

namespace common::utf8 {

int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  *len = 1;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the string
  // fails without reading past it.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // Leads C0 and C1 could only encode values below 0x80, so they fall through to the final -1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return -1;
    *len = 2;
    return ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return -1;
    if (b0 == 0xE0 && p[1] < 0xA0) return -1;  // overlong
    if (b0 == 0xED && p[1] > 0x9F) return -1;  // surrogate
    *len = 3;
    return ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return -1;
    if (b0 == 0xF0 && p[1] < 0x90) return -1;  // overlong
    if (b0 == 0xF4 && p[1] > 0x8F) return -1;  // above U+10FFFF
    *len = 4;
    return ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return -1;
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits (2), the middle 6 (2) and the low 6 (0x2C), each
    // under its marker.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set top bit in any of the eight bytes stops the word loop, whatever the byte order; the
      // code below then steps up to that byte.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!IsSpace(b)) break;
      ++start;
      continue;
    }
    size_t len;
    int32_t r = DecodeRune(s, start, &len);
    if (r < 0 || !IsSpace(static_cast<char32_t>(r))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    unsigned char b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!IsSpace(b)) break;
      --end;
      continue;
    }
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t k = end - 1;
    while (k > start && end - k < 4 &&
           (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
      --k;
    }
    size_t len;
    int32_t r = DecodeRune(s, k, &len);
    // The sequence must end exactly at end. For x C2 85 85 the step back reaches C2, which decodes
    // to two bytes and leaves the last 85 over, so nothing is trimmed.
    if (r < 0 || k + len != end || !IsSpace(static_cast<char32_t>(r))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace common::utf8
