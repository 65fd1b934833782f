// Rule-data files of arbitrary bytes through the entry scan and the site
// decoder. The site entry is streamed twice, through a small buffer (many
// window boundaries) and through the full 64 KiB one; both must make the
// same callbacks and both succeed or both fail.
//
// Two references hold the decoder to account. The window walk done field by
// field with consumeField and decodeDomain (the decoder's general path) must
// give the same callbacks, bytes used and error text for the raw bytes as a
// window, whole and cut, partial and not. And protobuf's own parser of the
// GeoSite message: whatever it accepts, the decoder must accept with the
// same records, filtered, unless the decoder refuses a varint or a field
// number that protobuf takes by being lenient (see lenientlyParsed).
//
// Input: byte 0 picks the small buffer's capacity and a window cut, byte 1
// the code (its low 3 bits are the code length, bit 3 selects the filter
// "ads@cn"); the code bytes follow, then the file.
// fuzz-libs: geodata geodata_proto common_platform common_errors common_text
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/entry_scan_internal.h"
#include "common/geodata/geodat.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/site_decoder_internal.h"
#include "common/geodata/wire_format_internal.h"
#include "common/text/text.h"

namespace {

using Calls = std::vector<std::pair<int32_t, std::string>>;

// Names the broken promise before stopping, so that a crash reads at once.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "geodat_loader_fuzz: %s\n", what);
  std::abort();
}

struct streamed {
  Calls calls;
  std::string error;
};

streamed stream(std::string_view file, size_t cap, std::string_view code,
                std::string_view attrs) {
  streamed out;
  geodata::memorySource src(file);
  geodata::bufReader r(src, cap);
  geodata::SiteCallback cb = [&](int32_t t, std::string_view v) {
    out.calls.emplace_back(t, std::string(v));
  };
  common::Error e =
      geodata::loadSiteFrom(r, file.size(), "fuzz.dat", code, attrs, cb);
  out.error = e.Text();
  return out;
}

struct decoded {
  Calls calls;
  bool ok = false;
  size_t used = 0;
  std::string error;
  bool operator==(const decoded&) const = default;
};

std::vector<std::string> names(std::string_view attrs) {
  std::vector<std::string> want;
  while (!attrs.empty()) {
    size_t at = attrs.find('@');
    want.emplace_back(attrs.substr(0, at));
    if (at == std::string_view::npos) break;
    attrs.remove_prefix(at + 1);
  }
  return want;
}

decoded decoderOn(std::string_view window, bool partial, std::string_view attrs) {
  decoded out;
  geodata::SiteCallback cb = [&](int32_t t, std::string_view v) {
    out.calls.emplace_back(t, std::string(v));
  };
  geodata::siteDecoder d = geodata::newSiteDecoder(attrs, cb);
  common::Result<size_t> used = d.decode(window, partial);
  out.ok = used.has_value();
  if (used) {
    out.used = *used;
  } else {
    out.error = used.error().Text();
  }
  return out;
}

decoded fieldByField(std::string_view window, bool partial,
                     std::string_view attrs) {
  decoded out;
  const std::vector<std::string> want = names(attrs);
  std::vector<uint8_t> has(want.size());
  auto fail = [&](const common::Error& e) {
    out.error = e.Text();
    return out;
  };
  size_t pos = 0;
  while (pos < window.size()) {
    common::Result<geodata::field> f = geodata::consumeField(window.substr(pos));
    if (!f) {
      if (partial && f.error() == common::ErrUnexpectedEOF()) break;
      return fail(f.error());
    }
    pos += f->length;
    if (f->wireType() != 2) continue;
    if (f->number() == 1 && !common::text::ValidUTF8(f->bytes)) {
      return fail(geodata::errInvalidUTF8());
    }
    if (f->number() != 2) continue;
    common::Result<geodata::domainRecord> d = geodata::decodeDomain(f->bytes, want, has);
    if (!d) return fail(d.error());
    if (std::all_of(has.begin(), has.end(), [](uint8_t b) { return b; })) {
      out.calls.emplace_back(d->type, std::string(d->value));
    }
  }
  out.ok = true;
  out.used = pos;
  return out;
}

