// The per-query file scope: which files the current query holds open.
#include "common/geodata/rule_data_scope.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "common/geodata/rule_data_scope_internal.h"

namespace geodata {

common::Result<size_t> fileRange::read(char* p, size_t n) {
  if (const uint64_t size = file_.size(); size != 0) {
    if (pos_ >= size) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size - pos_));
  }
  common::Result<size_t> got = file_.ReadAt(p, n, pos_);
  if (got) pos_ += *got;
  return got;
}

ruleDataFile::ruleDataFile(std::string_view name) {
  common::Result<common::platform::AssetFile> f =
      common::platform::OpenAsset(name);
  if (!f) {
    openError_ = f.error();
    return;
  }
  file_ = std::move(*f);
  range_.emplace(file_, 0);
  scan_.emplace(*range_, file_.size());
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
    own = std::make_unique<ruleDataFile>(name);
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
    it->second = std::make_unique<ruleDataFile>(name);
    return *it->second;
  }
  it = currentScope->byName
           .emplace(std::string(name), std::make_unique<ruleDataFile>(name))
           .first;
  return *it->second;
}

}  // namespace geodata
