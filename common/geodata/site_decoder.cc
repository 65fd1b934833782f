// The site entry decoder: walks the wire format of a GeoSite body directly,
// without building messages, and hands each accepted Domain record's type
// and value view to the callback.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/geodata/internal.h"
#include "common/text/text.h"
#include "common/varint/varint.h"

namespace geodata {

namespace {

constexpr uint64_t kMaxValidNumber = (uint64_t{1} << 29) - 1;
constexpr uint64_t kMaxTagNumber = (uint64_t{1} << 31) - 1;
constexpr int kMaxGroupDepth = 10000;

constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kBytes = 2;
constexpr uint32_t kStartGroup = 3;
constexpr uint32_t kEndGroup = 4;
constexpr uint32_t kFixed32 = 5;

// Wire-format failures are the wire layer's own plain errors, made once.
const common::Error& wireError(int which) {
  static const common::Error* errs[] = {
      new common::Error(
          common::Error::Plain("wire format: field number out of range")),
      new common::Error(
          common::Error::Plain("wire format: varint longer than ten bytes")),
      new common::Error(common::Error::Plain("wire format: reserved wire type")),
      new common::Error(
          common::Error::Plain("wire format: end-group marker outside its group")),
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
inline const common::Error* readTag(const uint8_t* p, size_t n,
                                    uint64_t* number, uint32_t* type,
                                    size_t* used) {
  uint64_t tag;
  varintStatus s = common::varint::Read(p, n, &tag, used);
  if (s != varintStatus::kOK) return &varintError(s);
  *number = tag >> 3;
  *type = static_cast<uint32_t>(tag & 7);
  if (*number == 0 || *number > kMaxTagNumber) return &wireError(kErrNumber);
  return nullptr;
}

// The length of the value of a non-group field of wire type `type` at p, or
// an error. Wire type 2 also yields its bytes.
inline const common::Error* valueLength(const uint8_t* p, size_t n,
                                        uint32_t type, uint64_t* varint,
                                        size_t* offset, size_t* len) {
  switch (type) {
    case kVarint: {
      varintStatus s = common::varint::Read(p, n, varint, len);
      if (s != varintStatus::kOK) return &varintError(s);
      *offset = 0;
      return nullptr;
    }
    case kBytes: {
      uint64_t size;
      size_t used;
      varintStatus s = common::varint::Read(p, n, &size, &used);
      if (s != varintStatus::kOK) return &varintError(s);
      if (size > n - used) return &common::ErrUnexpectedEOF();
      *offset = used;
      *len = used + static_cast<size_t>(size);
      return nullptr;
    }
    case kFixed64:
    case kFixed32: {
      size_t size = type == kFixed64 ? 8 : 4;
      if (size > n) return &common::ErrUnexpectedEOF();
      *offset = 0;
      *len = size;
      return nullptr;
    }
    default:
      return &wireError(kErrWireType);
  }
}

// Skips what follows the start tag of group `number`, up to and including
// its end tag, and returns the bytes taken. Kept out of line: groups occur
// only in damaged or foreign data, and the nesting stack is large.
[[gnu::noinline]] const common::Error* skipGroup(const uint8_t* p, size_t n,
                                                 uint64_t number,
                                                 size_t* taken) {
  uint32_t open[kMaxGroupDepth];
  int depth = 0;
  open[depth++] = static_cast<uint32_t>(number);
  size_t pos = 0;
  while (true) {
    uint64_t num = 0;
    uint32_t type = 0;
    size_t used = 0;
    if (const common::Error* e = readTag(p + pos, n - pos, &num, &type, &used)) {
      return e;
    }
    pos += used;
    if (type == kEndGroup) {
      if (num != open[depth - 1]) return &wireError(kErrEndGroup);
      if (--depth == 0) {
        *taken = pos;
        return nullptr;
      }
      continue;
    }
    if (type == kStartGroup) {
      if (depth == kMaxGroupDepth) return &wireError(kErrDepth);
      open[depth++] = static_cast<uint32_t>(num);
      continue;
    }
    uint64_t varint = 0;
    size_t offset = 0, len = 0;
    if (const common::Error* e =
            valueLength(p + pos, n - pos, type, &varint, &offset, &len)) {
      return e;
    }
    pos += len;
  }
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

// Values are nearly always ASCII, which shortASCII decides; only text with
// a high bit set goes through the full check.
inline bool validUTF8(std::string_view s) {
  return shortASCII(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ||
         common::text::ValidUTF8(s);
}

// consumeField without the Result wrapper, into the caller's locals: `key`
// is number << 3 | wire type. Fields with a one-byte tag and a one-byte
// varint or length, nearly every field of a site entry, are read inline;
// everything else goes through consumeField.
struct field {
  uint64_t key;
  std::string_view bytes;
  uint64_t varint;
  size_t length;
};

constexpr uint64_t keyOf(uint32_t number, uint32_t type) {
  return uint64_t{number} << 3 | type;
}

[[gnu::noinline]] bool nextFieldSlow(std::string_view in, field& f,
                                     common::Error& err) {
  common::Result<wireField> slow = consumeField(in);
  if (!slow) {
    err = std::move(slow.error());
    return false;
  }
  f.key = keyOf(slow->number, slow->wireType);
  f.bytes = slow->bytes;
  f.varint = slow->varint;
  f.length = slow->length;
  return true;
}

[[gnu::always_inline]] inline bool nextField(std::string_view in, field& f,
                                             common::Error& err) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  if (n >= 2 && p[0] < 0x80 && p[0] >= 8 && p[1] < 0x80) {
    const uint32_t type = p[0] & 7;
    if (type == kBytes && p[1] <= n - 2) {
      f.key = p[0];
      f.bytes = std::string_view(in.data() + 2, p[1]);
      f.length = 2 + size_t{p[1]};
      return true;
    }
    if (type == kVarint) {
      f.key = p[0];
      f.varint = p[1];
      f.length = 2;
      return true;
    }
  }
  return nextFieldSlow(in, f, err);
}

}  // namespace

const common::Error& errInvalidUTF8() {
  static const common::Error* e =
      new common::Error(newError("string field contains invalid UTF-8"));
  return *e;
}

common::Result<wireField> consumeField(std::string_view in) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  wireField f;
  uint64_t number = 0;
  size_t used = 0;
  if (const common::Error* e = readTag(p, n, &number, &f.wireType, &used)) {
    return common::Fail(*e);
  }
  if (number > kMaxValidNumber) {
    return common::Fail(newError("invalid field number ", number));
  }
  f.number = static_cast<uint32_t>(number);
  if (f.wireType == kStartGroup) {
    size_t taken;
    if (const common::Error* e = skipGroup(p + used, n - used, number, &taken)) {
      return common::Fail(*e);
    }
    f.length = used + taken;
    return f;
  }
  if (f.wireType == kEndGroup) return common::Fail(wireError(kErrEndGroup));
  size_t offset = 0, len = 0;
  if (const common::Error* e =
          valueLength(p + used, n - used, f.wireType, &f.varint, &offset, &len)) {
    return common::Fail(*e);
  }
  if (f.wireType == kBytes) {
    f.bytes = in.substr(used + offset, len - offset);
  }
  f.length = used + len;
  return f;
}

namespace {

// decodeAttributeKey and decodeDomain without the Result wrapper, inlined
// into the window loop: a site entry is little else than these records.
// With `checked` the caller has found the whole window ASCII, which makes
// every string field in it valid UTF-8.
template <bool checked = false>
[[gnu::always_inline]] inline bool attributeKey(std::string_view in,
                                                std::string_view& key,
                                                common::Error& err) {
  key = std::string_view();
  size_t pos = 0;
  while (pos < in.size()) {
    field f;
    if (!nextField(in.substr(pos), f, err)) return false;
    pos += f.length;
    if (f.key == keyOf(1, kBytes)) {
      if (!checked && !validUTF8(f.bytes)) {
        err = errInvalidUTF8();
        return false;
      }
      key = f.bytes;
    }
  }
  return true;
}

template <bool checked = false>
[[gnu::always_inline]] inline bool domainFields(
    std::string_view in, const std::vector<std::string>& want,
    std::vector<uint8_t>& has, domainRecord& d, common::Error& err) {
  if (!has.empty()) std::fill(has.begin(), has.end(), uint8_t{0});
  d = domainRecord();
  size_t pos = 0;
  while (pos < in.size()) {
    field f;
    if (!nextField(in.substr(pos), f, err)) return false;
    pos += f.length;
    if (f.key == keyOf(1, kVarint)) {
      d.type = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
    } else if (f.key == keyOf(2, kBytes)) {
      if (!checked && !validUTF8(f.bytes)) {
        err = errInvalidUTF8();
        return false;
      }
      d.value = f.bytes;
    } else if (f.key == keyOf(3, kBytes)) {
      // Decoded, and so checked, also when no attribute is asked for.
      std::string_view key;
      if (!attributeKey<checked>(f.bytes, key, err)) return false;
      for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == key) has[i] = 1;
      }
    }
  }
  return true;
}

}  // namespace

common::Result<std::string_view> decodeAttributeKey(std::string_view in) {
  std::string_view key;
  common::Error err;
  if (!attributeKey(in, key, err)) return common::Fail(err);
  return key;
}

common::Result<domainRecord> decodeDomain(std::string_view in,
                                          const std::vector<std::string>& want,
                                          std::vector<uint8_t>& has) {
  domainRecord d;
  common::Error err;
  if (!domainFields(in, want, has, d, err)) return common::Fail(err);
  return d;
}

siteDecoder::siteDecoder(std::vector<std::string> want, const SiteCallback& fn,
                         siteFilter* filter)
    : want_(std::move(want)), has_(want_.size(), 0), fn_(fn), filter_(filter) {}

siteDecoder newSiteDecoder(std::string_view attrs, const SiteCallback& fn,
                           siteFilter* filter) {
  std::vector<std::string> want;
  if (!attrs.empty()) {
    while (true) {
      size_t at = attrs.find('@');
      want.emplace_back(attrs.substr(0, at));
      if (at == std::string_view::npos) break;
      attrs.remove_prefix(at + 1);
    }
  }
  return siteDecoder(std::move(want), fn, filter);
}

namespace {

// Hands an accepted record on, unless the filter's probe refuses it.
[[gnu::always_inline]] inline void deliver(int32_t type, std::string_view value,
                                           bool ascii, const SiteCallback& fn,
                                           siteFilter* filter) {
  if (filter != nullptr && !filter->probe->admits(type, value, ascii)) {
    ++filter->dropped;
    return;
  }
  fn(type, value);
}

inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The first byte at or after `from` with its high bit set, or n when there
// is none: 64 bytes per step, then 16, then single bytes.
size_t firstHigh(const uint8_t* p, size_t from, size_t n) {
  size_t i = from;
#if defined(__SSE2__)
  for (; n - i >= 64; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) {
      break;
    }
  }
  for (; n - i >= 16; i += 16) {
    const int m = _mm_movemask_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#else
  for (; n - i >= 8; i += 8) {
    if (loadWord(reinterpret_cast<const char*>(p + i)) & 0x8080808080808080ULL) {
      break;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return i;
  }
  return n;
}

// Records as site lists write them, and nothing else: the domain tag 0x12
// and a one-byte length, then inside the record an optional type (0x08 and
// one byte), the value (0x12, a one-byte length, the bytes) and any number
// of attributes (0x1A, a one-byte length; inside, 0x0A, a one-byte length,
// the key, then nothing, or 0x10 or 0x18 with one byte). Every length is
// checked against the bytes that hold it. Returns the record's size with the
// filter applied and the callback made, or 0 for anything else, which has
// then had no effect and goes to the general path: other shapes, longer
// varints, a record cut by the window's end, and, in a window that is not
// all ASCII, values and keys with a high bit set. Anything this accepts is
// well-formed, so the general path would decode it the same way.
//
// `all` has one bit per wanted attribute (at most 64); a record is handed on
// when its keys cover them.
template <bool checked>
[[gnu::always_inline]] inline size_t plainRecord(
    const uint8_t* p, size_t left, const std::vector<std::string>& want,
    uint64_t all, const SiteCallback& fn, siteFilter* filter) {
  // In an all-ASCII window no byte can carry a continuation bit, so only
  // the other windows test for one.
  auto oneByte = [](uint8_t b) { return checked || b < 0x80; };
  if (left < 4 || p[0] != 0x12 || !oneByte(p[1]) || p[1] > left - 2) return 0;
  const uint8_t* q = p + 2;
  const uint8_t* const end = q + p[1];
  int32_t type = 0;
  if (q[0] == 0x08) {
    if (end - q < 4 || !oneByte(q[1])) return 0;
    type = q[1];
    q += 2;
  }
  if (end - q < 2 || q[0] != 0x12 || !oneByte(q[1]) || q[1] > end - q - 2) {
    return 0;
  }
  const std::string_view value(reinterpret_cast<const char*>(q + 2), q[1]);
  if (!checked && !shortASCII(q + 2, q[1])) return 0;
  q += 2 + q[1];
  uint64_t seen = 0;
  while (q != end) {
    if (end - q < 4 || q[0] != 0x1A || !oneByte(q[1]) || q[1] > end - q - 2) {
      return 0;
    }
    const uint8_t* a = q + 2;
    const uint8_t* const attrEnd = a + q[1];
    if (attrEnd - a < 2 || a[0] != 0x0A || !oneByte(a[1]) ||
        a[1] > attrEnd - a - 2) {
      return 0;
    }
    const std::string_view key(reinterpret_cast<const char*>(a + 2), a[1]);
    if (!checked && !shortASCII(a + 2, a[1])) return 0;
    a += 2 + a[1];
    if (a != attrEnd &&
        (attrEnd - a != 2 || (a[0] != 0x10 && a[0] != 0x18) || !oneByte(a[1]))) {
      return 0;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] == key) seen |= uint64_t{1} << i;
    }
    q = attrEnd;
  }
  if (seen == all) deliver(type, value, true, fn, filter);
  return static_cast<size_t>(end - p);
}

// Whether the bytes from q to `end` are attributes of the usual shape
// (0x1A, a length; inside, 0x0A, the key's length, the key, then nothing,
// or 0x10 or 0x18 and a byte), in ASCII text. Out of line: most records
// carry none, and the walk below keeps its registers.
[[gnu::noinline]] bool plainAttributes(const uint8_t* q, const uint8_t* end) {
  while (q != end) {
    if (end - q < 4 || q[0] != 0x1A || q[1] < 2 || q[1] > end - q - 2 ||
        q[2] != 0x0A || q[3] > q[1] - 2) {
      return false;
    }
    const uint8_t* const attrEnd = q + 2 + q[1];
    const uint8_t* const after = q + 4 + q[3];
    if (after != attrEnd && (attrEnd - after != 2 || (after[0] | 8) != 0x18)) {
      return false;
    }
    q = attrEnd;
  }
  return true;
}

// The inner walk of a filtered plainRun: from p, the full and domain
// records of the usual shape (type, value, no attribute or one) that the
// end test refuses, counted in `dropped`, and nothing else. Stops at the
// first record that asks for more, which plainRun then takes: one the test
// lets through, one of another kind or shape, one that passes `asciiEnd`
// or ends in the window's last eight bytes. With `oneName` the test
// compares the value's last eight bytes too, which it reads as a word
// ending where the value ends: that word starts at most two bytes before
// its record, so those two bytes before p must be readable. It makes no
// call, so that its values stay in registers.
template <bool oneName>
[[gnu::noinline]] const uint8_t* skipRefused(const uint8_t* p,
                                             const uint8_t* end,
                                             const uint8_t* asciiEnd,
                                             const domainProbe::endTest& ends,
                                             uint64_t& dropped) {
  if (end - p < 8) return p;
  const uint8_t* const lastOK = ends.lastOK;
  const size_t longest = ends.longest;
  // A record that ends here leaves the next one's head readable as a word.
  const uint8_t* const limit = asciiEnd < end - 8 ? asciiEnd : end - 8;
  uint64_t n = 0;
  while (true) {
    const uint8_t* const record = p + 2 + p[1];
    if (record > limit) break;
    const uint64_t head = loadWord(reinterpret_cast<const char*>(p));
    if ((head & 0x0000FF00FF00FFULL) != 0x00001200080012ULL) break;
    const uint32_t type = p[3];
    const uint8_t* const value = p + 6;
    const size_t valueLen = p[5];
    const uint8_t* const q = value + valueLen;
    if (q != record) {
      // One attribute: 0x1A, its length, 0x0A, the key's length, the key,
      // then nothing, or 0x10 or 0x18 and a byte. A value past the record's
      // end fails the first test.
      const ptrdiff_t k = record - q;
      if (k < 4 || q[0] != 0x1A || q[1] + 2 != k || q[2] != 0x0A) break;
      const size_t after = static_cast<size_t>(k) - 4 - q[3];
      if (after != 0 && (after != 2 || (record[-2] | 8) != 0x18)) break;
    }
    bool may;
    if constexpr (oneName) {
      const uint64_t word =
          loadWord(reinterpret_cast<const char*>(value + valueLen - 8));
      may = ends.tailMatches(word, valueLen) & (valueLen <= longest);
    } else {
      // The byte before an empty value is its length, 0, which passes.
      may = lastOK[value[valueLen - 1]] & (valueLen <= longest);
    }
    if ((type - kDomain >= 2u) | may) break;
    ++n;
    p = record;
  }
  dropped += n;
  return p;
}

// The records of ASCII text (so that every varint is one byte and every
// string valid UTF-8) as site lists write them: from `pos` on, every record
// that is a domain tag and length, an optional type (0x08 and a byte), the
// value (0x12, its length, its bytes) and any number of attributes (0x1A, a
// length; inside, 0x0A, the key's length, the key, then nothing, or 0x10 or
// 0x18 and a byte), each length checked against the bytes that hold it, and
// that ends at or before `clean`, before which no byte has its high bit set.
// Returns where the first record of any other shape begins, or one that
// passes `clean`, or the window's last eight bytes, which the general path
// then takes; what this accepts, plainRecord would take the same way.
// The walk from record to record needs only each record's length, so that
// it does not wait on the tests; with a filter, the probe's first test and
// the count of the records it refuses stay in registers.
template <bool filtered>
size_t plainRun(const uint8_t* base, size_t pos, size_t n, size_t clean,
                const SiteCallback& fn, siteFilter* filter) {
  const domainProbe::endTest* const ends =
      filtered ? &filter->probe->ends() : nullptr;
  uint64_t dropped = 0;
  const uint8_t* p = base + pos;
  const uint8_t* const end = base + n;
  const uint8_t* const asciiEnd = base + clean;
  while (end - p >= 8) {
    if constexpr (filtered) {
      if (p - base >= 2) {
        p = ends->oneName ? skipRefused<true>(p, end, asciiEnd, *ends, dropped)
                          : skipRefused<false>(p, end, asciiEnd, *ends, dropped);
        if (end - p < 8) break;
      }
    }
    // A length byte with its high bit set lies at or past asciiEnd, and so
    // does the end of its record.
    const uint8_t* const record = p + 2 + p[1];
    if (record > asciiEnd) break;
    const uint64_t head = loadWord(reinterpret_cast<const char*>(p));
    const uint8_t* value;
    uint32_t type;
    if ((head & 0x0000FF00FF00FFULL) == 0x00001200080012ULL) {
      type = p[3];
      value = p + 6;
    } else if ((head & 0xFF00FFULL) == 0x120012ULL) {
      type = 0;
      value = p + 4;
    } else {
      break;
    }
    const size_t valueLen = value[-1];
    const uint8_t* const q = value + valueLen;
    if (q != record && !plainAttributes(q, record)) break;
    const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if constexpr (filtered) {
      if (type - kDomain < 2u && !ends->mayEnd(v)) {
        ++dropped;
        p = record;
        continue;
      }
      // The receiver numbers records by what it was handed and what was
      // dropped before them.
      filter->dropped += dropped;
      dropped = 0;
    }
    deliver(static_cast<int32_t>(type), v, true, fn, filter);
    p = record;
  }
  if constexpr (filtered) filter->dropped += dropped;
  return static_cast<size_t>(p - base);
}

// The field at `pos` through the general path: the code field checked, a
// domain record decoded and handed on when it carries every wanted
// attribute. Returns the bytes it took, or 0 when it goes on past the end
// of a partial window (it is decoded whole in the next). With `checked` the
// window is all ASCII; otherwise no byte before `clean` has its high bit
// set.
template <bool checked>
common::Result<size_t> generalField(std::string_view window, size_t pos,
                                    bool partial, size_t clean,
                                    const std::vector<std::string>& want,
                                    std::vector<uint8_t>& has,
                                    const SiteCallback& fn, siteFilter* filter) {
  field f;
  common::Error err;
  if (!nextField(window.substr(pos), f, err)) {
    if (partial && err == common::ErrUnexpectedEOF()) return size_t{0};
    return common::Fail(err);
  }
  if (f.key == keyOf(1, kBytes)) {
    if (!checked && !validUTF8(f.bytes)) return common::Fail(errInvalidUTF8());
  } else if (f.key == keyOf(2, kBytes)) {
    domainRecord d;
    if (!domainFields<checked>(f.bytes, want, has, d, err)) {
      return common::Fail(err);
    }
    if (std::all_of(has.begin(), has.end(), [](uint8_t b) { return b; })) {
      deliver(d.type, d.value, checked || pos + f.length <= clean, fn, filter);
    }
  }
  return f.length;
}

// The window loop of siteDecoder::decode without an attribute filter: the
// records plainRun takes, and one field at a time through the general path
// where it stops.
template <bool filtered>
common::Result<size_t> decodePlain(std::string_view window, bool partial,
                                   const std::vector<std::string>& want,
                                   std::vector<uint8_t>& has,
                                   const SiteCallback& fn, siteFilter* filter) {
  const uint8_t* const base = reinterpret_cast<const uint8_t*>(window.data());
  const size_t n = window.size();
  size_t clean = firstHigh(base, 0, n);
  size_t pos = 0;
  while (pos < n) {
    pos = plainRun<filtered>(base, pos, n, clean, fn, filter);
    if (pos == n) break;
    common::Result<size_t> used = generalField<false>(
        window, pos, partial, clean, want, has, fn, filter);
    if (!used) return common::Fail(used.error());
    if (*used == 0) return pos;
    pos += *used;
    if (pos > clean) clean = firstHigh(base, pos, n);
  }
  return n;
}

// The records of the plain shapes (a type or none, then the value) that
// carry no attribute, and so fail any attribute filter, from `pos` on, up
// to `clean` (before which no byte has its high bit set) and the window's
// last eight bytes. Returns where it stopped, as plainRun does.
size_t skipUnattributed(const uint8_t* base, size_t pos, size_t n,
                        size_t clean) {
  const uint8_t* p = base + pos;
  const uint8_t* const end = base + n;
  const uint8_t* const asciiEnd = base + clean;
  while (end - p >= 8) {
    const uint8_t* const record = p + 2 + p[1];
    if (record > asciiEnd) break;
    const uint64_t head = loadWord(reinterpret_cast<const char*>(p));
    const uint8_t* valueEnd;
    if ((head & 0x0000FF00FF00FFULL) == 0x00001200080012ULL) {
      valueEnd = p + 6 + p[5];
    } else if ((head & 0xFF00FFULL) == 0x120012ULL) {
      valueEnd = p + 4 + p[3];
    } else {
      break;
    }
    if (valueEnd != record) break;
    p = record;
  }
  return static_cast<size_t>(p - base);
}

// The window loop of siteDecoder::decode with an attribute filter.
template <bool checked>
common::Result<size_t> decodeWindow(std::string_view window, bool partial,
                                    size_t clean,
                                    const std::vector<std::string>& want,
                                    std::vector<uint8_t>& has,
                                    const SiteCallback& fn,
                                    siteFilter* filter) {
  const uint8_t* const base = reinterpret_cast<const uint8_t*>(window.data());
  const size_t n = window.size();
  // A filter of more than 64 names has no mask; it is left to the general
  // path, which no real rule comes near.
  const bool fast = want.size() <= 64;
  const uint64_t all = !fast              ? 0
                       : want.size() == 64 ? ~uint64_t{0}
                                           : (uint64_t{1} << want.size()) - 1;
  size_t pos = 0;
  while (pos < n) {
    if (pos > clean) clean = firstHigh(base, pos, n);
    pos = skipUnattributed(base, pos, n, clean);
    if (pos == n) break;
    if (fast) {
      if (size_t used = plainRecord<checked>(base + pos, n - pos, want, all,
                                             fn, filter)) {
        pos += used;
        continue;
      }
    }
    common::Result<size_t> used =
        generalField<checked>(window, pos, partial, 0, want, has, fn, filter);
    if (!used) return common::Fail(used.error());
    if (*used == 0) return pos;
    pos += *used;
  }
  return window.size();
}

}  // namespace

common::Result<size_t> siteDecoder::decode(std::string_view window,
                                           bool partial) {
  if (want_.empty()) {
    return filter_ != nullptr
               ? decodePlain<true>(window, partial, want_, has_, fn_, filter_)
               : decodePlain<false>(window, partial, want_, has_, fn_, filter_);
  }
  // Site lists are nearly always ASCII through and through, varints
  // included; one pass over the window then spares the check of each
  // string field.
  const uint8_t* const base = reinterpret_cast<const uint8_t*>(window.data());
  const size_t clean = firstHigh(base, 0, window.size());
  if (clean == window.size()) {
    return decodeWindow<true>(window, partial, clean, want_, has_, fn_, filter_);
  }
  return decodeWindow<false>(window, partial, clean, want_, has_, fn_, filter_);
}

}  // namespace geodata
