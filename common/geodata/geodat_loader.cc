// Reading rule-data files: the entry scan, IP entries read whole and site
// entries streamed window by window through the site decoder.
#include "common/geodata/geodat_loader_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "common/geodata/engine_error_internal.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/rule_data_scope.h"
#include "common/geodata/site_decoder_internal.h"
#include "common/geodata/wire_format_internal.h"
#include "common/platform/asset.h"
#include "common/varint/varint.h"

namespace geodata {

namespace {

constexpr uint64_t kMaxBodyLength =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr size_t kMaxMatchableCode = 127;

template <typename... Parts>
common::Error wrap(common::Error cause, const Parts&... parts) {
  return common::Error::Chained(kOrigin, common::Concat(parts...),
                                std::move(cause));
}

// An open file as a byte source; skips by moving the file position.
class fileSource : public byteSource {
 public:
  explicit fileSource(common::platform::AssetFile& file) : file_(file) {}
  common::Result<size_t> read(char* p, size_t n) override {
    return file_.Read(p, n);
  }
  bool skip(uint64_t n) override { return file_.Skip(n).ok(); }

 private:
  common::platform::AssetFile& file_;
};

// Opens a file by path, for the tools; same errors as an asset open.
common::Result<common::platform::AssetFile> openPath(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return common::Fail(common::Error::Plain(
        common::Concat("open ", p, ": ", std::strerror(errno))));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Fail(common::Error::Plain("asset is not a regular file"));
  }
  return common::platform::AssetFile(fd, static_cast<uint64_t>(st.st_size),
                                     std::move(p));
}

}  // namespace

// ---- byte sources and the buffered reader ----

common::Result<size_t> memorySource::read(char* p, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(p, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

bool memorySource::skip(uint64_t n) {
  data_.remove_prefix(static_cast<size_t>(std::min<uint64_t>(n, data_.size())));
  return true;
}

bufReader::bufReader(byteSource& src, size_t capacity, size_t firstRead)
    : src_(src),
      cap_(capacity),
      buf_(new char[capacity]),
      chunk_(std::min(capacity, firstRead)) {
  if (capacity == 0) common::Fatal("bufReader: zero capacity");
}

common::Error bufReader::fill(size_t n) {
  if (n > cap_) common::Fatal("bufReader: look-ahead beyond capacity");
  if (w_ - r_ >= n) return common::Error();
  if (r_ + n > cap_) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n) {
    const size_t want =
        std::min(cap_ - w_, std::max(chunk_, n - (w_ - r_)));
    common::Result<size_t> got = src_.read(buf_.get() + w_, want);
    if (!got) return got.error();
    if (*got == 0) return common::ErrEOF();
    w_ += *got;
    chunk_ = std::min(cap_, chunk_ * 2);
  }
  return common::Error();
}

common::Result<uint8_t> bufReader::readByte() {
  if (r_ == w_) {
    if (common::Error e = fill(1); !e.ok()) return common::Fail(e);
  }
  return static_cast<uint8_t>(buf_[r_++]);
}

common::Error bufReader::discard(uint64_t n) {
  size_t have = w_ - r_;
  if (n <= have) {
    r_ += static_cast<size_t>(n);
    return common::Error();
  }
  n -= have;
  r_ = w_ = 0;
  // Long bodies are skipped without reading them; short ones are read
  // through, since the next record's header comes with the same read.
  if (n >= std::min(cap_, kSkipBytes) && src_.skip(n)) {
    chunk_ = std::min(cap_, kReadAfterSkip);
    return common::Error();
  }
  while (n > 0) {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(cap_, std::max<uint64_t>(chunk_, n + kReadAfterSkip)));
    common::Result<size_t> got = src_.read(buf_.get(), want);
    chunk_ = std::min(cap_, chunk_ * 2);
    if (!got) return got.error();
    if (*got == 0) return common::ErrEOF();
    if (*got > n) {
      r_ = static_cast<size_t>(n);
      w_ = *got;
      return common::Error();
    }
    n -= *got;
  }
  return common::Error();
}

