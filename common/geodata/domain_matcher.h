// Compiled domain lists.
//
// A DomainMatcher answers whether a name matches any rule of the list it was
// compiled from. MphDomainMatcherFactory compiles a list of DomainRule into
// one composite matcher (a perfect-hash index for full and domain patterns,
// an automaton for keywords, a list of regular expressions), reading the
// patterns of referenced site-list entries from disk, and shares compiled
// lists that reference site lists through a weak cache keyed by the list's
// text: while some caller holds the result, the same list is not read or
// compiled again. DynamicDomainMatcher wraps a compiled matcher so that it can
// be replaced atomically while in use.
//
// Safe for concurrent use. Compiled matchers are immutable.
#ifndef COMMON_GEODATA_DOMAIN_MATCHER_H_
#define COMMON_GEODATA_DOMAIN_MATCHER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "common/geodata/geodat.h"
#include "common/geodata/rule_parser.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/utils/weak_cache.h"

namespace geodata {

class domainProbe;

// A compiled domain list.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // True when at least one rule of the list matches `name` (lower case, no
  // trailing dot).
  virtual bool MatchAny(std::string_view name) const = 0;
};

class DomainMatcherFactory {
 public:
  virtual ~DomainMatcherFactory() = default;
  virtual common::Result<std::shared_ptr<const DomainMatcher>> BuildMatcher(
      std::span<const DomainRule> rules) = 0;
  // A matcher that needs to answer only for the names in `probes`: MatchAny
  // of one of them gives what the whole list's matcher gives, and of any
  // other name is unspecified. Fails as BuildMatcher fails, but for the
  // perfect-hash group's own failures on what a filter left out (no seed,
  // collisions, the size of many patterns together). No probes: the whole
  // list. This default builds the whole list always.
  virtual common::Result<std::shared_ptr<const DomainMatcher>> BuildMatcher(
      std::span<const DomainRule> rules, std::span<const std::string> probes) {
    return BuildMatcher(rules);
  }
};

class MphDomainMatcherFactory final : public DomainMatcherFactory {
 public:
  // Fails with "empty domain rule list" for an empty list, or with the
  // error of the first pattern, site-list reference or group build that
  // fails; a failure caches nothing. Lists that reference a site list are
  // served from the cache while a previous result for the same list lives
  // (logged as a cache HIT or MISS at debug severity).
  common::Result<std::shared_ptr<const DomainMatcher>> BuildMatcher(
      std::span<const DomainRule> rules) override;
  // Only records that can match a probe are compiled: full and domain
  // patterns that end a probe, keywords that occur in one, expressions
  // whose prefilter lets one through. Every record is still read and
  // checked, so a damaged entry fails as it does for the whole list.
  // Results are cached apart, under the probes and the list's key.
  common::Result<std::shared_ptr<const DomainMatcher>> BuildMatcher(
      std::span<const DomainRule> rules,
      std::span<const std::string> probes) override;

  // Entries of the caches, live or awaiting removal. For tests.
  size_t CachedEntries() const { return shared_.Size() + probed_.Size(); }

 private:
  common::Result<std::shared_ptr<const DomainMatcher>> build(
      std::span<const DomainRule> rules, const domainProbe* probe);

  std::mutex mu_;  // serialises cached builds; taken after the registry's
  utils::WeakCacheMap<std::string, const DomainMatcher> shared_;
  utils::WeakCacheMap<std::string, const DomainMatcher> probed_;
};

// A compiled matcher behind one atomically replaceable pointer. MatchAny
// takes no lock: one atomic load, then the inner matcher.
class DynamicDomainMatcher final : public DomainMatcher {
 public:
  explicit DynamicDomainMatcher(DomainRuleList rules);
  ~DynamicDomainMatcher() override;
  DynamicDomainMatcher(const DynamicDomainMatcher&) = delete;
  DynamicDomainMatcher& operator=(const DynamicDomainMatcher&) = delete;

  // Publishes `matcher` as the inner matcher with one atomic store.
  void Reload(std::shared_ptr<const DomainMatcher> matcher);

  // False until the first Reload.
  bool MatchAny(std::string_view name) const override;

  const DomainRuleList& rules() const { return rules_; }
  // The current inner matcher.
  const DomainMatcher* inner() const;

 private:
  struct domainMatcherState {
    std::shared_ptr<const DomainMatcher> matcher;
  };

  DomainRuleList rules_;
  std::atomic<const domainMatcherState*> state_{nullptr};
  // Every state ever published, kept until the wrapper goes, so that a
  // reader still using a replaced state never sees it freed. Replacement is
  // rare (never, once built, in this system); the list only grows by it.
  std::mutex reload_mu_;
  std::vector<std::unique_ptr<const domainMatcherState>> published_;
};

std::shared_ptr<DynamicDomainMatcher> NewDynamicDomainMatcher(
    DomainRuleList rules, std::shared_ptr<const DomainMatcher> matcher);

// The string matcher a build makes of one site-list record (type and value as
// stored), for tools that ask records one by one. Fails exactly for the
// records a build skips: "unknown domain type: " + type, or the regular
// expression's compile error.
common::Result<std::shared_ptr<const strmatcher::Matcher>> ParseSiteRecord(
    int32_t type, std::string_view value);

}  // namespace geodata

#endif  // COMMON_GEODATA_DOMAIN_MATCHER_H_
