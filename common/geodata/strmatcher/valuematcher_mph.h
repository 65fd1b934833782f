// MphValueMatcher: the compiled form of a domain list. Full and domain
// patterns go to a perfect-hash group, substring patterns to the keyword
// automaton, regular expressions to a plain list; each group exists only once
// a pattern of its kind was added. Every pattern carries the caller's value
// (the index of the rule it came from).
//
// Add and Build on one thread; after Build the matcher never changes and
// MatchAny is safe for concurrent use.
#ifndef COMMON_GEODATA_STRMATCHER_VALUEMATCHER_MPH_H_
#define COMMON_GEODATA_STRMATCHER_VALUEMATCHER_MPH_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/errors/errors.h"
#include "common/geodata/strmatcher/matchergroup_ac_automation.h"
#include "common/geodata/strmatcher/matchergroup_mph.h"
#include "common/geodata/strmatcher/matchergroup_simple.h"
#include "common/geodata/strmatcher/matchers.h"

namespace strmatcher {

class MphValueMatcher {
 public:
  MphValueMatcher() = default;
  MphValueMatcher(const MphValueMatcher&) = delete;
  MphValueMatcher& operator=(const MphValueMatcher&) = delete;

  // Sorts `matcher` into its group by concrete kind; a null matcher or one of
  // any other class is ignored.
  void Add(const MatcherPtr& matcher, uint32_t value);

  // The same as Add of the matcher that New(type, pattern) makes, for the
  // three kinds that need no compiled form (Full, Domain, Substr), without
  // making one; any other type is ignored.
  void AddPattern(Type type, std::string_view pattern, uint32_t value);

  // Room for `bytes` more bytes of full and domain patterns, told before
  // they are added (a site entry's size). A hint only; the groups still
  // exist only once a pattern of their kind arrives.
  void ReserveFor(uint64_t bytes);

  // Builds the perfect-hash group, whose failure is returned, then the
  // automaton.
  common::Error Build();

  // True when some pattern matches `name` (lower case).
  bool MatchAny(std::string_view name) const;

  // The groups, null when absent.
  const MphMatcherGroup* mph() const { return mph_.get(); }
  const ACAutomatonMatcherGroup* ac() const { return ac_.get(); }
  const SimpleMatcherGroup* regex() const { return regex_.get(); }

 private:
  // The perfect-hash group, made on first use.
  MphMatcherGroup& mphGroup() { return mph_ ? *mph_ : makeMph(); }
  MphMatcherGroup& makeMph();

  uint64_t reserveHint_ = 0;
  std::unique_ptr<MphMatcherGroup> mph_;
  std::unique_ptr<ACAutomatonMatcherGroup> ac_;
  std::unique_ptr<SimpleMatcherGroup> regex_;
};

inline std::unique_ptr<MphValueMatcher> NewMphValueMatcher() {
  return std::make_unique<MphValueMatcher>();
}

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_VALUEMATCHER_MPH_H_
