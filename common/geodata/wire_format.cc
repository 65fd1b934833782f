// The wire-format reader under the site decoder: any field, groups
// included, checked the way the protobuf runtime checks it, for the records
// the decoder's walks leave to the general path.
#include "common/geodata/wire_format_internal.h"

#include <utility>

#include "common/geodata/engine_error_internal.h"
#include "common/text/text.h"
#include "common/varint/varint.h"

namespace geodata {

namespace {

constexpr uint64_t kMaxValidNumber = (uint64_t{1} << 29) - 1;
constexpr uint64_t kMaxTagNumber = (uint64_t{1} << 31) - 1;
constexpr int kMaxGroupDepth = 10000;

// Wire-format failures are the wire layer's own plain errors, made once.
const common::Error& wireError(int which) {
  static const common::Error* errs[] = {
      new common::Error(
          common::Error::Plain("wire format: field number out of range")),
      new common::Error(
          common::Error::Plain("wire format: varint longer than ten bytes")),
      new common::Error(
          common::Error::Plain("wire format: reserved wire type")),
      new common::Error(common::Error::Plain(
          "wire format: end-group marker outside its group")),
      new common::Error(
          common::Error::Plain("wire format: groups nested too deeply")),
  };
  return *errs[which];
}
enum { kErrNumber, kErrOverflow, kErrWireType, kErrEndGroup, kErrDepth };

using varintStatus = common::varint::Status;

inline const common::Error& varintError(varintStatus s) {
  return s == varintStatus::kTruncated ? common::ErrUnexpectedEOF()
                                       : wireError(kErrOverflow);
}

// Reads a tag; the number is range-checked the way the wire format does
// (1 to 2^31 - 1), not against the largest valid field number.
inline common::Error readTag(const uint8_t* p, size_t n, uint64_t* number,
                             uint32_t* type, size_t* used) {
  uint64_t tag;
  varintStatus s = common::varint::Read(p, n, &tag, used);
  if (s != varintStatus::kOK) return varintError(s);
  *number = tag >> 3;
  *type = static_cast<uint32_t>(tag & 7);
  if (*number == 0 || *number > kMaxTagNumber) return wireError(kErrNumber);
  return common::Error();
}

// The length of the value of a non-group field of wire type `type` at p, or
// an error. Wire type 2 also yields its bytes.
inline common::Error valueLength(const uint8_t* p, size_t n, uint32_t type,
                                 uint64_t* varint, size_t* offset,
                                 size_t* len) {
  switch (type) {
    case kWireVarint: {
      varintStatus s = common::varint::Read(p, n, varint, len);
      if (s != varintStatus::kOK) return varintError(s);
      *offset = 0;
      return common::Error();
    }
    case kWireBytes: {
      uint64_t size;
      size_t used;
      varintStatus s = common::varint::Read(p, n, &size, &used);
      if (s != varintStatus::kOK) return varintError(s);
      if (size > n - used) return common::ErrUnexpectedEOF();
      *offset = used;
      *len = used + static_cast<size_t>(size);
      return common::Error();
    }
    case kWireFixed64:
    case kWireFixed32: {
      size_t size = type == kWireFixed64 ? 8 : 4;
      if (size > n) return common::ErrUnexpectedEOF();
      *offset = 0;
      *len = size;
      return common::Error();
    }
    default:
      return wireError(kErrWireType);
  }
}

// Skips what follows the start tag of group `number`, up to and including
// its end tag, and returns the bytes taken. Kept out of line: groups occur
// only in damaged or foreign data, and the nesting stack is large.
[[gnu::noinline]] common::Error skipGroup(const uint8_t* p, size_t n,
                                          uint64_t number, size_t* taken) {
  uint32_t open[kMaxGroupDepth];
  int depth = 0;
  open[depth++] = static_cast<uint32_t>(number);
  size_t pos = 0;
  while (true) {
    uint64_t num = 0;
    uint32_t type = 0;
    size_t used = 0;
    if (common::Error e = readTag(p + pos, n - pos, &num, &type, &used);
        !e.ok()) {
      return e;
    }
    pos += used;
    if (type == kWireEndGroup) {
      if (num != open[depth - 1]) return wireError(kErrEndGroup);
      if (--depth == 0) {
        *taken = pos;
        return common::Error();
      }
      continue;
    }
    if (type == kWireStartGroup) {
      if (depth == kMaxGroupDepth) return wireError(kErrDepth);
      open[depth++] = static_cast<uint32_t>(num);
      continue;
    }
    uint64_t varint = 0;
    size_t offset = 0, len = 0;
    if (common::Error e =
            valueLength(p + pos, n - pos, type, &varint, &offset, &len);
        !e.ok()) {
      return e;
    }
    pos += len;
  }
}

}  // namespace

[[gnu::noinline]] bool nextFieldSlow(std::string_view in, field& f,
                                     common::Error& err) {
  common::Result<field> slow = consumeField(in);
  if (!slow) {
    err = std::move(slow.error());
    return false;
  }
  f = *slow;
  return true;
}

bool validUTF8Text(std::string_view s) { return common::text::ValidUTF8(s); }

common::Error newInvalidUTF8() {
  return newError("string field contains invalid UTF-8");
}

common::Result<field> consumeField(std::string_view in) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  field f{};
  uint64_t number = 0;
  uint32_t type = 0;
  size_t used = 0;
  if (common::Error e = readTag(p, n, &number, &type, &used); !e.ok()) {
    return common::Fail(e);
  }
  if (number > kMaxValidNumber) {
    return common::Fail(newError("invalid field number ", number));
  }
  f.key = keyOf(static_cast<uint32_t>(number), type);
  if (type == kWireStartGroup) {
    size_t taken;
    if (common::Error e = skipGroup(p + used, n - used, number, &taken);
        !e.ok()) {
      return common::Fail(e);
    }
    f.length = used + taken;
    return f;
  }
  if (type == kWireEndGroup) return common::Fail(wireError(kErrEndGroup));
  size_t offset = 0, len = 0;
  if (common::Error e =
          valueLength(p + used, n - used, type, &f.varint, &offset, &len);
      !e.ok()) {
    return common::Fail(e);
  }
  if (type == kWireBytes) f.bytes = in.substr(used + offset, len - offset);
  f.length = used + len;
  return f;
}

}  // namespace geodata
