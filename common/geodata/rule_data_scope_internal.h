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

// The bytes of an open file as they were when it was opened, from an offset
// on, read at explicit offsets so that any number of readers can share one
// descriptor. A file that has grown since reads as its old length; one that
// has shrunk ends where it now ends. A file that said it was empty is read
// to its end: files of the kernel's own file systems say so and still have
// bytes, which only reading finds.
class fileRange : public seekableSource {
 public:
  fileRange(common::platform::AssetFile& file, uint64_t offset)
      : file_(file), pos_(offset) {}

  common::Result<size_t> read(char* p, size_t n) override;
  bool skip(uint64_t n) override {
    pos_ = n > UINT64_MAX - pos_ ? UINT64_MAX : pos_ + n;
    return true;
  }
  uint64_t position() const override { return pos_; }
  void moveTo(uint64_t offset) override { pos_ = offset; }

 private:
  common::platform::AssetFile& file_;
  uint64_t pos_;
};

// One rule-data file, open, with the scan of its entries: every lookup of
// the file made through it reads each record head once.
class ruleDataFile {
 public:
  explicit ruleDataFile(std::string_view name);

  // The open failure ("failed to open " is the caller's), or success.
  const common::Error& openError() const { return openError_; }
  common::platform::AssetFile& file() { return file_; }

  // The entry of `code` as seek from the file's first byte finds it.
  common::Result<entrySpan> lookup(std::string_view code) {
    return scan_->find(code);
  }
  uint64_t headsRead() const { return scan_ ? scan_->headsRead() : 0; }

 private:
  common::Error openError_;
  common::platform::AssetFile file_;
  std::optional<fileRange> range_;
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
