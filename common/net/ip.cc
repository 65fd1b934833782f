/*
 * Parses, formats and masks IP addresses and prefixes. Both families share one 16-byte array, with
 * IPv4 in bytes 12 to 15 behind the mapped prefix, so a separate flag tells a real IPv4 address
 * from an IPv4-mapped IPv6 one. ParseAddr picks the family and hands the text to parse4 or parse6;
 * ParsePrefix builds on ParseAddr, and Contains on Masked.
 */
#include "common/net/ip.h"

#include <cstdio>

#include "common/utf8/hex.h"

namespace common::net {

namespace {

constexpr Addr::Bytes16 kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0xff, 0xff, 0, 0, 0, 0};

using common::utf8::HexDigit;

// Dotted decimal into out[0..3]; false unless the whole text is one.
bool parse4(std::string_view s, uint8_t* out) {
  int field = 0;
  size_t i = 0;
  while (true) {
    // Each field must start with a digit, which refuses empty fields such as the one in "1..2.3".
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after every digit, so v cannot overflow however long the field is.
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zero
    out[field++] = static_cast<uint8_t>(v);
    // The fourth field must end the text; returning here also keeps field within out[0..3].
    if (field == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool parse6(std::string_view s, Addr::Bytes16& out) {
  out = {};
  int ellipsis = -1;  // byte offset where "::" stands
  size_t i = 0;
  int pos = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    // One group: hex digits, or a dotted tail.
    size_t start = i;
    int v = 0;
    // Stops after five digits, enough to detect an overlong group while keeping v small.
    while (i < s.size() && HexDigit(s[i]) >= 0 && i - start < 5) {
      v = v * 16 + HexDigit(s[i]);
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 4) {
      if (digits == 0) return false;
      // More than four hex digits may still be a dotted tail's field; the
      // tail check below decides. A five-digit group is an error otherwise.
    }
    if (i < s.size() && s[i] == '.') {
      // Dotted IPv4 tail: must be last and fit.
      if (pos > 12) return false;
      if (!parse4(s.substr(start), out.data() + pos)) return false;
      pos += 4;
      i = s.size();
      break;
    }
    if (digits > 4) return false;
    if (pos > 14) return false;
    out[pos] = static_cast<uint8_t>(v >> 8);
    out[pos + 1] = static_cast<uint8_t>(v);
    pos += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = pos;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single ":"
    }
    // All sixteen bytes are filled but text remains.
    if (pos == 16) return false;
  }
  if (ellipsis >= 0) {
    if (pos == 16) return false;  // "::" must stand for at least one group
    int n = 16 - pos;
    // Moves the groups after "::" to the end, highest byte first so that overlapping bytes are
    // read before being overwritten. For "1::2", ellipsis is 2, pos 4 and n 12: bytes 2 and 3 move
    // to 14 and 15, then bytes 2 to 13 are zeroed.
    for (int k = pos - 1; k >= ellipsis; --k) out[k + n] = out[k];
    for (int k = ellipsis; k < ellipsis + n; ++k) out[k] = 0;
  } else if (pos != 16) {
    return false;
  }
  return true;
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  a.b_ = kMappedPrefix;
  for (int i = 0; i < 4; ++i) a.b_[12 + i] = b[i];
  a.is4_ = true;
  return a;
}

Addr Addr::From16(const Bytes16& b) {
  Addr a;
  a.b_ = b;
  a.is4_ = false;
  return a;
}

bool Addr::Is4In6() const {
  // A real IPv4 address has the same leading bytes, so only the flag can rule it out.
  if (is4_) return false;
  for (int i = 0; i < 12; ++i) {
    if (b_[i] != kMappedPrefix[i]) return false;
  }
  return true;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

std::array<uint8_t, 4> Addr::As4() const {
  return {b_[12], b_[13], b_[14], b_[15]};
}

std::string Addr::Bytes() const {
  if (is4_) return std::string(reinterpret_cast<const char*>(b_.data()) + 12, 4);
  return std::string(reinterpret_cast<const char*>(b_.data()), 16);
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  if (!a.is4_) a.zone_ = std::move(zone);
  return a;
}

Addr Addr::Masked(int bits) const {
  // The result carries no zone, which lets Contains match an address whatever its zone.
  Addr a = WithoutZone();
  int total = BitLen();
  if (bits < 0) bits = 0;
  if (bits > total) bits = total;
  int offset = is4_ ? 12 : 0;
  for (int bit = bits; bit < total; ++bit) {
    int byte = offset + bit / 8;
    // Bit 0 is the most significant bit of the first address byte. For IPv4, bit 9 falls in byte
    // 13 and is cleared with mask 0xbf.
    a.b_[byte] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return a;
}

std::string Addr::String() const {
  char buf[64];
  if (is4_) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[12], b_[13], b_[14],
                  b_[15]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b_[2 * i] << 8 | b_[2 * i + 1]);
  // Longest run of at least two zero groups, first one on ties.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step: for 2001:db8::1, best is 2 and bestLen 5, so
      // i becomes 6 and then 7, the final group.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::optional<Addr> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> b;
  if (!parse4(text, b.data())) return std::nullopt;
  return Addr::From4(b);
}

std::optional<Addr> ParseAddr(std::string_view text) {
  for (char c : text) {
    if (c == ':') {
      std::string_view zone;
      size_t pct = text.find('%');
      if (pct != std::string_view::npos) {
        zone = text.substr(pct + 1);
        // Shortening text inside the loop over it is fine because every path from here returns.
        text = text.substr(0, pct);
        if (zone.empty()) return std::nullopt;
      }
      Addr::Bytes16 b;
      if (!parse6(text, b)) return std::nullopt;
      Addr a = Addr::From16(b);
      if (!zone.empty()) return a.WithZone(std::string(zone));
      return a;
    }
    if (c == '.') return ParseIPv4(text);
  }
  return std::nullopt;
}

bool Prefix::Contains(const Addr& a) const {
  // Needed because bits counts from the start of a 32-bit or a 128-bit address, so lengths do not
  // compare across families.
  if (a.Is4() != addr.Is4()) return false;
  return a.Masked(bits) == addr.Masked(bits);
}

std::string Prefix::String() const {
  return addr.String() + "/" + std::to_string(bits);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bitsText = text.substr(slash + 1);
  std::optional<Addr> a = ParseAddr(text.substr(0, slash));
  if (!a || !a->zone().empty()) return std::nullopt;
  // At most three digits keeps bits at 999 or less, so the sum below cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return std::nullopt;
  // Host bits are kept as written; Masked clears them.
  return Prefix{*a, bits};
}

}  // namespace common::net
