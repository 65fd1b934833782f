/*
 * Finds the patterns that match a name mostly by looking up pieces of the name rather than asking
 * each pattern. Add files a record in the key table, among the literals or in the list of
 * expressions without one. Build, called once after the last Add, flattens the literals into a
 * hash table and compiles the set. Matching then collects indices from each of these and merges
 * them.
 */
#include "tools/site_index.h"

#include <algorithm>

#include "common/geodata/domain_matcher.h"

namespace ruletool {

namespace {

// Below this many expressions without a literal, asking each is as cheap as
// a set.
constexpr size_t kMinSet = 8;

}  // namespace

bool SiteIndex::Add(uint32_t index, int32_t type, std::string_view value) {
  common::Result<strmatcher::MatcherPtr> m =
      geodata::ParseSiteRecord(type, value);
  if (!m) return false;
  matcher_.Add(*m, index);
  std::string_view p = (*m)->Pattern();
  switch ((*m)->Type()) {
    case strmatcher::Type::kFull:
    case strmatcher::Type::kDomain:
      addKey(p, index,
             (*m)->Type() == strmatcher::Type::kFull ? kEqual : kDomain);
      // ".example.com" is also filed under "example.com", because Matching looks up what follows
      // each dot of a name such as "a.example.com".
      if (!p.empty() && p.front() == '.') addKey(p.substr(1), index, kBelow);
      break;
    case strmatcher::Type::kSubstr:
      addLiteral({p, index, -1});
      break;
    case strmatcher::Type::kRegex: {
      const auto* r = static_cast<const strmatcher::RegexMatcher*>(m->get());
      const auto at = static_cast<int32_t>(regexes_.size());
      regexes_.push_back({index, *m});
      // Literals come longest first; the longest is the rarest.
      if (!r->literals().empty() && !r->literals().front().empty()) {
        addLiteral({r->literals().front(), index, at});
      } else {
        loose_.push_back(static_cast<uint32_t>(at));
      }
      break;
    }
  }
  // Moving the pointer leaves the matcher where it is, so the views taken from it above stay
  // valid.
  held_.push_back(std::move(*m));
  return true;
}

void SiteIndex::addKey(std::string_view key, uint32_t index, uint8_t kind) {
  keys_[key].push_back({index, kind});
}

// head reads three bytes, so a shorter text cannot go by its head and is searched for directly.
void SiteIndex::addLiteral(literal l) {
  if (l.text.size() < 3) {
    shortLiterals_.push_back(l);
  } else {
    byHead_[head(l.text)].push_back(l);
  }
}

common::Error SiteIndex::Build() {
  if (common::Error err = matcher_.Build(); !err.ok()) return err;
  if (!byHead_.empty()) {
    // A power of two, so that slots - 1 is a mask, and at least twice the heads, so that probing
    // meets a free slot: 20 heads take 64 slots.
    size_t slots = 16;
    while (slots < 2 * byHead_.size()) slots *= 2;
    headSlots_.assign(slots, headSlot{kEmptyHead, 0, 0});
    headBits_.assign(1024, 0);
    for (auto& [h, list] : byHead_) {
      // The hash has 24 bits: the top ten choose one of the 1024 words, the next six a bit in it.
      headBits_[headHash(h) >> 14] |= uint64_t{1} << (headHash(h) >> 8 & 63);
      size_t at = headHash(h) & (slots - 1);
      while (headSlots_[at].head != kEmptyHead) at = (at + 1) & (slots - 1);
      // The slot is filled before the insert because flat_.size() is then still the position of
      // this head's first literal.
      headSlots_[at] = {h, static_cast<uint32_t>(flat_.size()),
                        static_cast<uint32_t>(list.size())};
      flat_.insert(flat_.end(), list.begin(), list.end());
    }
    decltype(byHead_)().swap(byHead_);
  }
  if (loose_.size() < kMinSet) return common::Error();
  // The engine's options; the budget is generous because a tool process
  // asks many names and has the memory to spare.
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(int64_t{256} << 20);
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  for (uint32_t k : loose_) {
    // The set numbers expressions in the order added, so its k is a position in loose_. If one is
    // rejected the set is given up and looseMatches asks the list.
    if (set->Add(regexes_[k].matcher->Pattern(), nullptr) < 0) {
      return common::Error();
    }
  }
  if (set->Compile()) looseSet_ = std::move(set);
  return common::Error();
}

void SiteIndex::looseMatches(std::string_view name,
                             std::vector<uint32_t>& out) const {
  if (looseSet_ != nullptr) {
    std::vector<int> found;
    re2::RE2::Set::ErrorInfo info;
    // No match and a failed search both return false; only the failure falls through to the list.
    if (looseSet_->Match(name, &found, &info) ||
        info.kind == re2::RE2::Set::kNoError) {
      for (int k : found) {
        const regex& r = regexes_[loose_[static_cast<size_t>(k)]];
        if (r.matcher->Match(name)) out.push_back(r.index);
      }
      return;
    }
  }
  for (uint32_t k : loose_) {
    if (regexes_[k].matcher->Match(name)) out.push_back(regexes_[k].index);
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
    // Without kBelow here, ".b.com" does not match "b.com" itself. The loop then asks "b.com" and
    // "com" for "a.b.com", without kEqual, so a full record matches no longer name.
    keyed(name, kEqual | kDomain);
    for (size_t dot = name.find('.'); dot != std::string_view::npos;
         dot = name.find('.', dot + 1)) {
      keyed(name.substr(dot + 1), kDomain | kBelow);
    }
  }
  // A regular expression whose literal occurs in the name, once.
  int32_t last = -1;
  // `last` spares only back-to-back repeats of an expression; others are asked again and merged at
  // the end.
  auto found = [&](const literal& l) {
    if (l.regex < 0) {
      out.push_back(l.index);
    } else if (l.regex != last) {
      last = l.regex;
      if (regexes_[static_cast<size_t>(l.regex)].matcher->Match(name)) {
        out.push_back(l.index);
      }
    }
  };
  for (const literal& l : shortLiterals_) {
    if (name.find(l.text) != std::string_view::npos) found(l);
  }
  if (!headSlots_.empty()) {
    const size_t mask = headSlots_.size() - 1;
    for (size_t i = 0; i + 3 <= name.size(); ++i) {
      const uint32_t h = head(name.substr(i));
      const uint32_t hash = headHash(h);
      // A clear bit proves the head absent; a set bit may come from another head, so the table
      // decides.
      if (!(headBits_[hash >> 14] >> (hash >> 8 & 63) & 1)) continue;
      for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const headSlot& slot = headSlots_[at];
        if (slot.head == kEmptyHead) break;
        if (slot.head != h) continue;
        for (uint32_t k = slot.first; k < slot.first + slot.count; ++k) {
          // Different literals can share a head, as "google" and "goose" do, so the whole text is
          // compared.
          if (name.substr(i).starts_with(flat_[k].text)) found(flat_[k]);
        }
        break;
      }
    }
  }
  if (!loose_.empty()) looseMatches(name, out);
  if (out.empty()) return false;
  // A record can be found more than once, as the keyword "ana" is in "banana"; sorting brings the
  // repeats together for std::unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

}  // namespace ruletool
