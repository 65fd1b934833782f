#include "tools/site_index.h"

#include <algorithm>

#include "common/geodata/domain_matcher.h"

namespace geodat {

bool SiteIndex::Add(uint32_t index, int32_t type, std::string_view value) {
  common::Result<strmatcher::MatcherPtr> m =
      geodata::ParseSiteRecord(type, value);
  if (!m) return false;
  matcher_.Add(*m, index);
  std::string_view p = (*m)->Pattern();
  switch ((*m)->Type()) {
    case strmatcher::Type::Full:
    case strmatcher::Type::Domain:
      addKey(p, index, (*m)->Type() == strmatcher::Type::Full ? kEqual : kDomain);
      if (!p.empty() && p.front() == '.') addKey(p.substr(1), index, kBelow);
      break;
    case strmatcher::Type::Substr:
      if (p.size() < 3) {
        shortKeywords_.push_back({index, p});
      } else {
        keywords_[head(p)].push_back({index, p});
      }
      break;
    case strmatcher::Type::Regex:
      regexes_.push_back({index, *m});
      break;
  }
  held_.push_back(std::move(*m));
  return true;
}

void SiteIndex::addKey(std::string_view key, uint32_t index, uint8_t kind) {
  keys_[key].push_back({index, kind});
}

common::Error SiteIndex::Build() {
  if (common::Error err = matcher_.Build()) return err;
  if (regexes_.empty()) return common::Error();
  // The engine's options; the budget is generous because a tool process
  // asks many names and has the memory to spare.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(int64_t{256} << 20);
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  for (const regex& r : regexes_) {
    if (set->Add(r.matcher->Pattern(), nullptr) < 0) return common::Error();
  }
  if (set->Compile()) regexSet_ = std::move(set);
  return common::Error();
}

void SiteIndex::regexMatches(std::string_view name,
                             std::vector<uint32_t>& out) const {
  if (regexSet_ != nullptr) {
    std::vector<int> found;
    re2::RE2::Set::ErrorInfo info;
    if (regexSet_->Match(name, &found, &info) ||
        info.kind == re2::RE2::Set::kNoError) {
      for (int k : found) {
        const regex& r = regexes_[static_cast<size_t>(k)];
        if (r.matcher->Match(name)) out.push_back(r.index);
      }
      return;
    }
  }
  if (matcher_.regex() == nullptr || !matcher_.regex()->MatchAny(name)) return;
  for (const regex& r : regexes_) {
    if (r.matcher->Match(name)) out.push_back(r.index);
  }
}

bool SiteIndex::Matching(std::string_view name,
                         std::vector<uint32_t>& out) const {
  out.clear();
  auto keyed = [&](std::string_view key, uint8_t kinds) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    for (const keyRecord& k : it->second) {
      if (k.kind & kinds) out.push_back(k.index);
    }
  };
  if (matcher_.mph() != nullptr && matcher_.mph()->MatchAny(name)) {
    keyed(name, kEqual | kDomain);
    for (size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      keyed(name.substr(dot + 1), kDomain | kBelow);
    }
  }
  if (matcher_.ac() != nullptr && matcher_.ac()->MatchAny(name)) {
    for (const keyword& k : shortKeywords_) {
      if (name.find(k.pattern) != std::string_view::npos) out.push_back(k.index);
    }
    for (size_t i = 0; i + 3 <= name.size(); ++i) {
      auto it = keywords_.find(head(name.substr(i)));
      if (it == keywords_.end()) continue;
      for (const keyword& k : it->second) {
        if (name.substr(i).starts_with(k.pattern)) out.push_back(k.index);
      }
    }
  }
  if (!regexes_.empty()) regexMatches(name, out);
  if (out.empty()) return false;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

}  // namespace geodat
