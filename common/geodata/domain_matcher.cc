/*
 * Compiles lists of domain rules into matchers and lets the matcher in use be replaced while
 * lookups run. Both BuildMatcher forms end in build, which looks in a cache, feeds custom rules
 * through parseDomain and site references through loadSiteMatchers into one matcher, and seals it
 * with Build after the last pattern. Given probes, it leaves out patterns that cannot match them.
 * A cacheable build holds mu_ from lookup to store, whereas DynamicDomainMatcher's lookups take no
 * lock and read an atomic pointer.
 */
#include "common/geodata/domain_matcher.h"
#include "common/geodata/domain_matcher_internal.h"

#include <unordered_set>

#include "common/geodata/domain_probe_internal.h"
#include "common/geodata/engine_error_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/site_decoder_internal.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace geodata {

// Picks the matcher kind for a rule and compiles its pattern. Expressions keep their case, since
// lower-casing would turn \D into \d and change the meaning; the other kinds are lower-cased. When
// regexes is given, it keeps the outcome for each expression, failures included, so a repeated one
// is compiled once.
common::Result<std::shared_ptr<const strmatcher::Matcher>> parseDomain(
    const Domain* domain, regexCache* regexes) {
  if (domain == nullptr) return common::Fail(newError("domain must not be nil"));
  strmatcher::Type kind;
  switch (domain->type()) {
    case kSubstr:
      kind = strmatcher::Type::kSubstr;
      break;
    case kRegex: {
      if (regexes == nullptr) {
        return strmatcher::New(strmatcher::Type::kRegex, domain->value());
      }
      auto it = regexes->find(domain->value());
      if (it == regexes->end()) {
        it = regexes->emplace(domain->value(),
                              strmatcher::New(strmatcher::Type::kRegex, domain->value()))
                 .first;
      }
      return it->second;
    }
    case kDomain:
      kind = strmatcher::Type::kDomain;
      break;
    case kFull:
      kind = strmatcher::Type::kFull;
      break;
    default:
      return common::Fail(
          newError("unknown domain type: ", TypeName(domain->type())));
  }
  return strmatcher::New(kind, common::text::ToLower(domain->value()));
}

// Compiles one record on its own, with no expression cache. The type is cast unchecked, because
// parseDomain reports an unknown one as an error.
common::Result<std::shared_ptr<const strmatcher::Matcher>> ParseSiteRecord(
    int32_t type, std::string_view value) {
  Domain domain;
  domain.set_type(static_cast<Domain_Type>(type));
  domain.set_value(std::string(value));
  return parseDomain(&domain);
}

// Joins the rules in order into a cache key; a site rule with file "a.dat", code "CN" and no
// attributes adds "a.dat:CN@,". A list without any site reference gets an empty key, which tells
// build to bypass the cache, as there is no file to load for it.
std::string buildDomainRulesKey(std::span<const DomainRule> rules) {
  std::string key;
  bool cached = false;
  for (const DomainRule& rule : rules) {
    switch (rule.value_case()) {
      case DomainRule::kCustom:
        key.append(TypeName(rule.custom().type()));
        key.push_back(':');
        key.append(rule.custom().value());
        key.push_back(',');
        break;
      case DomainRule::kGeosite:
        cached = true;
        key.append(rule.geosite().file());
        key.push_back(':');
        key.append(rule.geosite().code());
        key.push_back('@');
        key.append(rule.geosite().attrs());
        key.push_back(',');
        break;
      default:
        common::Fatal("unknown domain rule type");
    }
  }
  if (!cached) key.clear();
  return key;
}

