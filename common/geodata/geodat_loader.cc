// Loading entries of rule-data files: checks, IP entries walked window by
// window or read whole, and site entries streamed through the site decoder.
#include "common/geodata/geodat_loader_internal.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/engine_error_internal.h"
#include "common/geodata/entry_scan_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/rule_data_scope_internal.h"
#include "common/geodata/site_decoder_internal.h"

namespace geodata {

namespace {

// Streams the `length` body bytes that follow in `r` through a site decoder,
// one window of the reader's capacity at a time; a field longer than a
// window is read whole.
common::Error streamSiteBody(bufReader& r, uint64_t length,
                             std::string_view file, std::string_view code,
                             std::string_view attrs,
                             const SiteCallback& callback,
                             const SiteSizeHint& sizeHint, siteFilter* filter) {
  auto loadError = [&](common::Error cause) {
    return wrapError(std::move(cause), "failed to load code ", code, " from ", file);
  };
  auto decodeError = [&](common::Error cause) {
    return wrapError(std::move(cause), "error unmarshal Site in ", file, ":", code);
  };
  if (length > kMaxEntryBytes) {
    return loadError(newError("entry too large: ", length));
  }
  uint64_t rest = length;
  if (sizeHint) sizeHint(rest);
  siteDecoder decoder = newSiteDecoder(attrs, callback, filter);
  while (rest > 0) {
    size_t w = static_cast<size_t>(std::min<uint64_t>(r.capacity(), rest));
    if (common::Error e = r.fill(w); !e.ok()) {
      return loadError(cutShort(e));
    }
    common::Result<size_t> used =
        decoder.decode(r.buffered().substr(0, w), w < rest);
    if (!used) return decodeError(used.error());
    if (*used == 0) break;  // the next field is larger than a window
    // The decoder used no more than the window it was given, which is
    // buffered: the discard reads nothing and cannot fail.
    (void)r.discard(*used);
    rest -= *used;
  }
  if (rest > 0) {
    std::string tail(static_cast<size_t>(rest), '\0');
    if (common::Error e = r.readFull(tail.data(), tail.size()); !e.ok()) {
      return loadError(e);
    }
    common::Result<size_t> used = decoder.decode(tail, false);
    if (!used) return decodeError(used.error());
  }
  return common::Error();
}

}  // namespace

common::Error loadSiteFrom(bufReader& r, uint64_t size, std::string_view file,
                           std::string_view code, std::string_view attrs,
                           const SiteCallback& callback,
                           const SiteSizeHint& sizeHint, siteFilter* filter) {
  common::Result<uint64_t> length = seek(r, code, size);
  if (!length) {
    return wrapError(length.error(), "failed to load code ", code, " from ", file);
  }
  return streamSiteBody(r, *length, file, code, attrs, callback, sizeHint,
                        filter);
}

// ---- operations on asset files ----

namespace {

// The entry of `code` in the asset `a`, found as loads find it: failures
// read "failed to load code ... from ...".
common::Result<entrySpan> loadLookup(ruleDataFile& a, std::string_view file,
                                     std::string_view code) {
  if (!a.openError().ok()) {
    return common::Fail(wrapError(a.openError(), "failed to open ", file));
  }
  common::Result<entrySpan> at = a.lookup(code);
  if (!at) {
    return common::Fail(
        wrapError(at.error(), "failed to load code ", code, " from ", file));
  }
  return at;
}

// The whole body of a found entry, read into memory without first filling
// it with zeros.
common::Result<std::string> readBody(ruleDataFile& a, const entrySpan& at,
                                     std::string_view file,
                                     std::string_view code) {
  auto loadError = [&](common::Error cause) {
    return common::Fail(
        wrapError(std::move(cause), "failed to load code ", code, " from ", file));
  };
  if (at.length > kMaxEntryBytes) {
    return loadError(newError("entry too large: ", at.length));
  }
  rangeReader src(a.bytes(), at.offset);
  std::string body;
  common::Error err;
  const size_t n = static_cast<size_t>(at.length);
  // The second argument of the operation is the capacity, which may exceed
  // the length asked for.
  body.resize_and_overwrite(n, [&](char* p, size_t) {
    err = readFull(src, p, n);
    return err.ok() ? n : 0;
  });
  if (!err.ok()) return loadError(std::move(err));
  return body;
}

common::Error unmarshalIPError(std::string_view file, std::string_view code) {
  return wrapError(common::Error::Plain("cannot parse invalid wire-format data"),
              "error unmarshal IP in ", file, ":", code);
}

}  // namespace

common::Error checkFile(std::string_view file, std::string_view code) {
  std::unique_ptr<ruleDataFile> own;
  return checkFileIn(ruleDataFor(file, own), file, code);
}

common::Error checkFileIn(ruleDataFile& a, std::string_view file,
                          std::string_view code) {
  if (!a.openError().ok()) return wrapError(a.openError(), "failed to open ", file);
  common::Result<entrySpan> at = a.lookup(code);
  if (!at) {
    return wrapError(at.error(), "failed to check code ", code, " from ", file);
  }
  return common::Error();
}

common::Result<std::string> loadFile(std::string_view file,
                                     std::string_view code) {
  std::unique_ptr<ruleDataFile> own;
  return loadFileIn(ruleDataFor(file, own), file, code);
}

common::Result<std::string> loadFileIn(ruleDataFile& a, std::string_view file,
                                       std::string_view code) {
  common::Result<entrySpan> at = loadLookup(a, file, code);
  if (!at) return common::Fail(at.error());
  return readBody(a, *at, file, code);
}

common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code) {
  std::unique_ptr<ruleDataFile> own;
  return loadIPIn(ruleDataFor(file, own), file, code);
}

