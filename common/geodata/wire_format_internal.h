// The protobuf wire format of rule-data files, private to the rule engine
// (wire_format.cc): wire types, the tags of every field the engine reads
// in place, the heads its walks compare whole, and the field reader the
// site decoder is built on.
//
// Every tag the engine reads in place fits one byte: field numbers below 16.
// A walk that compares several bytes at once loads them as one
// little-endian word (loadWord) and compares it with a head built here from
// the same tags, so that a tag changes in one place.
#ifndef COMMON_GEODATA_WIRE_FORMAT_INTERNAL_H_
#define COMMON_GEODATA_WIRE_FORMAT_INTERNAL_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace geodata {

// Wire types.
inline constexpr uint32_t kWireVarint = 0;
inline constexpr uint32_t kWireFixed64 = 1;
inline constexpr uint32_t kWireBytes = 2;
inline constexpr uint32_t kWireStartGroup = 3;
inline constexpr uint32_t kWireEndGroup = 4;
inline constexpr uint32_t kWireFixed32 = 5;

// A field's key: its number and wire type as its tag encodes them.
constexpr uint64_t keyOf(uint32_t number, uint32_t type) {
  return uint64_t{number} << 3 | type;
}

// The one byte a tag of field `number` (1 to 15) takes.
consteval uint8_t tagByte(uint32_t number, uint32_t type) {
  if (number == 0 || number > 15 || type > kWireFixed32) {
    throw "a one-byte tag has a field number from 1 to 15";
  }
  return static_cast<uint8_t>(keyOf(number, type));
}

// A rule-data file: GeoSiteList and GeoIPList, one entry per record.
inline constexpr uint8_t kEntryTag = tagByte(1, kWireBytes);

// An entry's body starts with its code, a GeoSite's and a GeoIP's alike:
// the scan for an entry reads no further.
inline constexpr uint8_t kCodeTag = tagByte(1, kWireBytes);

// GeoSite: code, then the domain records.
inline constexpr uint8_t kSiteCodeTag = kCodeTag;
inline constexpr uint8_t kSiteDomainTag = tagByte(2, kWireBytes);
// Domain: type, value, attributes.
inline constexpr uint8_t kDomainTypeTag = tagByte(1, kWireVarint);
inline constexpr uint8_t kDomainValueTag = tagByte(2, kWireBytes);
inline constexpr uint8_t kDomainAttributeTag = tagByte(3, kWireBytes);
// Domain.Attribute: key, then a bool or an int value.
inline constexpr uint8_t kAttributeKeyTag = tagByte(1, kWireBytes);
inline constexpr uint8_t kAttributeBoolTag = tagByte(2, kWireVarint);
inline constexpr uint8_t kAttributeIntTag = tagByte(3, kWireVarint);
// The two value tags differ in one bit: (b | kAttributeValueBit) ==
// kAttributeIntTag holds for either and nothing else.
inline constexpr uint8_t kAttributeValueBit =
    kAttributeBoolTag ^ kAttributeIntTag;
static_assert((kAttributeBoolTag | kAttributeValueBit) == kAttributeIntTag &&
              (kAttributeValueBit & (kAttributeValueBit - 1)) == 0);

// GeoIP: code, the networks, reverse_match.
inline constexpr uint8_t kIPCodeTag = kCodeTag;
inline constexpr uint8_t kIPCIDRTag = tagByte(2, kWireBytes);
inline constexpr uint8_t kIPReverseTag = tagByte(3, kWireVarint);
// CIDR: ip, prefix.
inline constexpr uint8_t kCIDRIPTag = tagByte(1, kWireBytes);
inline constexpr uint8_t kCIDRPrefixTag = tagByte(2, kWireVarint);