common::Error bufReader::readFull(char* p, size_t n) {
  size_t have = std::min(n, w_ - r_);
  std::memcpy(p, buf_.get() + r_, have);
  r_ += have;
  size_t done = have;
  while (done < n) {
    common::Result<size_t> got = src_.read(p + done, n - done);
    if (!got) return got.error();
    if (*got == 0) return common::ErrUnexpectedEOF();
    done += *got;
  }
  return common::Error();
}

// ---- the entry scan ----

common::Result<uint64_t> decodeVarint(bufReader& r) {
  // Byte by byte, so that a read failure surfaces at the byte it stops.
  uint8_t bytes[10];
  for (size_t n = 1;; ++n) {
    common::Result<uint8_t> b = r.readByte();
    if (!b) return common::Fail(b.error());
    bytes[n - 1] = *b;
    uint64_t value;
    size_t used;
    switch (common::varint::Read(bytes, n, &value, &used)) {
      case common::varint::Status::kOK: return value;
      case common::varint::Status::kOverflow:
        return common::Fail(newError("varint overflow"));
      case common::varint::Status::kTruncated: break;  // before the tenth
    }
  }
}

common::Result<uint64_t> seek(bufReader& r, std::string_view code,
                              uint64_t size) {
  if (code.empty()) return common::Fail(newError("empty code"));
  const size_t n = code.size();
  while (true) {
    common::Result<uint8_t> tag = r.readByte();
    if (!tag) return common::Fail(tag.error());
    common::Result<uint64_t> length = decodeVarint(r);
    if (!length) return common::Fail(length.error());
    const uint64_t L = *length;
    if (L == 0 || L > size || L > kMaxBodyLength) {
      return common::Fail(newError("invalid body length: ", L));
    }
    const size_t k = static_cast<size_t>(
        std::min<uint64_t>({r.capacity(), L, uint64_t{n} + 2}));
    if (common::Error e = r.fill(k); !e.ok()) {
      if (e == common::ErrEOF()) {
        return common::Fail(r.buffered().empty() ? common::ErrEOF()
                                                 : common::ErrUnexpectedEOF());
      }
      return common::Fail(e);
    }
    std::string_view head = r.buffered().substr(0, k);
    if (*tag == kEntryTag && n <= kMaxMatchableCode && L >= n + 2 &&
        k == n + 2 && static_cast<uint8_t>(head[0]) == kCodeTag &&
        static_cast<uint8_t>(head[1]) == n && head.substr(2) == code) {
      return L;
    }
    if (common::Error e = r.discard(L); !e.ok()) return common::Fail(e);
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
    return wrap(std::move(cause), "failed to load code ", code, " from ", file);
  };
  auto decodeError = [&](common::Error cause) {
    return wrap(std::move(cause), "error unmarshal Site in ", file, ":", code);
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
    return wrap(length.error(), "failed to load code ", code, " from ", file);
  }
  return streamSiteBody(r, *length, file, code, attrs, callback, sizeHint,
                        filter);
}

// ---- operations on asset files ----

namespace {

// Where seek found an entry in a file: the body's offset and length.
struct entrySpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The bytes of an open file as they were when it was opened, from `offset`
// on, read at explicit offsets so that any number of readers can share one
// descriptor. A file that has grown since reads as its old length; one that
// has shrunk ends where it now ends. A file that said it was empty is read
// to its end: files of the kernel's own file systems say so and still have
// bytes, which only reading finds.
class fileRange : public byteSource {
 public:
  fileRange(common::platform::AssetFile& file, uint64_t offset)
      : file_(file), pos_(offset) {}

  common::Result<size_t> read(char* p, size_t n) override {
    if (const uint64_t size = file_.size(); size != 0) {
      if (pos_ >= size) return size_t{0};
      n = static_cast<size_t>(std::min<uint64_t>(n, size - pos_));
    }
    common::Result<size_t> got = file_.ReadAt(p, n, pos_);
    if (got) pos_ += *got;
    return got;
  }

  bool skip(uint64_t n) override {
    pos_ = n > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + n;
    return true;
  }

  uint64_t position() const { return pos_; }

 private:
  common::platform::AssetFile& file_;
  uint64_t pos_;
};

// One asset file, opened once: every operation on it reads through the one
// descriptor, and the lookup of each code is remembered.
class openAsset {
 public:
  explicit openAsset(std::string_view name) {
    common::Result<common::platform::AssetFile> f =
        common::platform::OpenAsset(name);
    if (f) {
      file_ = std::move(*f);
    } else {
      openError_ = f.error();
    }
  }