namespace {

// The matcher kind parseDomain gives a simple type; false for the others.
bool simpleKind(int32_t type, strmatcher::Type* kind) {
  switch (type) {
    case kSubstr:
      *kind = strmatcher::Type::kSubstr;
      return true;
    case kDomain:
      *kind = strmatcher::Type::kDomain;
      return true;
    case kFull:
      *kind = strmatcher::Type::kFull;
      return true;
    default:
      // The kind is left unwritten here, so callers may read it only after true.
      return false;
  }
}

// parseDomain's lower-casing into a reused buffer.
void lowerInto(std::string_view value, std::string& out) {
  // The loop below maps only A to Z, so other text takes the general mapping at the cost of a new
  // string.
  if (!common::text::IsASCII(value)) {
    out = common::text::ToLower(value);
    return;
  }
  out.assign(value.data(), value.size());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

}  // namespace

// Streams one site entry and hands each record on in one of two ways: simple kinds go to
// addPattern as plain text when it is set, and the rest are compiled and go to add. A record that
// does not compile is logged and skipped, so one bad entry does not cost the whole list; a failure
// of loadSite itself is returned.
common::Error loadSiteMatchers(const GeoSiteRule& rule, const MatcherAdd& add,
                               const PatternAdd& addPattern,
                               const SiteSizeHint& sizeHint,
                               const domainProbe* probe,
                               regexCache* regexes) {
  siteFilter filter{probe, 0};
  // Counts the records that reached the callback. With three delivered before and two dropped by
  // the probe, the next record gets index 3 + 2 = 5, counting from zero.
  uint64_t delivered = 0;
  // Reused for every record, so that their buffers keep their capacity.
  Domain domain;
  std::string lowered;
  return loadSite(
      rule.file(), rule.code(), rule.attrs(),
      [&](int32_t type, std::string_view value) {
        // The record's position among all that passed the attribute filter,
        // the ones the probe dropped included.
        const uint64_t index = delivered++ + filter.dropped;
        strmatcher::Type kind;
        if (addPattern && simpleKind(type, &kind)) {
          // These kinds cannot fail in parseDomain. The perfect-hash group
          // lower-cases full and domain patterns itself, with the same
          // mapping (which gives the same text applied twice), so only
          // keywords are lowered here.
          if (kind == strmatcher::Type::kSubstr) {
            // The next keyword overwrites this buffer, so addPattern must not keep the view after
            // it returns.
            lowerInto(value, lowered);
            addPattern(kind, lowered);
          } else {
            addPattern(kind, value);
          }
          return;
        }
        // An expression that no name can pass is never compiled; whether it
        // would have compiled does not matter, as it is dropped either way.
        if (probe != nullptr && type == kRegex && !probe->admitsRegex(value)) {
          return;
        }
        domain.set_type(static_cast<Domain_Type>(type));
        domain.mutable_value()->assign(value.data(), value.size());
        common::Result<std::shared_ptr<const strmatcher::Matcher>> m =
            parseDomain(&domain, regexes);
        if (!m) {
          if (common::log::Enabled(common::log::Severity::kError)) {
            common::log::Record(
                common::log::Severity::kError,
                common::Concat("ignore invalid geosite entry in ", rule.file(),
                               ":", rule.code(), " at index ", index, ", ",
                               m.error()));
          }
        } else {
          add(std::move(*m));
        }
      },
      sizeHint, probe != nullptr ? &filter : nullptr);
}

namespace {

// Whether a custom pattern, already made into its matcher, could match a
// probe. Expressions are kept: they were compiled to be checked anyway.
bool admitsCustom(const domainProbe& probe, const strmatcher::Matcher& m) {
  // The probe takes the rule's type constants rather than the matcher's kinds, so the kind is
  // mapped back here.
  switch (m.Type()) {
    case strmatcher::Type::kFull:
      return probe.admits(kFull, m.Pattern());
    case strmatcher::Type::kDomain:
      return probe.admits(kDomain, m.Pattern());
    case strmatcher::Type::kSubstr:
      return probe.admits(kSubstr, m.Pattern());
    default:
      return true;
  }
}

// The probes as a self-delimiting prefix of a cache key.
std::string probeKey(std::span<const std::string> probes) {
  // For "a.com" and "b" the result is "5:a.com1:b|". The lengths keep "ab", "c" apart from "a",
  // "bc", which would otherwise join to the same text.
  std::string key;
  for (const std::string& name : probes) {
    key.append(common::Concat(name.size(), ":"));
    key.append(name);
  }
  key.push_back('|');
  return key;
}

}  // namespace

common::Result<std::shared_ptr<const DomainMatcher>>
MphDomainMatcherFactory::BuildMatcher(std::span<const DomainRule> rules) {
  return build(rules, nullptr);
}

common::Result<std::shared_ptr<const DomainMatcher>>
MphDomainMatcherFactory::BuildMatcher(std::span<const DomainRule> rules,
                                      std::span<const std::string> probes) {
  // An empty probe list asks for the full matcher, not for one that matches nothing.
  if (probes.empty()) return build(rules, nullptr);
  const domainProbe probe(probes);
  return build(rules, &probe);
}

// Compiles the rules, for all names when probe is null. An empty list, an invalid custom rule or a
// site that fails to load ends the whole build with an error, and nothing is stored in the cache.
common::Result<std::shared_ptr<const DomainMatcher>>
MphDomainMatcherFactory::build(std::span<const DomainRule> rules,
                               const domainProbe* probe) {
  if (rules.empty()) return common::Fail(newError("empty domain rule list"));
  std::string key = buildDomainRulesKey(rules);
  // A probe-directed matcher answers only for its probes, so it is shared
  // only with callers that ask the same ones, from a cache of its own.
  if (probe != nullptr && !key.empty()) key.insert(0, probeKey(probe->names()));
  auto& cache = probe != nullptr ? probed_ : shared_;
  // Locked only for a list with a key, then held until return. A second caller with the same key
  // waits and can find the stored matcher instead of compiling it again; callers with other keys
  // wait as well.
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (!key.empty()) {
    lock.lock();
    const bool debug = common::log::Enabled(common::log::Severity::kDebug);
    if (std::shared_ptr<const DomainMatcher> hit = cache.Load(key)) {
      if (debug) {
        common::log::Record(
            common::log::Severity::kDebug,
            common::Concat("geodata mph domain matcher cache HIT for ",
                           rules.size(), " rules"));
      }
      return hit;
    }
    if (debug) {
      common::log::Record(
          common::log::Severity::kDebug,
          common::Concat("geodata mph domain matcher cache MISS for ",
                         rules.size(), " rules"));
    }
  }

  auto compiled = std::make_shared<mphDomainMatcher>();
  strmatcher::MphValueMatcher& m = compiled->matcher();
  // Site references already loaded into this build. A repeat adds nothing
  // that MatchAny could tell apart (its patterns would only carry another
  // rule index), so it is neither read nor added again.
  std::unordered_set<std::string> loaded;
  // Shared by the custom and site rules of this build, so an expression found in several lists is
  // compiled once.
  regexCache regexes;
  for (size_t i = 0; i < rules.size(); ++i) {
    const DomainRule& rule = rules[i];
    const uint32_t value = static_cast<uint32_t>(i);
    switch (rule.value_case()) {
      case DomainRule::kCustom: {
        auto matcher = parseDomain(&rule.custom(), &regexes);
        if (!matcher) return common::Fail(matcher.error());
        // Tested after parsing, so an invalid custom pattern fails the build even when no probe
        // could match it. The break leaves only the switch, and the loop goes on with the next
        // rule.
        if (probe != nullptr && !admitsCustom(*probe, **matcher)) break;
        m.Add(*matcher, value);
        break;
      }
      case DomainRule::kGeosite: {
        const GeoSiteRule& site = rule.geosite();
        // The lengths keep file "ab" with code "c" ("2:ab1:c") apart from file "a" with code "bc"
        // ("1:a2:bc"). The attributes come last and need none.
        std::string reference =
            common::Concat(site.file().size(), ":", site.file(),
                           site.code().size(), ":", site.code(), site.attrs());
        if (loaded.contains(reference)) break;
        common::Error err = loadSiteMatchers(
            site,
            [&m, value](std::shared_ptr<const strmatcher::Matcher> matcher) {
              m.Add(matcher, value);
            },
            [&m, value](strmatcher::Type kind, std::string_view pattern) {
              m.AddPattern(kind, pattern, value);
            },
            // Room for the whole entry only when the whole entry comes.
            probe != nullptr ? SiteSizeHint()
                             : SiteSizeHint([&m](uint64_t bodyBytes) {
                                 m.ReserveFor(bodyBytes);
                               }),
            probe, &regexes);
        if (!err.ok()) return common::Fail(err);
        loaded.insert(std::move(reference));
        break;
      }
      default:
        common::Fatal("unknown domain rule type");
    }
  }
  if (common::Error err = m.Build(); !err.ok()) return common::Fail(err);
  // Without a key mu_ was never locked, so the cache must not be touched. The Store below still
  // runs under the lock.
  if (key.empty()) return std::shared_ptr<const DomainMatcher>(std::move(compiled));
  return cache.Store(key, std::move(compiled));
}

std::shared_ptr<MphDomainMatcherFactory> newDomainMatcherFactory() {
  return std::make_shared<MphDomainMatcherFactory>();
}

DynamicDomainMatcher::DynamicDomainMatcher(DomainRuleList rules)
    : rules_(std::move(rules)) {}

DynamicDomainMatcher::~DynamicDomainMatcher() = default;

// Makes the given matcher the one that later lookups use. Earlier states stay in published_, so a
// lookup that has already loaded the old pointer can finish with it; the price is that each reload
// adds a state. The matcher must not be null, since MatchAny calls through it unchecked.
void DynamicDomainMatcher::Reload(std::shared_ptr<const DomainMatcher> matcher) {
  auto state = std::make_unique<domainMatcherState>();
  state->matcher = std::move(matcher);
  std::lock_guard<std::mutex> lock(reload_mu_);
  const domainMatcherState* raw = state.get();
  published_.push_back(std::move(state));
  // Comes last, once published_ owns the state. The release pairs with the acquire loads in
  // MatchAny and inner, so whoever sees the pointer also sees the matcher stored behind it.
  state_.store(raw, std::memory_order_release);
}

bool DynamicDomainMatcher::MatchAny(std::string_view name) const {
  const domainMatcherState* s = state_.load(std::memory_order_acquire);
  // With no state published, no name matches.
  return s != nullptr && s->matcher->MatchAny(name);
}

// Returns a borrowed pointer, or null when no state is published. It keeps nothing alive by
// itself: the matcher is held by a state that this object owns.
const DomainMatcher* DynamicDomainMatcher::inner() const {
  const domainMatcherState* s = state_.load(std::memory_order_acquire);
  return s == nullptr ? nullptr : s->matcher.get();
}

// Publishes the first matcher before the object is handed out, so callers do not meet it without a
// state.
std::shared_ptr<DynamicDomainMatcher> NewDynamicDomainMatcher(
    DomainRuleList rules, std::shared_ptr<const DomainMatcher> matcher) {
  auto d = std::make_shared<DynamicDomainMatcher>(std::move(rules));
  d->Reload(std::move(matcher));
  return d;
}

}  // namespace geodata
