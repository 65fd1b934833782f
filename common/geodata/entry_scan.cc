// The entry scan: record heads, the code test, and lookups with and
// without memory of the heads passed.
#include "common/geodata/entry_scan_internal.h"

#include <algorithm>

#include "common/geodata/engine_error_internal.h"

namespace geodata {

namespace {

// Looks ahead at the first `k` bytes of a body: at the end of the file,
// ErrUnexpectedEOF when some of them were there and ErrEOF when none was.
common::Error lookAhead(bufReader& r, size_t k) {
  common::Error e = r.fill(k);
  if (e == common::ErrEOF() && !r.buffered().empty()) {
    return common::ErrUnexpectedEOF();
  }
  return e;
}

size_t lookAheadSize(const bufReader& r, const recordHead& h,
                     std::string_view code) {
  return static_cast<size_t>(
      std::min<uint64_t>({r.capacity(), h.length, uint64_t{code.size()} + 2}));
}

}  // namespace

common::Result<uint64_t> seek(bufReader& r, std::string_view code,
                              uint64_t size) {
  if (code.empty()) return common::Fail(newError("empty code"));
  while (true) {
    common::Result<recordHead> h = readRecordHead(r, size);
    if (!h) return common::Fail(h.error());
    const size_t k = lookAheadSize(r, *h, code);
    if (common::Error e = lookAhead(r, k); !e.ok()) return common::Fail(e);
    if (entryCode(*h, r.buffered().substr(0, k)) == code) return h->length;
    if (common::Error e = r.discard(h->length); !e.ok()) return common::Fail(e);
  }
}

common::Result<std::string> find(bufReader& r, std::string_view code,
                                 bool wantBody, uint64_t size) {
  common::Result<uint64_t> length = seek(r, code, size);
  if (!length) return common::Fail(length.error());
  if (!wantBody) return std::string();
  if (*length > kMaxEntryBytes) {
    return common::Fail(newError("entry too large: ", *length));
  }
  std::string body(static_cast<size_t>(*length), '\0');
  if (common::Error e = r.readFull(body.data(), body.size()); !e.ok()) {
    return common::Fail(e);
  }
  return body;
}

common::Result<std::string> find(byteSource& src, std::string_view code,
                                 bool wantBody, uint64_t size) {
  bufReader r(src);
  return find(r, code, wantBody, size);
}

const entryScan::passed* entryScan::remembered(std::string_view code) const {
  for (const passed& p : passed_) {
    if (p.codeSize == code.size() &&
        std::string_view(codes_).substr(p.codeAt, p.codeSize) == code) {
      return &p;
    }
  }
  return nullptr;
}

void entryScan::remember(std::string_view code, entrySpan span) {
  passed_.push_back({static_cast<uint32_t>(codes_.size()),
                     static_cast<uint8_t>(code.size()), span});
  codes_.append(code);
}

common::Result<entrySpan> entryScan::find(std::string_view code) {
  if (code.empty()) return common::Fail(newError("empty code"));
  if (const passed* p = remembered(code)) return p->span;
  if (!rememberPassed_) {
    // What was passed is not known: seek from the first record again.
    src_.moveTo(0);
    bufReader r(src_, kReadBufferSize, kReadAfterSkip);
    common::Result<uint64_t> length = seek(r, code, size_);
    if (!length) return common::Fail(length.error());
    const entrySpan span{src_.position() - r.buffered().size(), *length};
    remember(code, span);
    return span;
  }
  if (!terminal_.ok()) return common::Fail(terminal_);
  if (!r_) {
    src_.moveTo(next_);
    // The scan reads the heads of entries, and the first may well be
    // skipped too.
    r_ = std::make_unique<bufReader>(src_, kReadBufferSize, kReadAfterSkip);
  }
  bufReader& r = *r_;
  while (true) {
    recordHead h = pending_;
    const bool known = pendingBody_;
    pendingBody_ = false;
    if (!known) {
      common::Result<recordHead> got = readRecordHead(r, size_);
      if (!got) {
        // The end of the file is the same for every code: nothing past here
        // can be found. Any other failure is met again by the next lookup.
        if (got.error() == common::ErrEOF()) terminal_ = got.error();
        restart();
        return common::Fail(got.error());
      }
      h = *got;
      ++headsRead_;
    }
    const size_t k = lookAheadSize(r, h, code);
    if (common::Error e = lookAhead(r, k); !e.ok()) {
      restart();
      return common::Fail(e);
    }
    std::string_view found = entryCode(h, r.buffered().substr(0, k));
    if (found == code) {
      const entrySpan span{consumed(), h.length};
      remember(code, span);
      pending_ = h;
      pendingBody_ = true;
      return span;
    }
    if (!known) {
      // The record's own code, for later lookups, when the look-ahead for
      // this one stopped short of it. A body too short to hold it fails the
      // skip below at the same place.
      std::string_view ahead = r.buffered();
      const size_t need = ahead.size() >= 2
                              ? static_cast<uint8_t>(ahead[1]) + size_t{2}
                              : 0;
      if (found.empty() && need > ahead.size() && need <= h.length &&
          need <= 2 + kMaxMatchableCode) {
        if (common::Error e = r.fill(need); !e.ok()) {
          restart();
          return common::Fail(e);
        }
        ahead = r.buffered();
      }
      if (found.empty()) {
        found = entryCode(h, ahead.substr(0, std::min<uint64_t>(h.length,
                                                               ahead.size())));
      }
      // Only the first record of a code is ever looked up among them.
      if (!found.empty()) remember(found, {consumed(), h.length});
    }
    if (common::Error e = r.discard(h.length); !e.ok()) {
      restart();
      return common::Fail(e);
    }
    next_ = consumed();
  }
}

}  // namespace geodata
