// The site entry decoder, private to the rule engine (site_decoder.cc):
// decoding of the domain and attribute records of a GeoSite body, and the
// walks that take the records of the usual shape without the field loop.
//
// The usual shape, which every encoder of site lists writes and which the
// walks below take: in ASCII text (so that every varint is one byte and
// every string valid UTF-8), a domain record is
//   kSiteDomainTag, its length,
//     [kDomainTypeTag, the type]          absent for type 0
//     kDomainValueTag, its length, the value bytes,
//     any number of attributes:
//       kDomainAttributeTag, its length,
//         kAttributeKeyTag, its length, the key bytes,
//         [kAttributeBoolTag or kAttributeIntTag, one byte]
// each length checked against the bytes that hold it. A walk takes only
// records of that shape (or of a part of it, as each says) and stops at the
// first that is not, which the general path (consumeField and the field
// loop of decodeDomain) then decodes; whatever a walk accepts the general
// path would decode the same way, and the differential tests and the
// domain_build and geodat_loader fuzz targets hold the two together.
#ifndef COMMON_GEODATA_SITE_DECODER_INTERNAL_H_
#define COMMON_GEODATA_SITE_DECODER_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/domain_probe_internal.h"

namespace geodata {

// What a probe-directed load drops: the probe, and the number of records
// that passed the attribute filter and not the probe. REQUIRES: external
// synchronization.
struct siteFilter {
  const domainProbe* probe = nullptr;
  uint64_t dropped = 0;
};

// Called once per accepted domain record of a site entry, in file order, with
// the record's type value and a view of its value bytes that is valid only
// during the call.
using SiteCallback = std::function<void(int32_t type, std::string_view value)>;

// The key of one Attribute record (empty when it has none).
common::Result<std::string_view> decodeAttributeKey(std::string_view in);

// The type and value of one Domain record. Sets has[i] for every want[i]
// among the record's attribute keys, after clearing all marks.
struct domainRecord {
  int32_t type = 0;
  std::string_view value;
};
common::Result<domainRecord> decodeDomain(std::string_view in,
                                          const std::vector<std::string>& want,
                                          std::vector<uint8_t>& has);

// Decodes the body of one site entry window by window and hands on every
// domain record that carries all wanted attributes. Keeps nothing between
// windows but the filter and its marks. REQUIRES: external synchronization.
class siteDecoder {
 public:
  // With `filter`, records that its probe does not admit are decoded and
  // checked as any other, and counted there instead of being handed on.
  siteDecoder(std::vector<std::string> want, const SiteCallback& fn,
              siteFilter* filter = nullptr);

  // Consumes the whole fields at the start of `window` and returns how many
  // bytes they take. With `partial` set the entry continues past the window,
  // and a field cut by its end is left for the next window; otherwise such a
  // field fails with ErrUnexpectedEOF.
  common::Result<size_t> decode(std::string_view window, bool partial);

 private:
  std::vector<std::string> want_;
  std::vector<uint8_t> has_;
  const SiteCallback& fn_;
  siteFilter* filter_;
};

// A decoder for the filter text `attrs` (names separated by "@"; empty for
// none). `fn` and `filter` must outlive the decoder.
siteDecoder newSiteDecoder(std::string_view attrs, const SiteCallback& fn,
                           siteFilter* filter = nullptr);

// ---- the walks, by the window loop that calls them ----
//
// The benchmark lines named below are of build/bench/bin/geodat_loader_bench
// and bench/e2e_domain.sh over the data of bench/make-data.sh.
//
// The out-of-line walks and decode() start on a cache line
// (gnu::aligned(64) at their definitions): their loops are short, and
// where the linker happened to put them otherwise moved DecodeSite by a
// tenth between builds that differed elsewhere.

// The first byte of p[from, n) with its high bit set, or n: 64 bytes per
// step, then 16, then single bytes. Before that byte the walks need not
// test a varint for a continuation byte nor a string for UTF-8; the whole
// window is usually clean, which one pass finds at several bytes per cycle.
size_t firstHigh(const uint8_t* p, size_t from, size_t n);

// Without an attribute filter (decode's loop over plainRun and the general
// path). From `pos`, every record of the usual shape that ends at or before
// `clean` (before which no byte has its high bit set) and before the
// window's last eight bytes, handed on, through `filter` when `filtered`.
// Leaves to the general path the first record of any other shape, one that
// passes `clean`, and the window's last eight bytes; returns where that
// starts. The walk from record to record needs only each record's length,
// so that it does not wait on the tests; with a filter, the probe's first
// test (domainProbe::endTest) and the count of what it refuses stay in
// registers. Saves the field loop and its per-field calls and branches:
// DecodeSite against ParseSite in the same run, LoadSite against
// PlainRead/Site.
template <bool filtered>
[[gnu::always_inline]] inline size_t plainRun(const uint8_t* base, size_t pos,
                                              size_t n, size_t clean,
                                              const SiteCallback& fn,
                                              siteFilter* filter);

// The inner walk of plainRun<true>: from p, the full and domain records of
// the usual shape with a type and no attribute or one that the end test
// refuses, counted in `dropped`, and nothing else. Stops at the first
// record that asks for more, which plainRun then takes: one the test lets
// through, one of another kind or shape, one that passes `asciiEnd` or
// ends in the window's last eight bytes. With `oneName` the test compares
// the value's last eight bytes too (endTest::tailMatches), read as a word
// ending where the value ends: that word starts at most two bytes before
// its record, so the two bytes before p must be readable. It makes no call,
// so that its values stay in registers. Saves the delivery and the probe's
// full test of nearly every record of a domain query: DecodeSite/probed,
// and bench/e2e_domain.sh's "none" query against its floor.
template <bool oneName>
[[gnu::noinline]] const uint8_t* skipRefused(const uint8_t* p,
                                             const uint8_t* end,
                                             const uint8_t* asciiEnd,
                                             const domainProbe::endTest& ends,
                                             uint64_t& dropped);

// Whether q[0, end) is attributes of the usual shape, in ASCII text. Out of
// line: most records carry none, and plainRun keeps its registers.
[[gnu::noinline]] bool plainAttributes(const uint8_t* q, const uint8_t* end);

// With an attribute filter (decode's loop over skipUnattributed,
// plainRecord and the general path). From `pos`, the records of the usual
// shape with no attribute, which fail any filter, up to `clean` and the
// window's last eight bytes; returns where it stopped, as plainRun does.
// Saves the decode of most records of a list, which carry no attribute:
// LoadSite/ads.
[[gnu::always_inline]] inline size_t skipUnattributed(const uint8_t* base,
                                                      size_t pos, size_t n,
                                                      size_t clean);

// One record of the usual shape at p, of which `left` bytes are in the
// window: handed on (through `filter`) when its keys cover every wanted
// attribute, `all` having one bit per want[i] (at most 64). Returns its
// size, or 0 for anything else, which has then had no effect and goes to
// the general path: other shapes, longer varints, a record cut by the
// window's end, and, unless `checked` (the whole window is ASCII), values
// and keys with a high bit set. Saves the field loop for the records that
// carry attributes: LoadSite/ads.
template <bool checked>
[[gnu::always_inline]] inline size_t plainRecord(
    const uint8_t* p, size_t left, const std::vector<std::string>& want,
    uint64_t all, const SiteCallback& fn, siteFilter* filter);

}  // namespace geodata

#endif  // COMMON_GEODATA_SITE_DECODER_INTERNAL_H_
