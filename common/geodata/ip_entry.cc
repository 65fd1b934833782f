// Streaming decode of one IP-list entry into a set source.
//
// Decoding the entry into messages costs one or two heap allocations per
// network, which for the largest entries of real lists dominates a query.
// The body is checked and walked here in place instead, and each network is
// handed on through one reused record. Only the plain shape of an entry is
// walked here: fields code (1), cidr (2) and reverse_match (3) with their
// own wire types, and in a network ip (1) and prefix (2). Anything else
// (unknown fields, groups, other wire types, a code that is not UTF-8,
// over-long varints) goes to loadIP, whose decoder then decides, so that the
// records and errors are always exactly the ones loadIP gives.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/geodata/internal.h"
#include "common/text/text.h"

namespace geodata {
namespace {

// A varint of at most `maxBytes` bytes.
bool readVarint(const uint8_t*& p, const uint8_t* end, int maxBytes,
                uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < maxBytes && p < end; ++i) {
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = v;
      return true;
    }
  }
  return false;
}

// A length-delimited value after its tag.
bool readBytes(const uint8_t*& p, const uint8_t* end, std::string_view* out) {
  uint64_t n;
  if (!readVarint(p, end, 5, &n) || n > uint64_t(end - p)) return false;
  *out = std::string_view(reinterpret_cast<const char*>(p), size_t(n));
  p += n;
  return true;
}

// One network: last ip and last prefix win, as in the message decoder. The
// prefix is read as uint32 from a varint of at most 5 bytes.
bool decodeCIDR(std::string_view body, std::string_view* ip, uint32_t* prefix) {
  auto p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* end = p + body.size();
  *ip = {};
  *prefix = 0;
  while (p < end) {
    uint64_t tag;
    if (!readVarint(p, end, 5, &tag)) return false;
    if (tag == (1 << 3 | 2)) {
      if (!readBytes(p, end, ip)) return false;
    } else if (tag == (2 << 3 | 0)) {
      uint64_t v;
      if (!readVarint(p, end, 5, &v) || v > UINT32_MAX) return false;
      *prefix = uint32_t(v);
    } else {
      return false;
    }
  }
  return true;
}

// Walks the entry, calling onCIDR(ip, prefix) per network when `emit`.
// False when the entry is not of the plain shape.
template <typename F>
bool walkEntry(std::string_view body, bool emit, F&& onCIDR) {
  auto p = reinterpret_cast<const uint8_t*>(body.data());
  const uint8_t* end = p + body.size();
  while (p < end) {
    uint64_t tag;
    if (!readVarint(p, end, 5, &tag)) return false;
    std::string_view v;
    if (tag == (1 << 3 | 2)) {
      if (!readBytes(p, end, &v) || !common::text::ValidUTF8(v)) return false;
    } else if (tag == (2 << 3 | 2)) {
      std::string_view ip;
      uint32_t prefix;
      if (!readBytes(p, end, &v) || !decodeCIDR(v, &ip, &prefix)) return false;
      if (emit) onCIDR(ip, prefix);
    } else if (tag == (3 << 3 | 0)) {
      uint64_t b;
      if (!readVarint(p, end, 5, &b)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

common::Error streamIPEntry(std::string_view file, std::string_view code,
                            const CIDRAdd& add) {
  common::Result<std::string> body = loadFile(file, code);
  if (!body) return body.error();
  auto none = [](std::string_view, uint32_t) {};
  if (walkEntry(*body, false, none)) {
    CIDR rec;
    walkEntry(*body, true, [&](std::string_view ip, uint32_t prefix) {
      // Assigning in place keeps the record's buffer: no allocation per network.
      rec.mutable_ip()->assign(ip.data(), ip.size());
      rec.set_prefix(prefix);
      add(rec);
    });
    return common::Error();
  }
  std::string().swap(*body);
  common::Result<std::vector<CIDR>> cidrs = loadIP(file, code);
  if (!cidrs) return cidrs.error();
  for (CIDR& c : *cidrs) {
    CIDR rec = std::move(c);
    add(rec);
  }
  return common::Error();
}

}  // namespace geodata