  const common::Error& openError() const { return openError_; }
  common::platform::AssetFile& file() { return file_; }

  // The entry of `code` as seek finds it: where its body starts and its
  // length. The scan reads only the heads of the entries before it.
  common::Result<entrySpan> lookup(std::string_view code) {
    auto it = found_.find(code);
    if (it != found_.end()) return it->second;
    fileRange src(file_, 0);
    // The scan reads the heads of entries, and the first may well be
    // skipped too.
    bufReader r(src, kReadBufferSize, kReadAfterSkip);
    common::Result<uint64_t> length = seek(r, code, file_.size());
    common::Result<entrySpan> at =
        length ? common::Result<entrySpan>(
                     entrySpan{src.position() - r.buffered().size(), *length})
               : common::Fail(length.error());
    found_.emplace(std::string(code), at);
    return at;
  }

 private:
  common::Error openError_;
  common::platform::AssetFile file_;
  std::map<std::string, common::Result<entrySpan>, std::less<>> found_;
};

}  // namespace

struct RuleDataScope::files {
  std::map<std::string, std::unique_ptr<openAsset>, std::less<>> byName;
};

namespace {

thread_local RuleDataScope::files* currentScope = nullptr;

// The asset `name` as the current scope holds it, opening it there on first
// use; without a scope, a new one that `own` keeps for the call.
openAsset& assetFor(std::string_view name, std::unique_ptr<openAsset>& own) {
  if (currentScope == nullptr) {
    own = std::make_unique<openAsset>(name);
    return *own;
  }
  auto it = currentScope->byName.find(name);
  if (it == currentScope->byName.end()) {
    it = currentScope->byName
             .emplace(std::string(name), std::make_unique<openAsset>(name))
             .first;
  }
  return *it->second;
}

// The entry of `code` in the asset `a`, found as loads find it: failures
// read "failed to load code ... from ...".
common::Result<entrySpan> loadLookup(openAsset& a, std::string_view file,
                                     std::string_view code) {
  if (!a.openError().ok()) {
    return common::Fail(wrap(a.openError(), "failed to open ", file));
  }
  common::Result<entrySpan> at = a.lookup(code);
  if (!at) {
    return common::Fail(
        wrap(at.error(), "failed to load code ", code, " from ", file));
  }
  return at;
}

// The whole body of a found entry, read into memory without first filling
// it with zeros.
common::Result<std::string> readBody(openAsset& a, const entrySpan& at,
                                     std::string_view file,
                                     std::string_view code) {
  auto loadError = [&](common::Error cause) {
    return common::Fail(
        wrap(std::move(cause), "failed to load code ", code, " from ", file));
  };
  if (at.length > kMaxEntryBytes) {
    return loadError(newError("entry too large: ", at.length));
  }
  fileRange src(a.file(), at.offset);
  std::string body;
  common::Error err;
  const size_t n = static_cast<size_t>(at.length);
  // The second argument of the operation is the capacity, which may exceed
  // the length asked for.
  body.resize_and_overwrite(n, [&](char* p, size_t) {
    size_t done = 0;
    while (done < n) {
      common::Result<size_t> got = src.read(p + done, n - done);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) {
        err = common::ErrUnexpectedEOF();
        break;
      }
      done += *got;
    }
    return done;
  });
  if (!err.ok()) return loadError(std::move(err));
  return body;
}

common::Error unmarshalIPError(std::string_view file, std::string_view code) {
  return wrap(common::Error::Plain("cannot parse invalid wire-format data"),
              "error unmarshal IP in ", file, ":", code);
}

}  // namespace

RuleDataScope::RuleDataScope()
    : files_(std::make_unique<files>()), outer_(currentScope) {
  currentScope = files_.get();
}

RuleDataScope::~RuleDataScope() { currentScope = outer_; }

