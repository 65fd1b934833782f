// The entry scan, private to the rule engine (entry_scan.cc): finding an
// entry of a rule-data file by its code.
//
// A rule-data file is a plain sequence of top-level records: a one-byte tag,
// a varint body length L and L body bytes. An entry is found by a linear
// scan that looks only at the first n + 2 bytes of each body (the code field)
// and skips the rest unread; the first entry whose body starts with the code
// field wins. The engine's lookups (seek, entryScan) and the tools' listing
// (EntryReader) read record heads through readRecordHead and judge them with
// entryCode, so that all of them find the same entries.
//
// REQUIRES: external synchronization.
#ifndef COMMON_GEODATA_ENTRY_SCAN_INTERNAL_H_
#define COMMON_GEODATA_ENTRY_SCAN_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/engine_error_internal.h"
#include "common/geodata/wire_format_internal.h"

namespace geodata {

// The longest entry body a load reads: about eighty times the largest entry
// of real lists. A longer one fails the load with "entry too large: " and
// its length before anything of that size is allocated or read.
inline constexpr uint64_t kMaxEntryBytes = uint64_t{256} << 20;

// The longest code a lookup can match: its length is a one-byte varint.
inline constexpr size_t kMaxMatchableCode = 127;

// The head of a top-level record: its tag byte and body length.
struct recordHead {
  uint8_t tag = 0;
  uint64_t length = 0;
};

// Reads a record's tag and body length, leaving `r` on the body's first
// byte. Read failures pass through unchanged (ErrEOF at the tag is the end
// of the file); a length of 0, above `size` (the file's) or above 2^63 - 1
// fails with "invalid body length: " and the length. Inline: the scan runs
// it for every record of a file.
inline common::Result<recordHead> readRecordHead(bufReader& r, uint64_t size) {
  common::Result<uint8_t> tag = r.readByte();
  if (!tag) return common::Fail(tag.error());
  common::Result<uint64_t> length = decodeVarint(r);
  if (!length) return common::Fail(length.error());
  const uint64_t L = *length;
  if (L == 0 || L > size ||
      L > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return common::Fail(newError("invalid body length: ", L));
  }
  return recordHead{*tag, L};
}

// The code a lookup finds the record under, from `lookAhead`, the first
// bytes of its body: the body must start with field 1 of 1 to 127 bytes,
// all of them in `lookAhead`. Empty when the record is never found.
inline std::string_view entryCode(const recordHead& head,
                                  std::string_view lookAhead) {
  if (head.tag != kEntryTag || lookAhead.size() < 2 ||
      static_cast<uint8_t>(lookAhead[0]) != kCodeTag) {
    return {};
  }
  const size_t n = static_cast<uint8_t>(lookAhead[1]);
  if (n == 0 || n > kMaxMatchableCode || n + 2 > lookAhead.size()) return {};
  return lookAhead.substr(2, n);
}

// Finds the first entry whose body starts with the code field `code` and
// returns its body length L, leaving `r` on the body's first byte. A missing
// code ends in ErrEOF; a file cut inside the look-ahead of a record in
// ErrUnexpectedEOF, or ErrEOF when nothing of the body is there. `size` is
// the file's size, which bounds L.
common::Result<uint64_t> seek(bufReader& r, std::string_view code,
                              uint64_t size);

// seek, then, when `wantBody` is set, the whole body (empty otherwise).
common::Result<std::string> find(bufReader& r, std::string_view code,
                                 bool wantBody, uint64_t size);
common::Result<std::string> find(byteSource& src, std::string_view code,
                                 bool wantBody, uint64_t size);

// Where an entry's body lies in its file.
struct entrySpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A source that can be read from any offset of its file.
class seekableSource : public byteSource {
 public:
  // The offset of the next byte read.
  virtual uint64_t position() const = 0;
  virtual void moveTo(uint64_t offset) = 0;
};

// seek for any number of codes over one file, reading each record head once:
// the scan remembers the code of every record it has passed and goes on from
// where it stopped, so that finding k codes costs one scan to the last of
// them rather than k. Every lookup answers exactly what seek from the file's
// first byte answers, failures included.
//
// Memory: 24 bytes and the code per passed record. A lookup of a code among
// the passed records costs a linear pass over them (a compare of lengths for
// most); one beyond them reads on from the last.
class entryScan {
 public:
  // `src` reads the file; `size` is the file's size, which bounds lengths.
  // Without `rememberPassed` only the entries found are remembered, for a
  // scan that serves one lookup or a few of one code.
  entryScan(seekableSource& src, uint64_t size, bool rememberPassed = true)
      : src_(src), size_(size), rememberPassed_(rememberPassed) {}

  common::Result<entrySpan> find(std::string_view code);

  // Record heads read so far, over all lookups.
  uint64_t headsRead() const { return headsRead_; }

 private:
  struct passed {
    uint32_t codeAt;  // in codes_
    uint8_t codeSize;
    entrySpan span;
  };
  const passed* remembered(std::string_view code) const;
  void remember(std::string_view code, entrySpan span);
  uint64_t consumed() const { return src_.position() - r_->buffered().size(); }
  // Drops the reader after a failure that another code may meet otherwise;
  // the next lookup reads again from the record at next_.
  void restart() {
    r_.reset();
    pendingBody_ = false;
  }

  seekableSource& src_;
  const uint64_t size_;
  const bool rememberPassed_;
  std::unique_ptr<bufReader> r_;  // stands on next_ (or on its body)
  uint64_t next_ = 0;             // the first record not yet passed
  // The record at next_ matched the last lookup: r_ stands on its body's
  // first byte and `pending_` is its head.
  bool pendingBody_ = false;
  recordHead pending_;
  std::vector<passed> passed_;
  std::string codes_;
  // The end of the file at next_, which every code meets, once met.
  common::Error terminal_;
  uint64_t headsRead_ = 0;
};

}  // namespace geodata

#endif  // COMMON_GEODATA_ENTRY_SCAN_INTERNAL_H_
