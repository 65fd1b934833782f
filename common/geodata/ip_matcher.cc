#include "common/geodata/ip_matcher.h"

#include <algorithm>
#include <cstring>

#include "common/geodata/internal.h"
#include "common/log/log.h"
#include "common/net/ip.h"

namespace geodata {

using common::log::Record;
using common::log::Severity;
using common::net::IPv4SetBuilder;
using common::net::IPv6SetBuilder;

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
  if (ips.empty()) return false;
  for (const std::string& ip : ips) {
    if (!Match(ip)) return false;
  }
  return true;
}

// ---- Set building ----

namespace {

// "[1 2 3]"
std::string byteList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out.push_back(']');
  return out;
}

// The usual text of 4 or 16 address bytes; an IPv4-mapped IPv6 address
// keeps its IPv4 part dotted (::ffff:10.0.0.0).
std::string addrText(std::string_view b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  if (b.size() == 4) return common::net::Addr::From4({p[0], p[1], p[2], p[3]}).String();
  common::net::Addr::Bytes16 b16;
  std::memcpy(b16.data(), p, 16);
  common::net::Addr a = common::net::Addr::From16(b16);
  if (a.Is4In6()) return "::ffff:" + a.Unmap().String();
  return a.String();
}

uint8_t maxOf(int maxBits) {
  if (maxBits < 0) return 255;
  if (maxBits == 0) return 254;
  return static_cast<uint8_t>(maxBits);
}

}  // namespace

common::Result<std::shared_ptr<const IPSet>> createFrom(
    const CIDRSource& source) {
  auto b4 = std::make_unique<IPv4SetBuilder>();
  auto b6 = std::make_unique<IPv6SetBuilder>();
  auto add = [&](const CIDR& rec) {
    const std::string& ip = rec.ip();
    const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
    const uint32_t bits = rec.prefix();
    if (ip.size() != 4 && ip.size() != 16) {
      if (common::log::Enabled(Severity::Error)) {
        Record(Severity::Error,
               common::Concat("ignore invalid IP byte slice: ", byteList(ip)));
      }
      return;
    }
    const uint32_t width = ip.size() == 4 ? 32 : 128;
    if (bits > width) {
      if (common::log::Enabled(Severity::Error)) {
        Record(Severity::Error,
               common::Concat("ignore created invalid prefix from addr ",
                              addrText(ip), " and length ", bits));
      }
      return;
    }
    if (ip.size() == 4) {
      b4->Add(common::net::LoadWord4(p), static_cast<int>(bits));
    } else {
      b6->Add(common::net::LoadWord16(p), static_cast<int>(bits));
    }
  };
  if (common::Error err = source(add)) return common::Fail(err);

  auto v4 = b4->Finish();
  if (!v4) {
    return common::Fail(common::Error::Chained(
        kOrigin, "failed to build IPv4 set", v4.error()));
  }
  b4.reset();
  auto v6 = b6->Finish();
  if (!v6) {
    return common::Fail(common::Error::Chained(
        kOrigin, "failed to build IPv6 set", v6.error()));
  }
  b6.reset();

  auto set = std::make_shared<IPSet>();
  set->ipv4 = std::move(*v4);
  set->ipv6 = std::move(*v6);
  set->max4 = maxOf(set->ipv4->MaxPrefixBits());
  set->max6 = maxOf(set->ipv6->MaxPrefixBits());
  return std::shared_ptr<const IPSet>(std::move(set));
}

std::string buildGeoIPRulesKey(std::span<const GeoIPRule> rules) {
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

common::Result<std::shared_ptr<const IPSet>>
IPSetFactory::GetOrCreateFromGeoIPRules(std::span<const GeoIPRule> rules) {
  std::string key = buildGeoIPRulesKey(rules);
  std::lock_guard<std::mutex> lock(mu_);
  if (std::shared_ptr<const IPSet> hit = cache_.Load(key)) {
    if (common::log::Enabled(Severity::Debug)) {
      Record(Severity::Debug, "geodata geoip matcher cache HIT " + key);
    }
    return hit;
  }
  if (common::log::Enabled(Severity::Debug)) {
    Record(Severity::Debug, "geodata geoip matcher cache MISS " + key);
  }
  auto built = createFrom([&](const CIDRAdd& add) -> common::Error {
    for (const GeoIPRule& r : rules) {
      if (common::Error err = streamIPEntry(r.file(), r.code(), add)) {
        return err;
      }
    }
    return common::Error();
  });
  if (!built) return common::Fail(built.error());
  // The cache hands back the handle that carries the entry's removal hook;
  // every user must share that handle, not the original pointer.
  return cache_.Store(key, std::move(*built));
}

common::Result<std::shared_ptr<const IPSet>> IPSetFactory::CreateFromCIDRs(
    std::span<const CIDR> cidrs) {
  return createFrom([&](const CIDRAdd& add) -> common::Error {
    for (const CIDR& c : cidrs) add(c);
    return common::Error();
  });
}

// ---- Matchers ----

ipAddr ipAddr::From(std::string_view ip) {
  ipAddr a;
  const auto* p = reinterpret_cast<const uint8_t*>(ip.data());
  if (ip.size() == 4) {
    a.kind = kV4;
    a.v4 = common::net::LoadWord4(p);
  } else if (ip.size() == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p, kMapped, 12) == 0) {
      a.kind = kV4;
      a.v4 = common::net::LoadWord4(p + 12);
    } else {
      a.kind = kV6;
      a.v6 = common::net::LoadWord16(p);
    }
  }
  return a;
}

bool HeuristicIPMatcher::matchAddr(const ipAddr& a) const {
  const IPSet& s = *ipset_;
  switch (a.kind) {
    case ipAddr::kV4:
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
  reverseSet_ = true;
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
  if (reverseSet_) {
    matcher->SetReverse(reverse_);
  } else if (reverse_) {
    matcher->ToggleReverse();
  }
  auto state = std::make_unique<ipMatcherState>();
  state->matcher = std::move(matcher);
  state_.store(state.get(), std::memory_order_release);
  states_.push_back(std::move(state));
}

// ---- Compilation ----

common::Result<std::unique_ptr<IPMatcher>> buildOptimizedIPMatcher(
    IPSetFactory& factory, std::span<const IPRule> rules) {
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
  if (!cidrs.empty()) {
    if (auto err = addGroup(factory.CreateFromCIDRs(cidrs), false)) {
      return common::Fail(err);
    }
  }
  if (!cidrsReversed.empty()) {
    if (auto err = addGroup(factory.CreateFromCIDRs(cidrsReversed), true)) {
      return common::Fail(err);
    }
  }
  if (!refs.empty()) {
    if (auto err = addGroup(factory.GetOrCreateFromGeoIPRules(refs), false)) {
      return common::Fail(err);
    }
  }
  if (!refsReversed.empty()) {
    if (auto err =
            addGroup(factory.GetOrCreateFromGeoIPRules(refsReversed), true)) {
      return common::Fail(err);
    }
  }

  if (groups.empty()) return common::Fail(newError("no valid ip matcher"));
  if (groups.size() == 1) {
    return std::unique_ptr<IPMatcher>(std::move(groups.front()));
  }
  return std::unique_ptr<IPMatcher>(
      std::make_unique<HeuristicMultiIPMatcher>(std::move(groups)));
}

}  // namespace geodata
