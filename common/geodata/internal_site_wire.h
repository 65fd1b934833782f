// The wire format of site entries, private to the rule engine
// (site_decoder.cc): fields, attribute and domain records, and the
// decoder that walks an entry's body window by window.
#ifndef COMMON_GEODATA_INTERNAL_SITE_WIRE_H_
#define COMMON_GEODATA_INTERNAL_SITE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/internal_store.h"

namespace geodata {

// One wire-format field as consumeField found it. `bytes` (wire type 2) is a
// view into the input.
struct wireField {
  uint32_t number = 0;
  uint32_t wireType = 0;
  std::string_view bytes;
  uint64_t varint = 0;
  size_t length = 0;  // tag and value together
};

// Reads the field at the start of `in`. A field that runs past the end of
// `in` fails with ErrUnexpectedEOF; a number above 536,870,911 with "invalid
// field number N"; malformed wire data with a plain wire-format error. Groups
// are skipped whole.
common::Result<wireField> consumeField(std::string_view in);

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

// The error returned for every invalid UTF-8 string field.
const common::Error& errInvalidUTF8();

}  // namespace geodata

#endif  // COMMON_GEODATA_INTERNAL_SITE_WIRE_H_
