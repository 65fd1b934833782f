// Rule-data files named by a path rather than through the asset directory,
// for the tools that build and inspect them. Entries are found exactly as the
// rule engine finds them (first entry whose body starts with its code field).
//
// Safe for concurrent use: each call opens its own file.
#ifndef COMMON_GEODATA_GEODAT_FILE_H_
#define COMMON_GEODATA_GEODAT_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace geodata {

class byteSource;

// One top-level record of a rule-data file.
struct EntryInfo {
  std::string code;  // empty when !findable
  uint64_t size;     // body length in bytes
  bool findable;     // the body starts with a code field a lookup can match
};

// The longest entry body the engine reads: a longer entry fails every load
// of it with "entry too large: " and its length, before anything of that
// size is allocated or read.
uint64_t MaxEntryBytes();

// Every top-level record, in file order.
common::Result<std::vector<EntryInfo>> ListEntries(std::string_view path);

// The top-level records of one rule-data file, one after another, each body
// read only when asked for: the others are skipped unread (a file's by
// moving its position), so a record's claimed length costs nothing until
// its body is read. Failures read "failed to list " + the file's name, the
// cause after it, as ListEntries fails. REQUIRES: external synchronization.
class EntryReader {
 public:
  // The file at `path`, opened as ListEntries opens it.
  static common::Result<EntryReader> Open(std::string_view path);
  // A file held in memory; `bytes` must outlive the reader, and `name`
  // stands for it in failures.
  static EntryReader FromBytes(std::string_view bytes, std::string_view name);
  // Bytes of `size` from `src`, read in order; `name` stands for them in
  // failures. For tests of failing reads.
  static EntryReader FromSource(std::unique_ptr<byteSource> src, uint64_t size,
                                std::string_view name);

  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // The next record; common::ErrEOF() itself after the last one.
  common::Result<EntryInfo> Next();

  // The whole body of the record Next returned last, at most once per
  // record; fails with "entry too large: " and its length beyond
  // MaxEntryBytes(), having allocated nothing.
  common::Result<std::string> Body();

 private:
  struct state;
  explicit EntryReader(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// The body bytes of the first entry with `code`.
common::Result<std::string> ReadEntry(std::string_view path,
                                      std::string_view code);

// Hands every network of an IP-list entry's body to `add` in order, its
// address bytes (of any length; the view is valid during the call only) and
// prefix, exactly as the protobuf runtime's parse of the body lists them,
// without building that parse where the body's records are plain. False
// when the runtime refuses the body; the networks handed on before then are
// to be dropped.
bool DecodeIPBody(
    std::string_view body,
    const std::function<void(std::string_view ip, uint32_t prefix)>& add);

// Streams the domain records of one site entry, as the rule engine does.
common::Error ReadSiteEntry(
    std::string_view path, std::string_view code, std::string_view attrs,
    const std::function<void(int32_t type, std::string_view value)>& callback);

}  // namespace geodata

#endif  // COMMON_GEODATA_GEODAT_FILE_H_
