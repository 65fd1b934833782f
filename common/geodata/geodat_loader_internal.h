// The rule-data store, private to the rule engine (geodat_loader.cc):
// reading the entries of rule-data files.
//
// A rule-data file is a plain sequence of top-level records: a one-byte tag,
// a varint body length L and L body bytes. An entry is found by a linear scan
// that looks only at the first n + 2 bytes of each body (the code field) and
// skips the rest unread. checkFile, loadIP and loadSite open the file once
// per RuleDataScope (rule_data_scope.h), which also remembers each code's
// lookup, and read it at explicit offsets through a 64 KiB buffer: the scan
// reads the heads of the entries, a load the one body it needs. Without a
// scope each call opens, scans and reads its file. Every operation here is
// safe for concurrent use: a call shares its file only with calls on the
// same thread.
#ifndef COMMON_GEODATA_GEODAT_LOADER_INTERNAL_H_
#define COMMON_GEODATA_GEODAT_LOADER_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat.h"
#include "common/geodata/site_decoder_internal.h"

namespace geodata {

// Confirms that `file` opens and holds an entry with `code`, reading none of
// the entry. Fails with "failed to open " + file or "failed to check code " +
// code + " from " + file, the open or search failure as cause.
common::Error checkFile(std::string_view file, std::string_view code);

// The `cidr` list of one entry of an IP-list file.
common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code);

class ipSetBuilder;

// decodeIPEntry (ip_entry_internal.h) over one entry of an IP-list file;
// fails as loadIP does.
common::Error streamIPEntry(std::string_view file, std::string_view code,
                            ipSetBuilder& out);

// Called once, before the first record, with the byte length of the entry's
// body: an upper bound of the value bytes that follow, so that a receiver
// can make room for them at once.
using SiteSizeHint = std::function<void(uint64_t bodyBytes)>;

// Streams the domain records of one site-list entry that carry every
// attribute of `attrs` (names separated by "@"; empty for no filter).
// With `filter`, only records its probe admits reach the callback.
common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback,
                       const SiteSizeHint& sizeHint = nullptr,
                       siteFilter* filter = nullptr);

// The body bytes of one entry, read whole.
common::Result<std::string> loadFile(std::string_view file,
                                     std::string_view code);

// The size of the scan buffer, which also bounds the windows of loadSite.
inline constexpr size_t kReadBufferSize = 64 << 10;

// The longest entry body a load reads: about eighty times the largest entry
// of real lists. A longer one fails the load with "entry too large: " and
// its length before anything of that size is allocated or read.
inline constexpr uint64_t kMaxEntryBytes = uint64_t{256} << 20;

// What a bufReader skips in its source rather than reads through, and what
// it reads first after a skip: between them, reading costs about what the
// extra call costs.
inline constexpr size_t kSkipBytes = 16 << 10;
inline constexpr size_t kReadAfterSkip = 4 << 10;

// Where a bufReader gets its bytes. REQUIRES: external synchronization.
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to `n` bytes into `p`; 0 means end of input.
  virtual common::Result<size_t> read(char* p, size_t n) = 0;
  // Moves forward by `n` bytes without reading them. Returns false when the
  // source cannot, and the reader then reads through. Moving past the end is
  // allowed: the next read reports the end.
  virtual bool skip(uint64_t n) { return false; }
};

// An in-memory source; the bytes must outlive it.
class memorySource : public byteSource {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  common::Result<size_t> read(char* p, size_t n) override;
  bool skip(uint64_t n) override;

 private:
  std::string_view data_;
};

// A read buffer of fixed capacity in front of a byteSource. End of input is
// common::ErrEOF(); other read failures are the source's, unchanged.
// REQUIRES: external synchronization.
class bufReader {
 public:
  // `firstRead` is the least the first refill asks of the source.
  explicit bufReader(byteSource& src, size_t capacity = kReadBufferSize,
                     size_t firstRead = SIZE_MAX);

  size_t capacity() const { return cap_; }

  // The bytes buffered and not yet consumed.
  std::string_view buffered() const {
    return std::string_view(buf_.get() + r_, w_ - r_);
  }

  // Buffers at least `n` bytes (n <= capacity) without consuming any. At the
  // end of input returns ErrEOF with whatever arrived still buffered.
  common::Error fill(size_t n);

  // One byte, consumed.
  common::Result<uint8_t> readByte();

  // Consumes `n` bytes unread; ErrEOF when the input ends first. Runs of
  // more than kSkipBytes beyond the buffered bytes are skipped in the source
  // when it can, and the next refill then reads little.
  common::Error discard(uint64_t n);

  // Reads exactly `n` bytes into `p`; ErrUnexpectedEOF when the input ends
  // first, even before the first byte.
  common::Error readFull(char* p, size_t n);

 private:
  byteSource& src_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;  // next unread byte
  size_t w_ = 0;  // end of buffered bytes
  // The least a refill asks of the source: small after a skip, when the
  // bytes that follow may well be skipped too, and doubling with every
  // refill up to the capacity.
  size_t chunk_;
};

// A read failure inside an entry whose length promised more bytes: the end
// of input there means the entry was cut, ErrUnexpectedEOF; any other
// failure is returned as it is.
inline common::Error cutShort(common::Error e) {
  return e == common::ErrEOF() ? common::ErrUnexpectedEOF() : e;
}

// One unsigned base-128 varint of at most ten bytes; "varint overflow" when
// the tenth byte is above 1. Read failures, end of input included, pass
// through unchanged.
common::Result<uint64_t> decodeVarint(bufReader& r);

// Finds the first entry whose body starts with the code field `code` and
// returns its body length L, leaving `r` on the body's first byte. A missing
// code ends in ErrEOF. `size` is the file's size, which bounds L.
common::Result<uint64_t> seek(bufReader& r, std::string_view code,
                              uint64_t size);

// seek, then, when `wantBody` is set, the whole body (empty otherwise).
common::Result<std::string> find(bufReader& r, std::string_view code,
                                 bool wantBody, uint64_t size);
common::Result<std::string> find(byteSource& src, std::string_view code,
                                 bool wantBody, uint64_t size);

// loadSite over an already open source, for files that do not come from the
// asset directory; `file` names it in error messages.
common::Error loadSiteFrom(bufReader& r, uint64_t size, std::string_view file,
                           std::string_view code, std::string_view attrs,
                           const SiteCallback& callback,
                           const SiteSizeHint& sizeHint = nullptr,
                           siteFilter* filter = nullptr);

}  // namespace geodata

#endif  // COMMON_GEODATA_GEODAT_LOADER_INTERNAL_H_