common::Result<std::vector<CIDR>> loadIPIn(ruleDataFile& a,
                                           std::string_view file,
                                           std::string_view code) {
  common::Result<std::string> body = loadFileIn(a, file, code);
  if (!body) return common::Fail(body.error());
  GeoIP entry;
  bool parsed;
  {
    // The runtime reports invalid UTF-8 through its log as well; the engine
    // reports failures only as values.
    QuietProtobuf quiet;
    parsed = entry.ParseFromArray(body->data(), static_cast<int>(body->size()));
  }
  std::string().swap(*body);
  if (!parsed) return common::Fail(unmarshalIPError(file, code));
  std::vector<CIDR> out;
  out.reserve(static_cast<size_t>(entry.cidr_size()));
  for (CIDR& c : *entry.mutable_cidr()) out.push_back(std::move(c));
  return out;
}

common::Error streamIPEntry(std::string_view file, std::string_view code,
                            ipSetBuilder& out) {
  std::unique_ptr<ruleDataFile> own;
  return streamIPEntryIn(ruleDataFor(file, own), file, code, out);
}

common::Error streamIPEntryIn(ruleDataFile& a, std::string_view file,
                              std::string_view code, ipSetBuilder& out) {
  common::Result<entrySpan> at = loadLookup(a, file, code);
  if (!at) return at.error();
  if (at->length > kMaxEntryBytes) {
    return wrapError(newError("entry too large: ", at->length),
                "failed to load code ", code, " from ", file);
  }
  // Window by window through the read buffer; only a body with a record the
  // walk leaves to the runtime is read whole.
  rangeReader src(a.bytes(), at->offset);
  bufReader r(src);
  ipEntryWalk walk(out);
  ipWalkOutcome last = ipWalkOutcome::kDone;
  uint64_t rest = at->length;
  while (rest > 0) {
    const size_t w = static_cast<size_t>(std::min<uint64_t>(r.capacity(), rest));
    if (common::Error e = r.fill(w); !e.ok()) {
      return wrapError(cutShort(e), "failed to load code ", code, " from ", file);
    }
    size_t used = 0;
    last = walk.step(r.buffered().substr(0, w), w < rest, &used);
    // The walk used no more than the buffered window: nothing is read, so
    // the discard cannot fail.
    (void)r.discard(used);
    rest -= used;
    if (last == ipWalkOutcome::kDone) continue;
    if (last != ipWalkOutcome::kLongRecord) break;
    common::Result<uint64_t> taken = walk.longRecord(r, rest);
    if (!taken) {
      return wrapError(taken.error(), "failed to load code ", code, " from ", file);
    }
    if (*taken == 0) {
      last = ipWalkOutcome::kLeftToRuntime;
      break;
    }
    rest -= *taken;
  }
  if (last == ipWalkOutcome::kRefused) return unmarshalIPError(file, code);
  if (last == ipWalkOutcome::kLeftToRuntime) {
    common::Result<std::string> body = readBody(a, *at, file, code);
    if (!body) return body.error();
    if (!walk.finish(*body)) return unmarshalIPError(file, code);
  }
  return common::Error();
}

common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback,
                       const SiteSizeHint& sizeHint, siteFilter* filter) {
  std::unique_ptr<ruleDataFile> own;
  return loadSiteIn(ruleDataFor(file, own), file, code, attrs, callback,
                    sizeHint, filter);
}

common::Error loadSiteIn(ruleDataFile& a, std::string_view file,
                         std::string_view code, std::string_view attrs,
                         const SiteCallback& callback,
                         const SiteSizeHint& sizeHint, siteFilter* filter) {
  common::Result<entrySpan> at = loadLookup(a, file, code);
  if (!at) return at.error();
  rangeReader src(a.bytes(), at->offset);
  bufReader r(src);
  return streamSiteBody(r, at->length, file, code, attrs, callback, sizeHint,
                        filter);
}

}  // namespace geodata
