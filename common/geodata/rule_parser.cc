// The domain half of the rule parser: textual entries of a rule's domain list
// into DomainRule messages.
#include "common/geodata/rule_parser.h"
#include "common/geodata/rule_parser_internal.h"

#include "common/geodata/engine_error_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/site_selector.h"
#include "common/text/text.h"

namespace geodata {
namespace {

// File-reference prefixes, tried in this order; they are equivalent.
constexpr std::string_view kFilePrefixes[] = {"ext:", "ext-domain:",
                                              "ext-site:"};
constexpr std::string_view kSiteShorthand = "geosite:";
constexpr std::string_view kSiteFile = "geosite.dat";

}  // namespace

common::Result<GeoSiteRule> parseGeoSiteRule(
    std::string_view text, std::unordered_set<std::string>* checked) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return common::Fail(newError("syntax error"));
  std::string_view file = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (file.empty()) return common::Fail(newError("empty file"));
  common::Result<SiteSelector> selector = ParseSiteSelector(rest);
  if (!selector) return common::Fail(selector.error());
  std::string upper = std::move(selector->code);
  std::string pair;
  if (checked != nullptr) {
    pair = common::Concat(file.size(), ":", file, upper);
  }
  if (checked == nullptr || !checked->contains(pair)) {
    if (common::Error err = checkFile(file, upper); !err.ok()) return common::Fail(err);
    if (checked != nullptr) checked->insert(std::move(pair));
  }

  GeoSiteRule rule;
  rule.set_file(std::string(file));
  rule.set_code(std::move(upper));
  rule.set_attrs(std::move(selector->attrs));
  return rule;
}

common::Result<Domain> parseCustomDomainRule(std::string_view text,
                                             Domain_Type defaultType) {
  struct prefixType {
    std::string_view prefix;
    Domain_Type type;
  };
  static constexpr prefixType kPrefixes[] = {
      {"regexp:", kRegex}, {"domain:", kDomain}, {"full:", kFull},
      {"keyword:", kSubstr}};

  Domain d;
  for (const prefixType& p : kPrefixes) {
    if (text.starts_with(p.prefix)) {
      d.set_type(p.type);
      d.set_value(std::string(text.substr(p.prefix.size())));
      return d;
    }
  }
  constexpr std::string_view kDotless = "dotless:";
  if (text.starts_with(kDotless)) {
    std::string_view rest = text.substr(kDotless.size());
    if (rest.find('.') != std::string_view::npos) {
      return common::Fail(
          newError("substr in dotless rule should not contain a dot"));
    }
    d.set_type(kRegex);
    // Inserted verbatim: a dotless keyword may use expression syntax.
    d.set_value(rest.empty() ? std::string("^[^.]*$")
                             : common::Concat("^[^.]*", rest, "[^.]*$"));
    return d;
  }
  d.set_type(defaultType);
  d.set_value(std::string(text));
  return d;
}

common::Result<DomainRuleList> ParseDomainRules(
    const std::vector<std::string>& entries, Domain_Type defaultType) {
  auto rules = std::make_shared<std::vector<DomainRule>>();
  rules->reserve(entries.size());
  // A list that names one entry many times scans its file once: the answer
  // of one check is the answer of them all.
  std::unordered_set<std::string> checked;
  for (const std::string& entry : entries) {
    std::string rewritten;
    std::string_view text = entry;
    if (text.starts_with(kSiteShorthand)) {
      rewritten = common::Concat("ext:", kSiteFile, ":",
                                 text.substr(kSiteShorthand.size()));
      text = rewritten;
    }
    std::string_view reference;
    bool isReference = false;
    for (std::string_view prefix : kFilePrefixes) {
      if (text.starts_with(prefix)) {
        reference = text.substr(prefix.size());
        isReference = true;
        break;
      }
    }

    DomainRule& rule = rules->emplace_back();
    common::Error err;
    if (isReference) {
      common::Result<GeoSiteRule> site = parseGeoSiteRule(reference, &checked);
      if (site) {
        *rule.mutable_geosite() = std::move(*site);
      } else {
        err = site.error();
      }
    } else {
      common::Result<Domain> custom = parseCustomDomainRule(text, defaultType);
      if (custom) {
        *rule.mutable_custom() = std::move(*custom);
      } else {
        err = custom.error();
      }
    }
    if (!err.ok()) {
      return common::Fail(newError("illegal domain rule: ", entry).WithCause(err));
    }
  }
  return DomainRuleList(std::move(rules));
}

}  // namespace geodata
