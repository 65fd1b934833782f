// Reading rule-data files: the entry scan, IP entries read whole and site
// entries streamed window by window through the site decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/geodata/geodat_file.h"
#include "common/geodata/internal.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/platform/asset.h"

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
  uint64_t value = 0;
  for (unsigned shift = 0; shift <= 63; shift += 7) {
    common::Result<uint8_t> b = r.readByte();
    if (!b) return common::Fail(b.error());
    if (shift == 63 && *b > 1) return common::Fail(newError("varint overflow"));
    value |= uint64_t{*b & 0x7Fu} << shift;
    if (*b < 0x80) return value;
  }
  return common::Fail(newError("varint overflow"));  // not reached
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

common::Result<std::string> find(bufReader& r, std::string_view code,
                                 bool wantBody, uint64_t size) {
  common::Result<uint64_t> length = seek(r, code, size);
  if (!length) return common::Fail(length.error());
  if (!wantBody) return std::string();
  // The length is bounded by the file's size, so this never allocates more
  // than the file holds.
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

// ---- operations on asset files ----

common::Error checkFile(std::string_view file, std::string_view code) {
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

common::Result<std::string> loadFile(std::string_view file,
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
    parsed = entry.ParseFromString(*body);
  }
  std::string().swap(*body);
  if (!parsed) {
    return common::Fail(wrap(
        common::Error::Plain("cannot parse invalid wire-format data"),
        "error unmarshal IP in ", file, ":", code));
  }
  std::vector<CIDR> out;
  out.reserve(static_cast<size_t>(entry.cidr_size()));
  for (CIDR& c : *entry.mutable_cidr()) out.push_back(std::move(c));
  return out;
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

common::Error loadSite(std::string_view file, std::string_view code,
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