common::Error checkFile(std::string_view file, std::string_view code) {
  std::unique_ptr<openAsset> own;
  openAsset& a = assetFor(file, own);
  if (!a.openError().ok()) return wrap(a.openError(), "failed to open ", file);
  common::Result<entrySpan> at = a.lookup(code);
  if (!at) {
    return wrap(at.error(), "failed to check code ", code, " from ", file);
  }
  return common::Error();
}

common::Result<std::string> loadFile(std::string_view file,
                                     std::string_view code) {
  std::unique_ptr<openAsset> own;
  openAsset& a = assetFor(file, own);
  common::Result<entrySpan> at = loadLookup(a, file, code);
  if (!at) return common::Fail(at.error());
  return readBody(a, *at, file, code);
}

common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code) {
  common::Result<std::string> body = loadFile(file, code);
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
  std::unique_ptr<openAsset> own;
  openAsset& a = assetFor(file, own);
  common::Result<entrySpan> at = loadLookup(a, file, code);
  if (!at) return at.error();
  if (at->length > kMaxEntryBytes) {
    return wrap(newError("entry too large: ", at->length),
                "failed to load code ", code, " from ", file);
  }
  // Window by window through the read buffer; only a body with a record the
  // walk leaves to the runtime is read whole.
  fileRange src(a.file(), at->offset);
  bufReader r(src);
  ipEntryWalk walk(out);
  uint64_t rest = at->length;
  while (rest > 0) {
    const size_t w = static_cast<size_t>(std::min<uint64_t>(r.capacity(), rest));
    if (common::Error e = r.fill(w); !e.ok()) {
      return wrap(cutShort(e), "failed to load code ", code, " from ", file);
    }
    size_t used = 0;
    const bool more = walk.step(r.buffered().substr(0, w), w < rest, &used);
    // The walk used no more than the buffered window: nothing is read, so
    // the discard cannot fail.
    (void)r.discard(used);
    rest -= used;
    if (more) continue;
    if (!walk.atLongRecord()) break;
    common::Result<uint64_t> taken = walk.longRecord(r, rest);
    if (!taken) {
      return wrap(taken.error(), "failed to load code ", code, " from ", file);
    }
    if (*taken == 0) {
      walk.leaveToRuntime();
      break;
    }
    rest -= *taken;
  }
  if (walk.refused()) return unmarshalIPError(file, code);
  if (walk.stopped()) {
    common::Result<std::string> body = readBody(a, *at, file, code);
    if (!body) return body.error();
    if (!walk.finish(*body)) return unmarshalIPError(file, code);
  }
  return common::Error();
}

common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback,
                       const SiteSizeHint& sizeHint, siteFilter* filter) {
  std::unique_ptr<openAsset> own;
  openAsset& a = assetFor(file, own);
  common::Result<entrySpan> at = loadLookup(a, file, code);
  if (!at) return at.error();
  fileRange src(a.file(), at->offset);
  bufReader r(src);
  return streamSiteBody(r, at->length, file, code, attrs, callback, sizeHint,
                        filter);
}

// ---- files named by path, for the tools ----

common::Result<std::string> ReadEntry(std::string_view path,
                                      std::string_view code) {
  common::Result<common::platform::AssetFile> f = openPath(path);
  if (!f) return common::Fail(wrap(f.error(), "failed to open ", path));
  fileSource src(*f);
  common::Result<std::string> body = find(src, code, true, f->size());
  if (!body) {
    return common::Fail(
        wrap(body.error(), "failed to load code ", code, " from ", path));
  }
  return body;
}

common::Error ReadSiteEntry(std::string_view path, std::string_view code,
                            std::string_view attrs,
                            const std::function<void(int32_t, std::string_view)>&
                                callback) {
  common::Result<common::platform::AssetFile> f = openPath(path);
  if (!f) return wrap(f.error(), "failed to open ", path);
  fileSource src(*f);
  bufReader r(src);
  return loadSiteFrom(r, f->size(), path, code, attrs, callback);
}

uint64_t MaxEntryBytes() { return kMaxEntryBytes; }

struct EntryReader::state {
  common::platform::AssetFile file;
  std::unique_ptr<byteSource> src;
  std::unique_ptr<bufReader> r;
  std::string name;
  uint64_t size = 0;
  uint64_t pending = 0;  // body bytes of the current record not yet passed
  bool bodyRead = true;  // no record yet, or its body was taken
};

