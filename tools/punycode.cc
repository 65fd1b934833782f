/*
 * Turns a dotted name into ASCII one label at a time. ASCIIName validates and lower-cases the
 * whole name, copies ASCII labels through, and passes the code points of the others to encode,
 * which appends to the same output string. A failure in one label gives nullopt for the whole
 * name.
 */
#include "tools/punycode.h"

#include <cstdint>
#include <vector>

#include "common/text/text.h"

namespace ruletool {
namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38,
                   kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Values 0 to 25 give a to z, 26 to 35 give 0 to 9.
char digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// RFC 3492's encoder over one label's code points; false on overflow.
bool encode(const std::vector<uint32_t>& in, std::string& out) {
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  uint32_t h = 0;
  for (uint32_t c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++h;
    }
  }
  const uint32_t b = h;
  if (b > 0) out += '-';
  const auto total = static_cast<uint32_t>(in.size());
  while (h < total) {
    // The smallest code point not yet written; those below n are done.
    uint32_t m = UINT32_MAX;
    for (uint32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    // Tested by division before multiplying, so delta cannot wrap.
    if (m - n > (UINT32_MAX - delta) / (h + 1)) return false;
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : in) {
      if (c < n && ++delta == 0) return false;
      if (c != n) continue;
      // For "bücher" delta is 124 * 6 + 1 = 745 here, written as digits 10, 21, 0: "kva".
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      // h == b holds only for the label's first non-ASCII point, whose delta is divided by kDamp
      // instead of 2.
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return true;
}

}  // namespace

std::optional<std::string> ASCIIName(std::string_view name) {
  if (!common::text::ValidUTF8(name)) return std::nullopt;
  const std::string lower = common::text::ToLower(name);
  std::string out;
  std::string_view rest = lower;
  while (true) {
    const size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    std::vector<uint32_t> points;
    bool ascii = true;
    for (size_t i = 0; i < label.size();) {
      size_t len = 1;
      const int32_t r = common::text::DecodeRune(label, i, &len);
      if (r < 0) return std::nullopt;
      ascii = ascii && r < 0x80;
      points.push_back(static_cast<uint32_t>(r));
      i += len;
    }
    // An empty label counts as ASCII, so leading, trailing and doubled dots are kept.
    if (ascii) {
      out.append(label);
    } else {
      out += "xn--";
      if (!encode(points, out)) return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace ruletool
