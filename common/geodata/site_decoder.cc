// The site entry decoder: walks the wire format of a GeoSite body directly,
// without building messages, and hands each accepted Domain record's type
// and value view to the callback. The walks' contracts are at their
// declarations in site_decoder_internal.h.
#include "common/geodata/site_decoder_internal.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/geodata/domain_probe_internal.h"
#include "common/geodata/site_selector.h"
#include "common/geodata/wire_format_internal.h"

namespace geodata {

namespace {

// decodeAttributeKey and decodeDomain without the Result wrapper, inlined
// into the window loop: a site entry is little else than these records.
// Like nextField they answer a bool and leave the failure in `err`, so that
// the loop tests a register rather than an Error returned for every record.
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
    if (f.key == kAttributeKeyTag) {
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
    if (f.key == kDomainTypeTag) {
      d.type = static_cast<int32_t>(static_cast<uint32_t>(f.varint));
    } else if (f.key == kDomainValueTag) {
      if (!checked && !validUTF8(f.bytes)) {
        err = errInvalidUTF8();
        return false;
      }
      d.value = f.bytes;
    } else if (f.key == kDomainAttributeTag) {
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
  return siteDecoder(SplitAttrs(attrs), fn, filter);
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

}  // namespace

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
    if (loadWord(p + i) & 0x8080808080808080ULL) {
      break;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return i;
  }
  return n;
}

template <bool checked>
[[gnu::always_inline]] inline size_t plainRecord(
    const uint8_t* p, size_t left, const std::vector<std::string>& want,
    uint64_t all, const SiteCallback& fn, siteFilter* filter) {
  // In an all-ASCII window no byte can carry a continuation bit, so only
  // the other windows test for one.
  auto oneByte = [](uint8_t b) { return checked || b < 0x80; };
  if (left < 4 || p[0] != kSiteDomainTag || !oneByte(p[1]) || p[1] > left - 2)
    return 0;
  const uint8_t* q = p + 2;
  const uint8_t* const end = q + p[1];
  int32_t type = 0;
  if (q[0] == kDomainTypeTag) {
    if (end - q < 4 || !oneByte(q[1])) return 0;
    type = q[1];
    q += 2;
  }
  if (end - q < 2 || q[0] != kDomainValueTag || !oneByte(q[1]) ||
      q[1] > end - q - 2) {
    return 0;
  }
  const std::string_view value(reinterpret_cast<const char*>(q + 2), q[1]);
  if (!checked && !shortASCII(q + 2, q[1])) return 0;
  q += 2 + q[1];
  uint64_t seen = 0;
  while (q != end) {
    if (end - q < 4 || q[0] != kDomainAttributeTag || !oneByte(q[1]) ||
        q[1] > end - q - 2) {
      return 0;
    }
    const uint8_t* a = q + 2;
    const uint8_t* const attrEnd = a + q[1];
    if (attrEnd - a < 2 || a[0] != kAttributeKeyTag || !oneByte(a[1]) ||
        a[1] > attrEnd - a - 2) {
      return 0;
    }
    const std::string_view key(reinterpret_cast<const char*>(a + 2), a[1]);
    if (!checked && !shortASCII(a + 2, a[1])) return 0;
    a += 2 + a[1];
    if (a != attrEnd &&
        (attrEnd - a != 2 ||
         (a[0] != kAttributeBoolTag && a[0] != kAttributeIntTag) ||
         !oneByte(a[1]))) {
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

[[gnu::noinline, gnu::aligned(64)]] bool plainAttributes(const uint8_t* q,
                                                         const uint8_t* end) {
  while (q != end) {
    if (end - q < 4 || q[0] != kDomainAttributeTag || q[kAttributeLengthAt] < 2 ||
        q[kAttributeLengthAt] > end - q - 2 || q[kAttributeKeyTagAt] != kAttributeKeyTag || q[kAttributeKeyLengthAt] > q[kAttributeLengthAt] - 2) {
      return false;
    }
    const uint8_t* const attrEnd = q + 2 + q[kAttributeLengthAt];
    const uint8_t* const after = q + kAttributeKeyAt + q[kAttributeKeyLengthAt];
    if (after != attrEnd &&
        (attrEnd - after != 2 ||
         (after[0] | kAttributeValueBit) != kAttributeIntTag)) {
      return false;
    }
    q = attrEnd;
  }
  return true;
}

template <bool oneName>
[[gnu::noinline, gnu::aligned(64)]] const uint8_t* skipRefused(
    const uint8_t* p, const uint8_t* end, const uint8_t* asciiEnd,
    const domainProbe::endTest& ends, uint64_t& dropped) {
  if (end - p < 8) return p;
  const uint8_t* const lastOK = ends.lastOK;
  const size_t longest = ends.longest;
  // A record that ends here leaves the next one's head readable as a word.
  const uint8_t* const limit = asciiEnd < end - 8 ? asciiEnd : end - 8;
  uint64_t n = 0;
  while (true) {
    const uint8_t* const record = p + kRecordBodyAt + p[kRecordLengthAt];
    if (record > limit) break;
    const uint64_t head = loadWord(p);
    if ((head & kTypedHeadMask) != kTypedHead) break;
    const uint32_t type = p[kTypedTypeAt];
    const uint8_t* const value = p + kTypedValueAt;
    const size_t valueLen = p[kTypedValueLengthAt];
    const uint8_t* const q = value + valueLen;
    if (q != record) {
      // One attribute of the usual shape. A value past the record's end
      // fails the first test.
      const ptrdiff_t k = record - q;
      if (k < 4 || q[0] != kDomainAttributeTag || q[kAttributeLengthAt] + 2 != k ||
          q[kAttributeKeyTagAt] != kAttributeKeyTag) {
        break;
      }
      const size_t after = static_cast<size_t>(k) - kAttributeKeyAt - q[kAttributeKeyLengthAt];
      if (after != 0 &&
          (after != 2 ||
           (record[-2] | kAttributeValueBit) != kAttributeIntTag)) {
        break;
      }
    }
    bool may;
    if constexpr (oneName) {
      const uint64_t word = loadWord(value + valueLen - 8);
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

template <bool filtered>
[[gnu::always_inline]] inline size_t plainRun(const uint8_t* base, size_t pos,
                                              size_t n, size_t clean,
                                              const SiteCallback& fn,
                                              siteFilter* filter) {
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
    const uint8_t* const record = p + kRecordBodyAt + p[kRecordLengthAt];
    if (record > asciiEnd) break;
    const uint64_t head = loadWord(p);
    const uint8_t* value;
    uint32_t type;
    if ((head & kTypedHeadMask) == kTypedHead) {
      type = p[kTypedTypeAt];
      value = p + kTypedValueAt;
    } else if ((head & kUntypedHeadMask) == kUntypedHead) {
      type = 0;
      value = p + kUntypedValueAt;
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

namespace {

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
  if (f.key == kSiteCodeTag) {
    if (!checked && !validUTF8(f.bytes)) return common::Fail(errInvalidUTF8());
  } else if (f.key == kSiteDomainTag) {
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

}  // namespace

[[gnu::always_inline]] inline size_t skipUnattributed(const uint8_t* base,
                                                      size_t pos, size_t n,
                                                      size_t clean) {
  const uint8_t* p = base + pos;
  const uint8_t* const end = base + n;
  const uint8_t* const asciiEnd = base + clean;
  while (end - p >= 8) {
    const uint8_t* const record = p + kRecordBodyAt + p[kRecordLengthAt];
    if (record > asciiEnd) break;
    const uint64_t head = loadWord(p);
    const uint8_t* valueEnd;
    if ((head & kTypedHeadMask) == kTypedHead) {
      valueEnd = p + kTypedValueAt + p[kTypedValueLengthAt];
    } else if ((head & kUntypedHeadMask) == kUntypedHead) {
      valueEnd = p + kUntypedValueAt + p[kUntypedValueLengthAt];
    } else {
      break;
    }
    if (valueEnd != record) break;
    p = record;
  }
  return static_cast<size_t>(p - base);
}

namespace {

// The window loop of siteDecoder::decode with an attribute filter.
template <bool checked>
[[gnu::always_inline]] inline common::Result<size_t> decodeWindow(
    std::string_view window, bool partial, size_t clean,
    const std::vector<std::string>& want, std::vector<uint8_t>& has,
    const SiteCallback& fn, siteFilter* filter) {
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

[[gnu::aligned(64)]] common::Result<size_t> siteDecoder::decode(
    std::string_view window, bool partial) {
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
