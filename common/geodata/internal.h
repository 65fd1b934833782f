// Private operations of the rule engine, shared by its sources and tests.
// Nothing outside common/geodata includes this header.
#ifndef COMMON_GEODATA_INTERNAL_H_
#define COMMON_GEODATA_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/result.h"
#include "common/geodata/geodat.h"

namespace geodata {

// The origin of every chained error the engine makes.
inline constexpr std::string_view kOrigin = "common/geodata";

// A chained error of the engine: the parts concatenated (texts as they are,
// numbers in decimal, errors by their text).
template <typename... Parts>
common::Error newError(const Parts&... parts) {
  return common::Error::Chained(kOrigin, common::Concat(parts...));
}

// ---- Rule-data store (geodat_loader.cc) ----

// Confirms that `file` opens and holds an entry with `code`, reading none of
// the entry. Fails with "failed to open " + file or "failed to check code " +
// code + " from " + file, the open or search failure as cause.
common::Error checkFile(std::string_view file, std::string_view code);

// The `cidr` list of one entry of an IP-list file.
common::Result<std::vector<CIDR>> loadIP(std::string_view file,
                                         std::string_view code);

// Called once per accepted domain record of a site entry, in file order, with
// the record's type value and a view of its value bytes that is valid only
// during the call.
using SiteCallback = std::function<void(int32_t type, std::string_view value)>;

// Streams the domain records of one site-list entry that carry every
// attribute of `attrs` (names separated by "@"; empty for no filter).
common::Error loadSite(std::string_view file, std::string_view code,
                       std::string_view attrs, const SiteCallback& callback);

// ---- IP rules, sets and matchers (rule_parser_ip.cc, ip_matcher.cc,
// ip_registry.cc) ----

class IPMatcher;
class IPSetFactory;
struct IPSet;

// The text after a file-reference prefix ("file:code", the code optionally
// led by "!" marks); `reverse` is the negation found before the prefix.
common::Result<GeoIPRule> parseGeoIPRule(std::string_view text, bool reverse);

// One network in CIDR notation (or a single address).
common::Result<CIDRRule> parseCustomIPRule(std::string_view text,
                                           bool reverse);
common::Result<CIDR> parseCIDR(std::string_view text);

// The cache key of a set of IP-list references: the distinct file:code
// pairs, sorted, each followed by ",".
std::string buildGeoIPRulesKey(std::span<const GeoIPRule> rules);

// A source of CIDR records: calls `add` once per record and returns an
// error to abandon the build.
using CIDRAdd = std::function<void(const CIDR&)>;
using CIDRSource = std::function<common::Error(const CIDRAdd& add)>;

// Builds a set from whatever `source` supplies; invalid records are skipped
// with an Error log record.
common::Result<std::shared_ptr<const IPSet>> createFrom(
    const CIDRSource& source);

// Groups `rules` by kind and inversion and compiles each group into one
// prefix-set test.
common::Result<std::unique_ptr<IPMatcher>> buildOptimizedIPMatcher(
    IPSetFactory& factory, std::span<const IPRule> rules);

// ---- Domain rules and matchers (rule_parser.cc, domain_matcher.cc,
// domain_registry.cc) ----

// The text after a file-reference prefix: "file:code" optionally followed by
// "@attr" parts. Checks that the file holds the code.
common::Result<GeoSiteRule> parseGeoSiteRule(std::string_view text);

// A pattern written in a rule, with or without a kind prefix.
common::Result<Domain> parseCustomDomainRule(std::string_view text,
                                             Domain_Type defaultType);

// The string matcher for one Domain; fails with "domain must not be nil",
// "unknown domain type: " + type, or the regular expression's compile error.
common::Result<std::shared_ptr<const strmatcher::Matcher>> parseDomain(
    const Domain* domain);

// The cache key of a domain list; empty when the list references no site
// list and so is not cached.
std::string buildDomainRulesKey(std::span<const DomainRule> rules);

// Streams the patterns of one site-list reference into `add`; records that
// cannot become a matcher are logged and skipped.
using MatcherAdd =
    std::function<void(std::shared_ptr<const strmatcher::Matcher> matcher)>;
common::Error loadSiteMatchers(const GeoSiteRule& rule, const MatcherAdd& add);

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
std::unique_ptr<DomainRegistry> newDomainRegistry(
    std::shared_ptr<DomainMatcherFactory> factory);

// 16 random bytes laid out as a version-4 identifier. Stops the process when
// the random source fails.
std::string newUUIDv4();

// ---- end of domain rules and matchers ----

}  // namespace geodata

#endif  // COMMON_GEODATA_INTERNAL_H_
