// The files of the current RuleDataScope (rule_data_scope.cc), private to
// the rule engine: how the loader reaches a rule-data file for one
// reference.
//
// REQUIRES: a file is used by the thread that reached it only.
#ifndef COMMON_GEODATA_RULE_DATA_SCOPE_INTERNAL_H_
#define COMMON_GEODATA_RULE_DATA_SCOPE_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/entry_scan_internal.h"
#include "common/platform/asset.h"

namespace geodata {

// Bytes of one file read at explicit offsets, so that any number of
// readers can share it.
class rangeSource {
 public:
  virtual ~rangeSource() = default;
  // Reads up to `n` bytes at `offset`; 0 means end of file.
  virtual common::Result<size_t> readAt(char* p, size_t n, uint64_t offset) = 0;
};

// A reader of a rangeSource from an offset on.
class rangeReader final : public seekableSource {
 public:
  rangeReader(rangeSource& bytes, uint64_t offset)
      : bytes_(bytes), pos_(offset) {}

  common::Result<size_t> read(char* p, size_t n) override {
    common::Result<size_t> got = bytes_.readAt(p, n, pos_);
    if (got) pos_ += *got;
    return got;
  }
  bool skip(uint64_t n) override {
    pos_ = n > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + n;
    return true;
  }
  uint64_t position() const override { return pos_; }
  void moveTo(uint64_t offset) override { pos_ = offset; }

 private:
  rangeSource& bytes_;
  uint64_t pos_;
};

// The bytes of an open asset file as they were when it was opened. A file
// that has grown since reads as its old length; one that has shrunk ends
// where it now ends. A file that said it was empty is read to its end:
// files of the kernel's own file systems say so and still have bytes,
// which only reading finds.
class assetBytes final : public rangeSource {
 public:
  explicit assetBytes(common::platform::AssetFile& file) : file_(file) {}
  common::Result<size_t> readAt(char* p, size_t n, uint64_t offset) override;

 private:
  common::platform::AssetFile& file_;
};

// One rule-data file, open, with the scan of its entries: every lookup of
// the file made through it reads each record head once.
class ruleDataFile {
 public:
  // The asset `name`, opened. `forManyLookups`: the scan remembers every
  // head it passes (see entryScan), which pays when the file is looked up
  // for more than one code.
  ruleDataFile(std::string_view name, bool forManyLookups);
  // Bytes of `size` that `bytes` reads (which must outlive this), as if
  // they were an open file.
  ruleDataFile(rangeSource& bytes, uint64_t size, bool forManyLookups = true);
  ruleDataFile(const ruleDataFile&) = delete;
  ruleDataFile& operator=(const ruleDataFile&) = delete;

  // The open failure ("failed to open " is the caller's), or success.
  const common::Error& openError() const { return openError_; }
  // REQUIRES: openError().ok().
  common::platform::AssetFile& file() { return file_; }
  rangeSource& bytes() { return *bytes_; }

  // The entry of `code` as seek from the file's first byte finds it.
  // REQUIRES: openError().ok().
  common::Result<entrySpan> lookup(std::string_view code) {
    return scan_->find(code);
  }
  uint64_t headsRead() const { return scan_ ? scan_->headsRead() : 0; }

 private:
  common::Error openError_;
  common::platform::AssetFile file_;
  std::optional<assetBytes> asset_;
  rangeSource* bytes_ = nullptr;
  std::optional<rangeReader> scanReader_;
  std::optional<entryScan> scan_;
};

// The file `name` for one reference. Inside a scope, the file the scope
// holds, as long as the name still locates a file of the same identity (the
// name is located and the file's status taken anew on every call, as the
// asset location asks); otherwise the file is opened anew and what was
// remembered of the old one is dropped. Without a scope, a new one that
// `own` keeps for the call.
ruleDataFile& ruleDataFor(std::string_view name,
                          std::unique_ptr<ruleDataFile>& own);

}  // namespace geodata

#endif  // COMMON_GEODATA_RULE_DATA_SCOPE_INTERNAL_H_
