// Reading rule-data files: the entry scan, IP entries read whole and site
// entries streamed window by window through the site decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "common/geodata/geodat_file.h"
#include "common/geodata/internal.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/rule_data_scope.h"
#include "common/platform/asset.h"
#include "common/platform/mapped_file.h"
#include "common/varint/varint.h"

namespace geodata {

namespace {

constexpr uint64_t kMaxBodyLength =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint8_t kEntryTag = 0x0A;  // field 1, length-delimited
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

bufReader::bufReader(byteSource& src, size_t capacity)
    : src_(src), cap_(capacity), buf_(new char[capacity]) {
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
    common::Result<size_t> got = src_.read(buf_.get() + w_, cap_ - w_);
    if (!got) return got.error();
    if (*got == 0) return common::ErrEOF();
    w_ += *got;
  }
  return common::Error();
}

common::Result<uint8_t> bufReader::readByte() {
  if (r_ == w_) {
    if (common::Error e = fill(1)) return common::Fail(e);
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
  if (n >= cap_ && src_.skip(n)) return common::Error();
  while (n > 0) {
    common::Result<size_t> got = src_.read(buf_.get(), cap_);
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
    if (common::Error e = r.fill(k)) {
      if (e == common::ErrEOF()) {
        return common::Fail(r.buffered().empty() ? common::ErrEOF()
                                                 : common::ErrUnexpectedEOF());
      }
      return common::Fail(e);
    }
    std::string_view head = r.buffered().substr(0, k);
    if (*tag == kEntryTag && n <= kMaxMatchableCode && L >= n + 2 &&
        k == n + 2 && static_cast<uint8_t>(head[0]) == kEntryTag &&
        static_cast<uint8_t>(head[1]) == n && head.substr(2) == code) {
      return L;
    }
    if (common::Error e = r.discard(L)) return common::Fail(e);
  }
}

common::Result<entrySpan> seekIn(std::string_view data, std::string_view code,
                                 uint64_t size) {
  if (code.empty()) return common::Fail(newError("empty code"));
  const size_t n = code.size();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t end = data.size();
  size_t pos = 0;
  while (true) {
    if (pos == end) return common::Fail(common::ErrEOF());
    const uint8_t tag = p[pos++];
    uint64_t L = 0;
    size_t used = 0;
    switch (common::varint::Read(p + pos, end - pos, &L, &used)) {
      case common::varint::Status::kOK: break;
      case common::varint::Status::kTruncated:
        return common::Fail(common::ErrEOF());
      case common::varint::Status::kOverflow:
        return common::Fail(newError("varint overflow"));
    }
    pos += used;
    if (L == 0 || L > size || L > kMaxBodyLength) {
      return common::Fail(newError("invalid body length: ", L));
    }
    // The look-ahead a reader of kReadBufferSize bytes would take.
    const size_t k = static_cast<size_t>(
        std::min<uint64_t>({kReadBufferSize, L, uint64_t{n} + 2}));
    const size_t avail = end - pos;
    if (avail < k) {
      return common::Fail(avail == 0 ? common::ErrEOF()
                                     : common::ErrUnexpectedEOF());
    }
    if (tag == kEntryTag && n <= kMaxMatchableCode && L >= n + 2 &&
        k == n + 2 && p[pos] == kEntryTag && p[pos + 1] == n &&
        std::memcmp(p + pos + 2, code.data(), n) == 0) {
      return entrySpan{pos, L};
    }
    if (L > avail) return common::Fail(common::ErrEOF());
    pos += static_cast<size_t>(L);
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
  if (common::Error e = r.readFull(body.data(), body.size())) {
    return common::Fail(e);
  }
  return body;
}

common::Result<std::string> find(byteSource& src, std::string_view code,
                                 bool wantBody, uint64_t size) {
  bufReader r(src);
  return find(r, code, wantBody, size);
}

common::Error loadSiteFrom(bufReader& r, uint64_t size, std::string_view file,
                           std::string_view code, std::string_view attrs,
                           const SiteCallback& callback,
                           const SiteSizeHint& sizeHint, siteFilter* filter) {
  auto loadError = [&](common::Error cause) {
    return wrap(std::move(cause), "failed to load code ", code, " from ", file);
  };
  auto decodeError = [&](common::Error cause) {
    return wrap(std::move(cause), "error unmarshal Site in ", file, ":", code);
  };
  common::Result<uint64_t> length = seek(r, code, size);
  if (!length) return loadError(length.error());
  if (*length > kMaxEntryBytes) {
    return loadError(newError("entry too large: ", *length));
  }
  uint64_t rest = *length;
  if (sizeHint) sizeHint(rest);
  siteDecoder decoder = newSiteDecoder(attrs, callback, filter);
  while (rest > 0) {
    size_t w = static_cast<size_t>(std::min<uint64_t>(r.capacity(), rest));
    if (common::Error e = r.fill(w)) {
      return loadError(e == common::ErrEOF() ? common::ErrUnexpectedEOF() : e);
    }
    common::Result<size_t> used =
        decoder.decode(r.buffered().substr(0, w), w < rest);
    if (!used) return decodeError(used.error());
    if (*used == 0) break;  // the next field is larger than a window
    r.discard(*used);       // within the buffer: cannot fail
    rest -= *used;
  }
  if (rest > 0) {
    std::string tail(static_cast<size_t>(rest), '\0');
    if (common::Error e = r.readFull(tail.data(), tail.size())) {
      return loadError(e);
    }
    common::Result<size_t> used = decoder.decode(tail, false);
    if (!used) return decodeError(used.error());
  }
  return common::Error();
}

// ---- operations on asset files, read through a buffer ----
//
// The way every file was read before files were mapped, kept for files that
// cannot be mapped or that shrink under their mapping: each call opens the
// file, scans it and closes it.

namespace {

common::Error checkFileRead(std::string_view file, std::string_view code) {
  common::Result<common::platform::AssetFile> f =
      common::platform::OpenAsset(file);
  if (!f) return wrap(f.error(), "failed to open ", file);
  fileSource src(*f);
  common::Result<std::string> found = find(src, code, false, f->size());
  if (!found) {
    return wrap(found.error(), "failed to check code ", code, " from ", file);
  }
  return common::Error();
}

common::Result<std::string> loadFileRead(std::string_view file,
                                         std::string_view code) {
  common::Result<common::platform::AssetFile> f =
      common::platform::OpenAsset(file);
  if (!f) return common::Fail(wrap(f.error(), "failed to open ", file));
  fileSource src(*f);
  common::Result<std::string> body = find(src, code, true, f->size());
  if (!body) {
    return common::Fail(
        wrap(body.error(), "failed to load code ", code, " from ", file));
  }
  return body;
}

common::Error loadSiteRead(std::string_view file, std::string_view code,
                           std::string_view attrs, const SiteCallback& callback,
                           const SiteSizeHint& sizeHint, siteFilter* filter) {
  common::Result<common::platform::AssetFile> f =
      common::platform::OpenAsset(file);
  if (!f) return wrap(f.error(), "failed to open ", file);
  fileSource src(*f);
  bufReader r(src);
  return loadSiteFrom(r, f->size(), file, code, attrs, callback, sizeHint,
                      filter);
}

}  // namespace

// ---- operations on asset files, read through a mapping ----

namespace {

// One asset file, opened and mapped once: the lookups of every code in it
// are remembered. The mapping is trusted only while it has not met the end
// of a file that shrank; after that every operation reads the file anew.
class mappedAsset {
 public:
  explicit mappedAsset(std::string_view name) {
    common::Result<common::platform::AssetFile> f =
        common::platform::OpenAsset(name);
    if (!f) {
      openError_ = f.error();
      return;
    }
    file_ = std::move(*f);
    common::Result<common::platform::MappedFile> m =
        common::platform::MappedFile::Map(file_.fd());
    // A file that says it is empty may still have bytes to read (files of
    // the kernel's own file systems do); only reading finds them.
    if (m && !m->bytes().empty()) {
      map_ = std::move(*m);
      mapped_ = true;
    }
    size_ = file_.size();
    // The mapping keeps the file's pages; the descriptor is not needed.
    file_.Close();
  }

  const common::Error& openError() const { return openError_; }
  bool usable() const { return mapped_ && !map_.Truncated(); }
  std::string_view bytes() const { return map_.bytes(); }

  // The entry of `code`, as seek finds it over the file; a lookup that met
  // the end of a shrunk file is not remembered.
  common::Result<entrySpan> lookup(std::string_view code) {
    auto it = found_.find(code);
    if (it != found_.end()) return it->second;
    common::Result<entrySpan> r = seekIn(map_.bytes(), code, size_);
    if (usable()) found_.emplace(std::string(code), r);
    return r;
  }

  // The body of a found entry, when all of it is in the mapping.
  bool body(const entrySpan& e, std::string_view* out) const {
    std::string_view all = map_.bytes();
    if (e.offset > all.size() || e.length > all.size() - e.offset) return false;
    *out = all.substr(static_cast<size_t>(e.offset),
                      static_cast<size_t>(e.length));
    map_.WillRead(e.offset, e.length);
    return true;
  }

 private:
  common::Error openError_;
  common::platform::AssetFile file_;
  common::platform::MappedFile map_;
  bool mapped_ = false;
  uint64_t size_ = 0;
  std::map<std::string, common::Result<entrySpan>, std::less<>> found_;
};

}  // namespace

struct RuleDataScope::files {
  std::map<std::string, std::unique_ptr<mappedAsset>, std::less<>> byName;
};

namespace {

thread_local RuleDataScope::files* currentScope = nullptr;

// The asset `name` as the current scope holds it, opening it there on first
// use; without a scope, a new one that `own` keeps for the call.
mappedAsset& assetFor(std::string_view name, std::unique_ptr<mappedAsset>& own) {
  if (currentScope == nullptr) {
    own = std::make_unique<mappedAsset>(name);
    return *own;
  }
  auto it = currentScope->byName.find(name);
  if (it == currentScope->byName.end()) {
    it = currentScope->byName
             .emplace(std::string(name), std::make_unique<mappedAsset>(name))
             .first;
  }
  return *it->second;
}

}  // namespace

RuleDataScope::RuleDataScope()
    : files_(std::make_unique<files>()), outer_(currentScope) {
  currentScope = files_.get();
}

RuleDataScope::~RuleDataScope() { currentScope = outer_; }

common::Error checkFile(std::string_view file, std::string_view code) {
  std::unique_ptr<mappedAsset> own;
  mappedAsset& a = assetFor(file, own);
  if (a.openError()) return wrap(a.openError(), "failed to open ", file);
  if (a.usable()) {
    common::Result<entrySpan> found = a.lookup(code);
    if (a.usable()) {
      if (!found) {
        return wrap(found.error(), "failed to check code ", code, " from ",
                    file);
      }
      return common::Error();
    }
  }
  return checkFileRead(file, code);
}

namespace {

// The body of one entry: a view into the mapping, or into `read` when the
// file cannot be mapped or its entry is not whole in the mapping.
struct entryView {
  std::string_view bytes;
  bool mapped = false;
  std::string read;
};

// Finds the entry of `code` as loadFile does and fails as it does.
common::Error entryBody(mappedAsset& a, std::string_view file,
                        std::string_view code, entryView& out) {
  if (a.openError()) return wrap(a.openError(), "failed to open ", file);
  if (a.usable()) {
    common::Result<entrySpan> found = a.lookup(code);
    if (a.usable()) {
      if (!found) {
        return wrap(found.error(), "failed to load code ", code, " from ",
                    file);
      }
      if (found->length > kMaxEntryBytes) {
        return wrap(newError("entry too large: ", found->length),
                    "failed to load code ", code, " from ", file);
      }
      if (a.body(*found, &out.bytes)) {
        out.mapped = true;
        return common::Error();
      }
    }
  }
  common::Result<std::string> got = loadFileRead(file, code);
  if (!got) return got.error();
  out.read = std::move(*got);
  out.bytes = out.read;
  return common::Error();
}

// The failure of a load whose mapping met the end of a shrunk file: the
// entry ended early, as a read would have found.
common::Error shrunk(std::string_view file, std::string_view code) {
  return wrap(common::ErrUnexpectedEOF(), "failed to load code ", code,
              " from ", file);
}

common::Error unmarshalIPError(std::string_view file, std::string_view code) {
  return wrap(common::Error::Plain("cannot parse invalid wire-format data"),
              "error unmarshal IP in ", file, ":", code);
}

}  // namespace

common::Result<std::string> loadFile(std::string_view file,
                                     std::string_view code) {
  std::unique_ptr<mappedAsset> own;
  mappedAsset& a = assetFor(file, own);
  entryView body;
  if (common::Error e = entryBody(a, file, code, body)) return common::Fail(e);
  if (!body.mapped) return std::move(body.read);
  std::string copy(body.bytes);
  if (!a.usable()) return common::Fail(shrunk(file, code));
  return copy;
}

common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code) {
  std::unique_ptr<mappedAsset> own;
  mappedAsset& a = assetFor(file, own);
  entryView body;
  if (common::Error e = entryBody(a, file, code, body)) return common::Fail(e);
  GeoIP entry;
  bool parsed;
  {
    // The runtime reports invalid UTF-8 through its log as well; the engine
    // reports failures only as values.
    QuietProtobuf quiet;
    parsed = entry.ParseFromArray(body.bytes.data(),
                                  static_cast<int>(body.bytes.size()));
  }
  std::string().swap(body.read);
  if (body.mapped && !a.usable()) return common::Fail(shrunk(file, code));
  if (!parsed) return common::Fail(unmarshalIPError(file, code));
  std::vector<CIDR> out;
  out.reserve(static_cast<size_t>(entry.cidr_size()));
  for (CIDR& c : *entry.mutable_cidr()) out.push_back(std::move(c));
  return out;
}

common::Error streamIPEntry(std::string_view file, std::string_view code,
                            ipSetBuilder& out) {
  std::unique_ptr<mappedAsset> own;
  mappedAsset& a = assetFor(file, own);
  entryView body;
  if (common::Error e = entryBody(a, file, code, body)) return e;
  const bool decoded = decodeIPEntry(body.bytes, out);
  if (body.mapped && !a.usable()) return shrunk(file, code);
  if (!decoded) return unmarshalIPError(file, code);
  return common::Error();
}

common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback,
                       const SiteSizeHint& sizeHint, siteFilter* filter) {
  std::unique_ptr<mappedAsset> own;
  mappedAsset& a = assetFor(file, own);
  if (a.openError()) return wrap(a.openError(), "failed to open ", file);
  if (a.usable()) {
    common::Result<entrySpan> found = a.lookup(code);
    if (a.usable()) {
      if (!found) {
        return wrap(found.error(), "failed to load code ", code, " from ",
                    file);
      }
      if (found->length > kMaxEntryBytes) {
        return wrap(newError("entry too large: ", found->length),
                    "failed to load code ", code, " from ", file);
      }
      std::string_view body;
      if (a.body(*found, &body)) {
        if (sizeHint) sizeHint(found->length);
        // The whole entry is in view, so it is decoded as one piece: the
        // same records and failures as window by window.
        siteDecoder decoder = newSiteDecoder(attrs, callback, filter);
        common::Result<size_t> used = decoder.decode(body, false);
        if (!a.usable()) return shrunk(file, code);
        if (!used) {
          return wrap(used.error(), "error unmarshal Site in ", file, ":", code);
        }
        return common::Error();
      }
    }
  }
  return loadSiteRead(file, code, attrs, callback, sizeHint, filter);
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

common::Result<std::vector<EntryInfo>> ListEntries(std::string_view path) {
  common::Result<common::platform::AssetFile> f = openPath(path);
  if (!f) return common::Fail(wrap(f.error(), "failed to open ", path));
  fileSource src(*f);
  bufReader r(src);
  std::vector<EntryInfo> out;
  auto fail = [&](common::Error cause) {
    return common::Fail(wrap(std::move(cause), "failed to list ", path));
  };
  while (true) {
    common::Result<uint8_t> tag = r.readByte();
    if (!tag) {
      if (tag.error() == common::ErrEOF()) return out;
      return fail(tag.error());
    }
    common::Result<uint64_t> length = decodeVarint(r);
    if (!length) return fail(length.error());
    const uint64_t L = *length;
    if (L == 0 || L > f->size() || L > kMaxBodyLength) {
      return fail(newError("invalid body length: ", L));
    }
    // The code is read the way the scan reads it: a one-byte tag and a
    // one-byte length at the very start of the body.
    size_t k = static_cast<size_t>(std::min<uint64_t>(L, 2 + kMaxMatchableCode));
    if (common::Error e = r.fill(k)) {
      return fail(e == common::ErrEOF() ? common::ErrUnexpectedEOF() : e);
    }
    std::string_view head = r.buffered().substr(0, k);
    EntryInfo info;
    info.size = L;
    info.findable = false;
    if (*tag == kEntryTag && k >= 2 &&
        static_cast<uint8_t>(head[0]) == kEntryTag &&
        static_cast<uint8_t>(head[1]) <= kMaxMatchableCode &&
        static_cast<uint8_t>(head[1]) >= 1 &&
        static_cast<size_t>(static_cast<uint8_t>(head[1])) + 2 <= k) {
      info.code = std::string(head.substr(2, static_cast<uint8_t>(head[1])));
      info.findable = true;
    }
    out.push_back(std::move(info));
    if (common::Error e = r.discard(L)) {
      return fail(e == common::ErrEOF() ? common::ErrUnexpectedEOF() : e);
    }
  }
}

}  // namespace geodata
