// Rule-data files named by a path, for the tools.
#include "common/geodata/geodat_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/engine_error_internal.h"
#include "common/geodata/entry_scan_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/platform/asset.h"
#include "common/text/text.h"

namespace geodata {

namespace {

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

// Opens a file by path; same errors as an asset open.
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

common::Result<std::string> ReadEntry(std::string_view path,
                                      std::string_view code) {
  common::Result<common::platform::AssetFile> f = openPath(path);
  if (!f) return common::Fail(wrapError(f.error(), "failed to open ", path));
  fileSource src(*f);
  common::Result<std::string> body = find(src, code, true, f->size());
  if (!body) {
    return common::Fail(
        wrapError(body.error(), "failed to load code ", code, " from ", path));
  }
  return body;
}

common::Error ReadSiteEntry(std::string_view path, std::string_view code,
                            std::string_view attrs,
                            const std::function<void(int32_t, std::string_view)>&
                                callback) {
  common::Result<common::platform::AssetFile> f = openPath(path);
  if (!f) return wrapError(f.error(), "failed to open ", path);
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
  if (!f) return common::Fail(wrapError(f.error(), "failed to open ", path));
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
  return FromSource(std::make_unique<memorySource>(bytes), bytes.size(), name);
}

EntryReader EntryReader::FromSource(std::unique_ptr<byteSource> src,
                                    uint64_t size, std::string_view name) {
  auto s = std::make_unique<state>();
  s->size = size;
  s->src = std::move(src);
  s->r = std::make_unique<bufReader>(*s->src);
  s->name = std::string(name);
  return EntryReader(std::move(s));
}

common::Result<EntryInfo> EntryReader::Next() {
  bufReader& r = *s_->r;
  auto fail = [&](common::Error cause) {
    return common::Fail(wrapError(std::move(cause), "failed to list ", s_->name));
  };
  if (s_->pending > 0) {
    const uint64_t n = s_->pending;
    s_->pending = 0;
    if (common::Error e = r.discard(n); !e.ok()) return fail(cutShort(e));
  }
  // The end of the file between records ends the list; inside a head it is
  // a failure.
  if (common::Error e = r.fill(1); !e.ok()) {
    if (e == common::ErrEOF()) return common::Fail(common::ErrEOF());
    return fail(e);
  }
  common::Result<recordHead> head = readRecordHead(r, s_->size);
  if (!head) return fail(head.error());
  // The code is read the way the scan reads it, at the very start of the
  // body.
  const size_t k = static_cast<size_t>(
      std::min<uint64_t>(head->length, 2 + kMaxMatchableCode));
  if (common::Error e = r.fill(k); !e.ok()) return fail(cutShort(e));
  const std::string_view code = entryCode(*head, r.buffered().substr(0, k));
  EntryInfo info;
  info.code = std::string(code);
  info.size = head->length;
  info.findable = !code.empty();
  s_->pending = head->length;
  s_->bodyRead = false;
  return info;
}

common::Result<std::string> EntryReader::Body() {
  if (s_->bodyRead) common::Fatal("EntryReader: no body to read");
  s_->bodyRead = true;
  const uint64_t n = s_->pending;
  auto fail = [&](common::Error cause) {
    return common::Fail(wrapError(std::move(cause), "failed to list ", s_->name));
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

bool DecodeIPBody(
    std::string_view body,
    const std::function<void(std::string_view ip, uint32_t prefix)>& add) {
  everyNetwork sink{add};
  return decodeIPEntry(body, sink);
}

}  // namespace geodata
