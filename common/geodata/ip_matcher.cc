/*
 * Compiles IP rules into matchers and answers address queries with them. Rules are split into
 * groups by kind and inversion, the factory turns each group's networks into one IPSet, and the
 * sets are wrapped in a single matcher or in one that asks several groups in turn. A query goes
 * the other way: the byte string is parsed into an address, its family picks the prefix set, and
 * the group's inversion flag is applied to the answer. The dynamic matcher puts a replaceable
 * layer on top, whose inversion state is guarded by a mutex while lookups read one atomic pointer.
 */
#include "common/geodata/ip_matcher.h"
#include "common/geodata/ip_matcher_internal.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/geodata/engine_error_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/log/log.h"
#include "common/net/ip.h"

namespace geodata {

using common::log::Record;
using common::log::Severity;

// ---- IPMatcher list operations ----

bool IPMatcher::AnyMatch(std::span<const std::string> ips) const {
  for (const std::string& ip : ips) {
    if (Match(ip)) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>>
IPMatcher::FilterIPs(std::span<const std::string> ips) const {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& ip : ips) {
    (Match(ip) ? out.first : out.second).push_back(ip);
  }
  return out;
}

bool IPMatcher::Matches(std::span<const std::string> ips) const {
  // The loop alone would answer true for an empty list, so that case is refused first.
  if (ips.empty()) return false;
  for (const std::string& ip : ips) {
    if (!Match(ip)) return false;
  }
  return true;
}

// ---- Set building ----

common::Result<std::shared_ptr<const IPSet>> createFrom(
    const CIDRSource& source) {
  // The builder is local, so when the source fails, the records it had already added are dropped
  // with it and no partial set gets out.
  ipSetBuilder b;
  auto add = [&](const CIDR& rec) { b.add(rec.ip(), rec.prefix()); };
  if (common::Error err = source(add); !err.ok()) return common::Fail(err);
  return b.finish();
}

std::string buildGeoIPRulesKey(std::span<const GeoIPRule> rules) {
  // Pointers are sorted instead of the rules themselves, which leaves the caller's order alone and
  // copies no rule.
  std::vector<const GeoIPRule*> sorted;
  sorted.reserve(rules.size());
  for (const GeoIPRule& r : rules) sorted.push_back(&r);
  // std::string compares bytes as unsigned char, a proper prefix first.
  std::sort(sorted.begin(), sorted.end(),
            [](const GeoIPRule* a, const GeoIPRule* b) {
              if (a->file() != b->file()) return a->file() < b->file();
              return a->code() < b->code();
            });
  std::string key;
  key.reserve(20 * rules.size());
  const GeoIPRule* last = nullptr;
  for (const GeoIPRule* r : sorted) {
    // Sorting has put equal pairs next to each other, so comparing with the last one written is
    // enough to drop repeats. Inversion is not compared: CN, PRIVATE and inverted CN in geoip.dat
    // give "geoip.dat:CN,geoip.dat:PRIVATE,".
    if (last && last->file() == r->file() && last->code() == r->code()) {
      continue;
    }
    key += r->file();
    key.push_back(':');
    key += r->code();
    key.push_back(',');
    last = r;
  }
  return key;
}

namespace {

// The probes in the form a probe-directed set is cached under: each
// address as the matchers see it, in order, without repeats.
std::string probeKey(std::span<const std::string> probes) {
  std::vector<std::string> texts;
  for (const std::string& p : probes) {
    ipAddr a = ipAddr::From(p);
    common::net::Addr addr;
    if (a.kind == ipAddr::kV4) {
      addr = common::net::Addr::From4({uint8_t(a.v4 >> 24), uint8_t(a.v4 >> 16),
                                       uint8_t(a.v4 >> 8), uint8_t(a.v4)});
    } else if (a.kind == ipAddr::kV6) {
      common::net::Addr::Bytes16 b;
      std::memcpy(b.data(), p.data(), 16);
      addr = common::net::Addr::From16(b);
    } else {
      // Probes that are no address are all written as "-", so after the repeats are removed they
      // add at most one item to the key.
      texts.push_back("-");
      continue;
    }
    texts.push_back(addr.String());
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string key;
  for (const std::string& t : texts) {
    key += t;
    key.push_back(' ');
  }
  return key;
}

}  // namespace

common::Result<std::shared_ptr<const IPSet>>
IPSetFactory::GetOrCreateFromGeoIPRules(std::span<const GeoIPRule> rules,
                                        std::span<const std::string> probes) {
  std::string key = buildGeoIPRulesKey(rules);
  // A set built for some addresses is not the entries' set: it is cached
  // apart, under the addresses too, and never handed to other callers.
  auto& cache = probes.empty() ? cache_ : probed_;
  if (!probes.empty()) key += " for " + probeKey(probes);
  // The lock is held from the lookup to the Store below, so a second caller that wants the same
  // key waits and then finds the set instead of reading the entries again.
  std::lock_guard<std::mutex> lock(mu_);
  if (std::shared_ptr<const IPSet> hit = cache.Load(key)) {
    if (common::log::Enabled(Severity::kDebug)) {
      Record(Severity::kDebug, "geodata geoip matcher cache HIT " + key);
    }
    return hit;
  }
  if (common::log::Enabled(Severity::kDebug)) {
    Record(Severity::kDebug, "geodata geoip matcher cache MISS " + key);
  }
  ipSetBuilder b(probes);
  // A set is a union, so an entry named again adds nothing: each is read
  // once, however often a list repeats it.
  std::set<std::pair<std::string_view, std::string_view>> streamed;
  // Entries are read in the caller's order, not in the key's sorted order, so if several cannot be
  // loaded, the error is that of the first one listed. Returning from here skips Store, and a
  // later call tries again.
  for (const GeoIPRule& r : rules) {
    if (!streamed.emplace(r.file(), r.code()).second) continue;
    if (common::Error err = streamIPEntry(r.file(), r.code(), b); !err.ok()) {
      return common::Fail(err);
    }
  }
  auto built = b.finish();
  if (!built) return common::Fail(built.error());
  // The cache hands back the handle that carries the entry's removal hook;
  // every user must share that handle, not the original pointer.
  return cache.Store(key, std::move(*built));
}

common::Result<std::shared_ptr<const IPSet>> IPSetFactory::CreateFromCIDRs(
    std::span<const CIDR> cidrs, std::span<const std::string> probes) {
  ipSetBuilder b(probes);
  for (const CIDR& c : cidrs) b.add(c.ip(), c.prefix());
  return b.finish();
}

// ---- Matchers ----

bool HeuristicIPMatcher::matchAddr(const ipAddr& a) const {
  const IPSet& s = *ipset_;
  switch (a.kind) {
    case ipAddr::kV4:
      // A maximum of 255 marks a family without networks. This test comes before the inversion, so
      // an inverted list of IPv4 networks answers false for an IPv6 address instead of matching
      // the whole family.
      if (s.max4 == 255) return false;
      return s.ipv4->Contains(a.v4) != reverse();
    case ipAddr::kV6:
      if (s.max6 == 255) return false;
      return s.ipv6->Contains(a.v6) != reverse();
    case ipAddr::kNone:
      break;
  }
  return false;
}

bool HeuristicMultiIPMatcher::Match(std::string_view ip) const {
  // The address is parsed once here and handed to each group in parsed form, which is why groups
  // are asked through matchAddr and not through Match.
  const ipAddr a = ipAddr::From(ip);
  if (a.kind == ipAddr::kNone) return false;
  for (const auto& m : matchers_) {
    if (m->matchAddr(a)) return true;
  }
  return false;
}

void HeuristicMultiIPMatcher::SetReverse(bool reverse) {
  for (const auto& m : matchers_) m->SetReverse(reverse);
}

void HeuristicMultiIPMatcher::ToggleReverse() {
  for (const auto& m : matchers_) m->ToggleReverse();
}

DynamicIPMatcher::~DynamicIPMatcher() = default;

bool DynamicIPMatcher::Match(std::string_view ip) const {
  // The acquire load pairs with the release store in Reload, so a reader that sees the new state
  // also sees the matcher inside it fully set up.
  const ipMatcherState* s = state_.load(std::memory_order_acquire);
  return s != nullptr && s->matcher->Match(ip);
}

const IPMatcher* DynamicIPMatcher::inner() const {
  const ipMatcherState* s = state_.load(std::memory_order_acquire);
  return s ? s->matcher.get() : nullptr;
}

void DynamicIPMatcher::SetReverse(bool reverse) {
  std::lock_guard<std::mutex> lock(mu_);
  reverse_ = reverse;
  // From now on Reload forces reverse_ onto new matchers. A later toggle flips reverse_ but leaves
  // this mark set, so SetReverse(false) followed by one toggle is carried over as
  // SetReverse(true).
  reverseSet_ = true;
  // A relaxed load is enough because Reload stores state_ under the same mutex.
  if (const ipMatcherState* s = state_.load(std::memory_order_relaxed)) {
    s->matcher->SetReverse(reverse);
  }
}

void DynamicIPMatcher::ToggleReverse() {
  std::lock_guard<std::mutex> lock(mu_);
  reverse_ = !reverse_;
  if (const ipMatcherState* s = state_.load(std::memory_order_relaxed)) {
    s->matcher->ToggleReverse();
  }
}

void DynamicIPMatcher::Reload(std::unique_ptr<IPMatcher> matcher) {
  if (!matcher) common::Fatal("DynamicIPMatcher::Reload: null matcher");
  std::lock_guard<std::mutex> lock(mu_);
  // The inversion is applied before the matcher is published, so no concurrent Match sees it with
  // the wrong flags. The two branches differ for several groups: setting gives all of them one
  // flag, toggling keeps the differences between them.
  if (reverseSet_) {
    matcher->SetReverse(reverse_);
  } else if (reverse_) {
    matcher->ToggleReverse();
  }
  auto state = std::make_unique<ipMatcherState>();
  state->matcher = std::move(matcher);
  state_.store(state.get(), std::memory_order_release);
  // Moving the unique_ptr leaves the state at the same address, so the raw pointer just published
  // stays valid for as long as states_ holds it.
  states_.push_back(std::move(state));
}

// ---- Compilation ----

common::Result<std::unique_ptr<IPMatcher>> buildOptimizedIPMatcher(
    IPSetFactory& factory, std::span<const IPRule> rules,
    std::span<const std::string> probes) {
  // A set carries one inversion flag, so plain and inverted rules cannot share one. Inverted
  // networks are joined before they are inverted: an address must lie outside all of them to
  // match.
  std::vector<CIDR> cidrs, cidrsReversed;
  std::vector<GeoIPRule> refs, refsReversed;
  for (const IPRule& r : rules) {
    switch (r.value_case()) {
      case IPRule::kCustom:
        (r.custom().reverse_match() ? cidrsReversed : cidrs)
            .push_back(r.custom().cidr());
        break;
      case IPRule::kGeoip:
        (r.geoip().reverse_match() ? refsReversed : refs)
            .push_back(r.geoip());
        break;
      default:
        common::Fatal("unknown ip rule type");
    }
  }

  std::vector<std::unique_ptr<HeuristicIPMatcher>> groups;
  auto addGroup = [&](common::Result<std::shared_ptr<const IPSet>> set,
                      bool reverse) -> common::Error {
    if (!set) return set.error();
    groups.push_back(
        std::make_unique<HeuristicIPMatcher>(std::move(*set), reverse));
    return common::Error();
  };
  // Empty groups are skipped, since the factory needs at least one network or reference. The order
  // of these four blocks fixes the order in which groups are asked.
  if (!cidrs.empty()) {
    if (auto err = addGroup(factory.CreateFromCIDRs(cidrs, probes), false); !err.ok()) {
      return common::Fail(err);
    }
  }
  if (!cidrsReversed.empty()) {
    if (auto err = addGroup(factory.CreateFromCIDRs(cidrsReversed, probes), true); !err.ok()) {
      return common::Fail(err);
    }
  }
  if (!refs.empty()) {
    if (auto err = addGroup(factory.GetOrCreateFromGeoIPRules(refs, probes), false); !err.ok()) {
      return common::Fail(err);
    }
  }
  if (!refsReversed.empty()) {
    if (auto err =
            addGroup(factory.GetOrCreateFromGeoIPRules(refsReversed, probes), true);
        !err.ok()) {
      return common::Fail(err);
    }
  }

  if (groups.empty()) return common::Fail(newError("no valid ip matcher"));
  // A lone group is returned as it is, which spares each lookup the loop over groups.
  if (groups.size() == 1) {
    return std::unique_ptr<IPMatcher>(std::move(groups.front()));
  }
  return std::unique_ptr<IPMatcher>(
      std::make_unique<HeuristicMultiIPMatcher>(std::move(groups)));
}

}  // namespace geodata