// The eight bytes at p as one word, the first byte lowest. The heads below
// are laid out for it, byte k of a record at bits 8k.
inline uint64_t loadWord(const void* p) {
  static_assert(std::endian::native == std::endian::little,
                "heads and tails are compared as little-endian words");
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Byte `b` at offset `at` of a word loadWord read.
constexpr uint64_t byteAt(unsigned at, uint64_t b) { return b << (8 * at); }

// The head of a domain record with a type, as site lists write nearly every
// record: domain tag, record length, type tag, type, value tag, value
// length. The mask keeps the tags; the lengths and the type vary.
inline constexpr uint64_t kTypedHeadMask =
    byteAt(0, 0xFF) | byteAt(2, 0xFF) | byteAt(4, 0xFF);
inline constexpr uint64_t kTypedHead = byteAt(0, kSiteDomainTag) |
                                       byteAt(2, kDomainTypeTag) |
                                       byteAt(4, kDomainValueTag);
// A record of type 0, which encoders leave out: domain tag, record length,
// value tag, value length.
inline constexpr uint64_t kUntypedHeadMask = byteAt(0, 0xFF) | byteAt(2, 0xFF);
inline constexpr uint64_t kUntypedHead =
    byteAt(0, kSiteDomainTag) | byteAt(2, kDomainValueTag);

// Where the parts of those heads lie, from the record's first byte: its
// length and the first byte after the head; in a typed head the type, the
// value's length and the value, in an untyped one the value's length and
// the value.
inline constexpr size_t kRecordLengthAt = 1;
inline constexpr size_t kRecordBodyAt = 2;
inline constexpr size_t kTypedTypeAt = 3;
inline constexpr size_t kTypedValueLengthAt = 5;
inline constexpr size_t kTypedValueAt = 6;
inline constexpr size_t kUntypedValueLengthAt = 3;
inline constexpr size_t kUntypedValueAt = 4;
// An attribute as lists write it: its tag and length, then the key's tag,
// length and bytes, then at most a value field of two bytes.
inline constexpr size_t kAttributeLengthAt = 1;
inline constexpr size_t kAttributeKeyTagAt = 2;
inline constexpr size_t kAttributeKeyLengthAt = 3;
inline constexpr size_t kAttributeKeyAt = 4;

// One wire-format field: `key` is keyOf(number, wire type); `bytes` (wire
// type 2) is a view into the input; `length` counts tag and value together.
// The decoders' walks set only the members of the field's wire type.
struct field {
  uint64_t key;
  std::string_view bytes;
  uint64_t varint;
  size_t length;

  uint32_t number() const { return static_cast<uint32_t>(key >> 3); }
  uint32_t wireType() const { return static_cast<uint32_t>(key & 7); }
};

// Reads the field at the start of `in`. A field that runs past the end of
// `in` fails with ErrUnexpectedEOF; a number above 536,870,911 with "invalid
// field number N"; malformed wire data with a plain wire-format error. Groups
// are skipped whole.
common::Result<field> consumeField(std::string_view in);

// consumeField for the decoders' inner loops, into the caller's locals.
// Fields with a one-byte tag and a one-byte varint or length, nearly every
// field of a site entry, are read inline; everything else goes through
// consumeField (nextFieldSlow). Unlike the rest of the engine these answer
// a bool and leave the failure in `err`: they are inlined into the walks,
// which keep the field and the flag in registers, and an Error returned by
// value on every field costs the walk a copy and a test of it.
[[gnu::noinline]] bool nextFieldSlow(std::string_view in, field& f,
                                     common::Error& err);

[[gnu::always_inline]] inline bool nextField(std::string_view in, field& f,
                                             common::Error& err) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  if (n >= 2 && p[0] < 0x80 && p[0] >= 8 && p[1] < 0x80) {
    const uint32_t type = p[0] & 7;
    if (type == kWireBytes && p[1] <= n - 2) {
      f.key = p[0];
      f.bytes = std::string_view(in.data() + 2, p[1]);
      f.length = 2 + size_t{p[1]};
      return true;
    }
    if (type == kWireVarint) {
      f.key = p[0];
      f.varint = p[1];
      f.length = 2;
      return true;
    }
  }
  return nextFieldSlow(in, f, err);
}

// True when no byte of the n bytes at p is above 0x7F: a few word-wide ORs
// that overlap at the ends, so that short strings take no byte loop.
inline bool shortASCII(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  if (n >= 8) {
    uint64_t w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    acc |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    acc = a | b;
  } else if (n > 0) {
    acc = p[0] | p[n / 2] | p[n - 1];
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Whether a string field's bytes are valid UTF-8. Values are nearly always
// ASCII, which shortASCII decides; only text with a high bit set goes
// through the full check, out of line.
bool validUTF8Text(std::string_view s);
inline bool validUTF8(std::string_view s) {
  return shortASCII(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ||
         validUTF8Text(s);
}

// The error returned for every invalid UTF-8 string field. Inline, so that
// the decoders' loops that may return it see all of it.
common::Error newInvalidUTF8();
inline const common::Error& errInvalidUTF8() {
  static const common::Error* e = new common::Error(newInvalidUTF8());
  return *e;
}

}  // namespace geodata

#endif  // COMMON_GEODATA_WIRE_FORMAT_INTERNAL_H_
