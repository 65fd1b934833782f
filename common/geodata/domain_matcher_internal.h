// Domain matchers from domain rules, private to the rule engine
// (domain_matcher.cc): one matcher per record, the streaming of a site
// entry's patterns, cache keys and the factory's matcher.
#ifndef COMMON_GEODATA_DOMAIN_MATCHER_INTERNAL_H_
#define COMMON_GEODATA_DOMAIN_MATCHER_INTERNAL_H_

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/domain_matcher.h"
#include "common/geodata/domain_probe_internal.h"
#include "common/geodata/geodat.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/valuematcher_mph.h"

namespace geodata {

// Regular expressions compiled during one build, by source text, with the
// outcome of their compilation: a list that repeats an expression compiles
// it once, and its entries share the one matcher.
using regexCache =
    std::map<std::string, common::Result<std::shared_ptr<const strmatcher::Matcher>>,
             std::less<>>;

// The string matcher for one Domain; fails with "domain must not be nil",
// "unknown domain type: " + type, or the regular expression's compile error.
// With `regexes`, an expression seen before is taken from there.
common::Result<std::shared_ptr<const strmatcher::Matcher>> parseDomain(
    const Domain* domain, regexCache* regexes = nullptr);

// The cache key of a domain list; empty when the list references no site
// list and so is not cached.
std::string buildDomainRulesKey(std::span<const DomainRule> rules);

// Streams the patterns of one site-list reference into `add`; records that
// cannot become a matcher are logged and skipped.
// When `addPattern` is given, records of the kinds Full, Domain and Substr
// skip the matcher objects: they arrive there with the matcher kind and the
// pattern, lower-cased as parseDomain would for Substr, as stored for Full
// and Domain (whose receiver, the perfect-hash group, lower-cases them).
using MatcherAdd =
    std::function<void(std::shared_ptr<const strmatcher::Matcher> matcher)>;
using PatternAdd =
    std::function<void(strmatcher::Type kind, std::string_view pattern)>;
// With `probe`, only records it admits are made into matchers or added.
common::Error loadSiteMatchers(const GeoSiteRule& rule, const MatcherAdd& add,
                               const PatternAdd& addPattern = nullptr,
                               const SiteSizeHint& sizeHint = nullptr,
                               const domainProbe* probe = nullptr,
                               regexCache* regexes = nullptr);

// What the factory compiles a list into and caches.
class mphDomainMatcher final : public DomainMatcher {
 public:
  bool MatchAny(std::string_view name) const override {
    return matcher_.MatchAny(name);
  }
  strmatcher::MphValueMatcher& matcher() { return matcher_; }
  const strmatcher::MphValueMatcher& matcher() const { return matcher_; }

 private:
  strmatcher::MphValueMatcher matcher_;
};

std::shared_ptr<MphDomainMatcherFactory> newDomainMatcherFactory();

}  // namespace geodata

#endif  // COMMON_GEODATA_DOMAIN_MATCHER_INTERNAL_H_
