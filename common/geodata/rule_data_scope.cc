// The per-query file scope: which files the current query holds open.
#include "common/geodata/rule_data_scope.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "common/geodata/rule_data_scope_internal.h"

namespace geodata {

common::Result<size_t> assetBytes::readAt(char* p, size_t n,
                                          uint64_t offset) {
  if (const uint64_t size = file_.size(); size != 0) {
    if (offset >= size) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
  }
  return file_.ReadAt(p, n, offset);
}

ruleDataFile::ruleDataFile(std::string_view name, bool forManyLookups) {
  common::Result<common::platform::AssetFile> f =
      common::platform::OpenAsset(name);
  if (!f) {
    openError_ = f.error();
    return;
  }
  file_ = std::move(*f);
  bytes_ = &asset_.emplace(file_);
  scan_.emplace(scanReader_.emplace(*bytes_, 0), file_.size(), forManyLookups);
}

ruleDataFile::ruleDataFile(rangeSource& bytes, uint64_t size,
                           bool forManyLookups)
    : bytes_(&bytes) {
  scan_.emplace(scanReader_.emplace(*bytes_, 0), size, forManyLookups);
}

struct RuleDataScope::files {
  std::map<std::string, std::unique_ptr<ruleDataFile>, std::less<>> byName;
};

namespace {

thread_local RuleDataScope::files* currentScope = nullptr;

}  // namespace

RuleDataScope::RuleDataScope()
    : files_(std::make_unique<files>()), outer_(currentScope) {
  currentScope = files_.get();
}

RuleDataScope::~RuleDataScope() { currentScope = outer_; }

ruleDataFile& ruleDataFor(std::string_view name,
                          std::unique_ptr<ruleDataFile>& own) {
  if (currentScope == nullptr) {
    own = std::make_unique<ruleDataFile>(name, false);
    return *own;
  }
  auto it = currentScope->byName.find(name);
  if (it != currentScope->byName.end()) {
    ruleDataFile& held = *it->second;
    common::Result<common::platform::AssetLocation> now =
        common::platform::LocateAsset(name);
    if (now && held.openError().ok() &&
        common::platform::IdentityOf(now->status) == held.file().identity()) {
      return held;
    }
    // Gone, replaced, changed or never opened: as the first reference.
    it->second = std::make_unique<ruleDataFile>(name, true);
    return *it->second;
  }
  it = currentScope->byName
           .emplace(std::string(name), std::make_unique<ruleDataFile>(name, true))
           .first;
  return *it->second;
}

}  // namespace geodata