EntryReader::EntryReader(std::unique_ptr<state> s) : s_(std::move(s)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

common::Result<EntryReader> EntryReader::Open(std::string_view path) {
  common::Result<common::platform::AssetFile> f = openPath(path);
  if (!f) return common::Fail(wrap(f.error(), "failed to open ", path));
  auto s = std::make_unique<state>();
  s->file = std::move(*f);
  s->size = s->file.size();
  s->src = std::make_unique<fileSource>(s->file);
  s->r = std::make_unique<bufReader>(*s->src);
  s->name = std::string(path);
  return EntryReader(std::move(s));
}

EntryReader EntryReader::FromBytes(std::string_view bytes,
                                   std::string_view name) {
  auto s = std::make_unique<state>();
  s->size = bytes.size();
  s->src = std::make_unique<memorySource>(bytes);
  s->r = std::make_unique<bufReader>(*s->src);
  s->name = std::string(name);
  return EntryReader(std::move(s));
}

common::Result<EntryInfo> EntryReader::Next() {
  bufReader& r = *s_->r;
  auto fail = [&](common::Error cause) {
    return common::Fail(wrap(std::move(cause), "failed to list ", s_->name));
  };
  if (s_->pending > 0) {
    const uint64_t n = s_->pending;
    s_->pending = 0;
    if (common::Error e = r.discard(n); !e.ok()) return fail(cutShort(e));
  }
  common::Result<uint8_t> tag = r.readByte();
  if (!tag) {
    if (tag.error() == common::ErrEOF()) return common::Fail(common::ErrEOF());
    return fail(tag.error());
  }
  common::Result<uint64_t> length = decodeVarint(r);
  if (!length) return fail(length.error());
  const uint64_t L = *length;
  if (L == 0 || L > s_->size || L > kMaxBodyLength) {
    return fail(newError("invalid body length: ", L));
  }
  // The code is read the way the scan reads it: a one-byte tag and a
  // one-byte length at the very start of the body.
  size_t k = static_cast<size_t>(std::min<uint64_t>(L, 2 + kMaxMatchableCode));
  if (common::Error e = r.fill(k); !e.ok()) return fail(cutShort(e));
  std::string_view head = r.buffered().substr(0, k);
  EntryInfo info;
  info.size = L;
  info.findable = false;
  if (*tag == kEntryTag && k >= 2 &&
      static_cast<uint8_t>(head[0]) == kCodeTag &&
      static_cast<uint8_t>(head[1]) <= kMaxMatchableCode &&
      static_cast<uint8_t>(head[1]) >= 1 &&
      static_cast<size_t>(static_cast<uint8_t>(head[1])) + 2 <= k) {
    info.code = std::string(head.substr(2, static_cast<uint8_t>(head[1])));
    info.findable = true;
  }
  s_->pending = L;
  s_->bodyRead = false;
  return info;
}

common::Result<std::string> EntryReader::Body() {
  if (s_->bodyRead) common::Fatal("EntryReader: no body to read");
  s_->bodyRead = true;
  const uint64_t n = s_->pending;
  auto fail = [&](common::Error cause) {
    return common::Fail(wrap(std::move(cause), "failed to list ", s_->name));
  };
  if (n > kMaxEntryBytes) return fail(newError("entry too large: ", n));
  s_->pending = 0;
  std::string body;
  common::Error err;
  body.resize_and_overwrite(static_cast<size_t>(n), [&](char* p, size_t) {
    err = s_->r->readFull(p, static_cast<size_t>(n));
    return !err.ok() ? size_t{0} : static_cast<size_t>(n);
  });
  if (!err.ok()) {
    return fail(cutShort(err));
  }
  return body;
}

common::Result<std::vector<EntryInfo>> ListEntries(std::string_view path) {
  common::Result<EntryReader> reader = EntryReader::Open(path);
  if (!reader) return common::Fail(reader.error());
  std::vector<EntryInfo> out;
  while (true) {
    common::Result<EntryInfo> info = reader->Next();
    if (!info) {
      if (info.error() == common::ErrEOF()) return out;
      return common::Fail(info.error());
    }
    out.push_back(std::move(*info));
  }
}

}  // namespace geodata