// The records protobuf's parser finds in `body` that carry every name of
// `attrs`; false when it refuses the bytes.
bool parsedRecords(std::string_view body, std::string_view attrs, Calls& out) {
  geodata::GeoSite site;
  {
    geodata::QuietProtobuf quiet;
    if (!site.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      return false;
    }
  }
  const std::vector<std::string> want = names(attrs);
  for (const geodata::Domain& d : site.domain()) {
    bool all = true;
    for (const std::string& w : want) {
      bool found = false;
      for (const geodata::Domain_Attribute& a : d.attribute()) {
        found = found || a.key() == w;
      }
      all = all && found;
    }
    if (all) out.emplace_back(static_cast<int32_t>(d.type()), d.value());
  }
  return true;
}

// True when protobuf's leniency explains a failure of the decoder: it takes
// any tenth byte of a varint, and cuts a tag to 32 bits, so that numbers
// above the largest field number wrap into range instead of failing.
bool lenientlyParsed(const std::string& error) {
  for (const char* refusal :
       {"varint longer than ten bytes", "invalid field number",
        "field number out of range"}) {
    if (error.find(refusal) != std::string::npos) return true;
  }
  return false;
}

void checkAgainstParser(std::string_view body, std::string_view attrs,
                        const Calls& calls, const std::string& error) {
  Calls want;
  if (!parsedRecords(body, attrs, want)) return;
  if (!error.empty()) {
    if (lenientlyParsed(error)) return;
    std::fprintf(stderr, "decoder: %s\n", error.c_str());
    broken("protobuf parses what the decoder refuses");
  }
  if (calls != want) broken("protobuf finds other records than the decoder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = 131 + data[0] * 4;
  const size_t n = data[1] & 7;
  const std::string_view attrs = (data[1] & 8) ? "ads@cn" : "";
  if (size < 2 + n) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view code = all.substr(2, n);
  std::string_view file = all.substr(2 + n);

  {
    geodata::memorySource src(file);
    common::Result<std::string> body = geodata::find(src, code, true, file.size());
    if (body && body->size() > file.size()) broken("body larger than the file");
  }

  streamed small = stream(file, cap, code, attrs);
  streamed full = stream(file, geodata::kReadBufferSize, code, attrs);
  // Damage is found either while decoding a window or while filling the
  // next one, and which comes first depends on where the windows end; so a
  // failure may read differently and come after a different number of
  // callbacks. Success, and every callback made, must agree.
  if (small.error.empty() != full.error.empty()) {
    broken("small and full buffers disagree on success");
  }
  const Calls& a = small.calls.size() < full.calls.size() ? small.calls : full.calls;
  const Calls& b = small.calls.size() < full.calls.size() ? full.calls : small.calls;
  if (!std::equal(a.begin(), a.end(), b.begin())) {
    broken("small and full buffers make other callbacks");
  }
  if (small.error.empty() && a.size() != b.size()) {
    broken("small and full buffers make other callbacks");
  }

  // The found entry, decoded as one piece, must give what streaming it
  // window by window gives.
  {
    geodata::memorySource src(file);
    common::Result<std::string> body =
        geodata::find(src, code, true, file.size());
    if (body) {
      decoded piece = decoderOn(*body, false, attrs);
      const std::string want =
          piece.ok ? "" : "common/geodata: error unmarshal Site in fuzz.dat:" +
                              std::string(code) + " > " + piece.error;
      if (piece.calls != full.calls || want != full.error) {
        broken("one piece and windows decode differently");
      }
    }
  }

  // The entry that was streamed, parsed by protobuf.
  {
    geodata::memorySource src(file);
    common::Result<std::string> body = geodata::find(src, code, true, file.size());
    if (body) checkAgainstParser(*body, attrs, full.calls, full.error);
  }

  // The decoder on the raw bytes, whole and cut, as one piece and as a
  // partial window, beside the field-by-field walk.
  const size_t cuts[] = {file.size(), file.size() * data[0] / 255,
                         file.size() - std::min<size_t>(file.size(), data[1] >> 4)};
  for (size_t cut : cuts) {
    std::string_view window = file.substr(0, cut);
    for (bool partial : {false, true}) {
      decoded got = decoderOn(window, partial, attrs);
      if (got != fieldByField(window, partial, attrs)) {
        broken("the decoder and the field-by-field walk differ");
      }
      if (got.ok && got.used > window.size()) broken("used beyond the window");
      if (got.ok && !partial && got.used != window.size()) {
        broken("a whole window not used whole");
      }
      if (!partial) checkAgainstParser(window, attrs, got.calls, got.error);
    }
  }
  return 0;
}
