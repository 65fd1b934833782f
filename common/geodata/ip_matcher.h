// IP sets and the matchers built on them.
//
// An IPSet holds the IPv4 and the IPv6 networks of one group of IP rules as
// two immutable prefix sets. IPSetFactory builds them: from custom networks
// afresh on every call, from references to IP-list entries once for as long
// as any matcher holds the set (shared through a weak-value cache keyed by the
// referenced entries, regardless of order, duplicates and inversion).
//
// Matchers take addresses as byte strings of 4 bytes (IPv4) or 16 bytes
// (IPv6); a 16-byte IPv4-mapped address (::ffff:a.b.c.d) is matched as the
// IPv4 address it carries. Any other length matches nothing, whatever the
// inversion.
//
// Thread safety: IPSet is immutable. IPSetFactory is safe for concurrent use.
// Match on every matcher is safe for concurrent use and takes no lock;
// SetReverse, ToggleReverse and Reload may run concurrently with Match (the
// inversion flags are atomic), and on DynamicIPMatcher they are serialised by
// its own lock.
#ifndef COMMON_GEODATA_IP_MATCHER_H_
#define COMMON_GEODATA_IP_MATCHER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/result.h"
#include "common/geodata/geodat.h"
#include "common/geodata/ip_set.h"
#include "common/geodata/rule_parser.h"
#include "common/net/prefix_set.h"
#include "common/utils/weak_cache.h"

namespace geodata {

// A compiled IP list.
//
// Only Match, SetReverse and ToggleReverse carry the list's meaning; the
// list operations are defined from Match:
//   AnyMatch: true when at least one address matches.
//   FilterIPs: splits the addresses, in their order, into those that match
//     and those that do not.
//   Matches: true when the list is not empty and every address matches.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;

  virtual bool AnyMatch(std::span<const std::string> ips) const;
  virtual std::pair<std::vector<std::string>, std::vector<std::string>>
  FilterIPs(std::span<const std::string> ips) const;
  // True when the address satisfies the rules.
  virtual bool Match(std::string_view ip) const = 0;
  virtual bool Matches(std::span<const std::string> ips) const;
  virtual void SetReverse(bool reverse) = 0;
  virtual void ToggleReverse() = 0;
};

class IPSetFactory {
 public:
  // The shared set of the entries `rules` refer to (at least one). Loads the
  // entries on a cache miss; a load failure is returned unchanged and caches
  // nothing. Logs "geodata geoip matcher cache HIT "/"MISS " and the key at
  // Debug.
  //
  // With `probes` (the addresses, of 4 or 16 bytes, that the set will be
  // asked about), the set holds only what those addresses need: it tells
  // for each of them what the entries' set tells, and nothing for other
  // addresses. Such sets are shared only among callers with the same
  // probes. Every record of the entries is still decoded and checked, so a
  // load fails exactly as without probes.
  common::Result<std::shared_ptr<const IPSet>> GetOrCreateFromGeoIPRules(
      std::span<const GeoIPRule> rules,
      std::span<const std::string> probes = {});

  // A new set of `cidrs` (at least one); never cached. With `probes`, as
  // for GetOrCreateFromGeoIPRules.
  common::Result<std::shared_ptr<const IPSet>> CreateFromCIDRs(
      std::span<const CIDR> cidrs, std::span<const std::string> probes = {});

 private:
  std::mutex mu_;  // held over a whole cached build, file reading included
  utils::WeakCacheMap<std::string, const IPSet> cache_;
  // Sets built for given probes, keyed by the entries and the probes.
  utils::WeakCacheMap<std::string, const IPSet> probed_;
};

// One group: the addresses in `ipset`, or, inverted, the addresses of a
// family the set holds networks of that lie outside them.
class HeuristicIPMatcher final : public IPMatcher {
 public:
  HeuristicIPMatcher(std::shared_ptr<const IPSet> ipset, bool reverse)
      : ipset_(std::move(ipset)), reverse_(reverse ? 1 : 0) {}

  bool Match(std::string_view ip) const override {
    return matchAddr(ipAddr::From(ip));
  }
  bool matchAddr(const ipAddr& a) const;
  void SetReverse(bool reverse) override {
    reverse_.store(reverse ? 1 : 0, std::memory_order_relaxed);
  }
  void ToggleReverse() override {
    reverse_.fetch_xor(1, std::memory_order_relaxed);
  }

  const std::shared_ptr<const IPSet>& ipset() const { return ipset_; }
  bool reverse() const {
    return reverse_.load(std::memory_order_relaxed) != 0;
  }

 private:
  std::shared_ptr<const IPSet> ipset_;
  std::atomic<uint8_t> reverse_;  // 0 or 1; a byte so that it can be toggled
};

// Two to four groups; matches when any group does, asked in order.
class HeuristicMultiIPMatcher final : public IPMatcher {
 public:
  explicit HeuristicMultiIPMatcher(
      std::vector<std::unique_ptr<HeuristicIPMatcher>> matchers)
      : matchers_(std::move(matchers)) {}

  bool Match(std::string_view ip) const override;
  // Gives every group the same flag.
  void SetReverse(bool reverse) override;
  // Flips each group's own flag.
  void ToggleReverse() override;

  const std::vector<std::unique_ptr<HeuristicIPMatcher>>& matchers() const {
    return matchers_;
  }

 private:
  std::vector<std::unique_ptr<HeuristicIPMatcher>> matchers_;
};

// A replaceable inner matcher. Match reads the current inner matcher with
// one atomic load. The inversion requested through the wrapper survives
// Reload: an explicit SetReverse is repeated on the new matcher, an odd
// number of toggles is applied as one toggle.
//
// Replaced inner matchers are retired, not destroyed, until the wrapper goes,
// so that a Match running concurrently with Reload never reads a freed
// matcher. Reload is rare (once per build here), so this costs little.
class DynamicIPMatcher final : public IPMatcher {
 public:
  explicit DynamicIPMatcher(IPRuleList rules) : rules_(std::move(rules)) {}
  ~DynamicIPMatcher() override;

  bool Match(std::string_view ip) const override;
  void SetReverse(bool reverse) override;
  void ToggleReverse() override;

  // Installs `matcher` (non-null) as the inner matcher.
  void Reload(std::unique_ptr<IPMatcher> matcher);

  const IPRuleList& rules() const { return rules_; }
  // The current inner matcher; null before the first Reload.
  const IPMatcher* inner() const;

 private:
  struct ipMatcherState {
    std::unique_ptr<IPMatcher> matcher;
  };

  IPRuleList rules_;
  std::atomic<const ipMatcherState*> state_{nullptr};
  std::mutex mu_;
  bool reverse_ = false;
  bool reverseSet_ = false;
  std::vector<std::unique_ptr<ipMatcherState>> states_;  // guarded by mu_
};

}  // namespace geodata

#endif  // COMMON_GEODATA_IP_MATCHER_H_
