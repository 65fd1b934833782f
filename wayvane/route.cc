/*
 * Decides where one destination goes by walking the query's rules in order and stopping at the
 * first whose conditions hold together. The query is checked first, then each rule reached is
 * tested on inbound tag, port and network before its domain and IP lists, which have to be parsed
 * and compiled into matchers. An unsupported rule type, or a list that fails to parse or build,
 * ends the walk with an error instead of moving on to the next rule. evaluate runs the same walk
 * in non-diagnostic mode and turns the decision into text.
 */
#include "wayvane/route.h"

#include <charconv>
#include <optional>

#include "common/destination/destination.h"
#include "common/geodata/domain_registry.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/rule_data_scope.h"
#include "common/geodata/rule_parser.h"
#include "common/net/ip.h"
#include "common/text/text.h"
#include "wayvane/walk_trace.h"

namespace wayvane {

namespace {

using common::Error;
using common::Fail;
using common::Result;

using common::destination::Destination;

// An IP list made of exactly this one string does not raise NeedsIP when no IP is known.
constexpr std::string_view kWholeRange = "::/0";

// The evaluator's own failures: plain errors with fixed messages.
const Error errAddress = Error::Plain("address");
const Error errAnswer = Error::Plain("answer");
const Error errPortNetwork = Error::Plain("port/network");
const Error errUnsupportedRule = Error::Plain("unsupported rule");
const Error errNoDNS = Error::Plain("no domain decision without DNS");

// Tags outside the table come back unchanged, as a view of the caller's string, so match copies
// the result into the decision.
std::string_view applyActionTable(std::string_view tag) {
  if (tag == "vpn") return "Proxy";
  if (tag == "direct") return "Direct";
  if (tag == "blocked") return "Block";
  if (tag == "dns-out" || tag == "split-dns") return "DNS";
  if (tag == "ipv6-block") return "Block";
  return tag;
}

std::string_view as16(const common::net::Addr& a) {
  const auto& b = a.As16();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

bool hasInbound(const rule& r, const std::string& inbound) {
  for (const auto& tag : r.InboundTag) {
    if (tag == inbound) return true;
  }
  return false;
}

// Pieces are compared whole and untrimmed: "tcp,udp" yields "tcp", then "udp" from index 4, while
// "tcp, udp" would not match "udp".
bool hasNetwork(std::string_view list, std::string_view network) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start);
    if (piece == network) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Parsed once on first use and never freed, so no destructor runs at process exit.
const common::net::Prefix& excludedPrefix() {
  static const common::net::Prefix* p =
      new common::net::Prefix(*common::net::ParsePrefix("198.19.0.0/16"));
  return *p;
}

}  // namespace

bool validIP(std::string_view text) {
  auto a = common::net::ParseAddr(text);
  if (!a || !a->Is4()) return false;
  return !excludedPrefix().Contains(*a);
}

Result<Decision> match(query q, bool diagnostic, retained* keep,
                       WalkTrace* trace) {
  Decision d;
  // Every rule-data file the rules refer to is read once for the query.
  geodata::RuleDataScope ruleData;

  const Destination dest = Destination::FromAddress(q.Address);
  const std::string& name = dest.name();
  const std::optional<common::net::Addr>& addressIP = dest.ip();

  if (!addressIP && !dest.wellFormed()) return Fail(errAddress);

  if (diagnostic) {
    if (addressIP) {
      // An answer is what a name resolved to, so a literal address that comes with one is refused.
      if (!validIP(name) || !q.Answer.empty()) return Fail(errAddress);
    } else if (dest.numericHost()) {
      return Fail(errAddress);
    }
    if (!q.Answer.empty() && !validIP(q.Answer)) return Fail(errAnswer);
  }

  // Domain conditions look at addressIP and IP conditions at knownIP, so a name with a diagnostic
  // answer can satisfy both kinds. Outside diagnostic mode the answer is ignored.
  std::optional<common::net::Addr> knownIP = addressIP;
  if (diagnostic && !q.Answer.empty()) knownIP = common::net::ParseAddr(q.Answer);

  // The range check also keeps the port to five digits, so the conversion below fits portBuf and
  // ec needs no test.
  if (q.Port < 1 || q.Port > 65535 || (q.Network != "tcp" && q.Network != "udp")) {
    return Fail(errPortNetwork);
  }
  char portBuf[8];
  auto [portEnd, ec] = std::to_chars(portBuf, portBuf + sizeof portBuf, q.Port);
  const std::string_view portText(portBuf, portEnd - portBuf);

  if (trace != nullptr) {
    trace->walked = true;
    trace->name = name;
    trace->addressIsIP = addressIP.has_value();
    if (knownIP) trace->knownIP = std::string(as16(*knownIP));
  }
  // The record of rule i, when a trace is kept.
  auto step = [&](size_t i, RuleOutcome outcome) -> RuleStep* {
    // The pointer returned below stays good until the next emplace_back; each rule adds one step,
    // so it lasts for that rule's iteration.
    if (trace == nullptr) return nullptr;
    RuleStep& s = trace->steps.emplace_back();
    s.rule = i;
    s.outcome = outcome;
    return &s;
  };
  auto failed = [&](RuleStep* s, FailedStep at) {
    if (s != nullptr) {
      s->outcome = RuleOutcome::kFailed;
      s->failed = at;
    }
  };

  for (size_t i = 0; i < q.Rules.size(); ++i) {
    rule& r = q.Rules[i];
    // Tested before the other conditions, so an unsupported type fails the query even if the
    // rule's inbound tag would not have matched. Rules after a deciding one are not reached.
    if (r.Type != "field") {
      failed(step(i, RuleOutcome::kFailed), FailedStep::kType);
      return Fail(errUnsupportedRule);
    }
    if (!r.InboundTag.empty() && !hasInbound(r, q.Inbound)) {
      step(i, RuleOutcome::kInbound);
      continue;
    }
    // Compared as text: port 443 equals "443" but not "0443" or "400-500".
    if (!r.Port.empty() && r.Port != portText) {
      step(i, RuleOutcome::kPort);
      continue;
    }
    if (!r.Network.empty() && !hasNetwork(r.Network, q.Network)) {
      step(i, RuleOutcome::kNetwork);
      continue;
    }
    // Recorded as decided in advance; a later condition that does not hold overwrites the outcome.
    RuleStep* s = step(i, RuleOutcome::kDecided);

    // A rule limited by network alone still reports "fallback". Domain and then IP matches replace
    // this value, so a rule with both reports "IP/CIDR".
    std::string_view reason =
        (!r.InboundTag.empty() || !r.Port.empty()) ? "inbound/port" : "fallback";

    if (!r.Domain.empty()) {
      if (addressIP) {
        if (s != nullptr) s->outcome = RuleOutcome::kDomainOnIP;
        continue;
      }
      auto rules = geodata::ParseDomainRules(r.Domain, geodata::kSubstr);
      if (!rules) {
        failed(s, FailedStep::kParseDomain);
        return Fail(rules.error());
      }
      // Copied before the list is moved into the build call below.
      if (s != nullptr) s->domains = *rules;
      // Only `name` is ever asked of this matcher.
      auto matcher = geodata::ProcessDomainRegistry().BuildDomainMatcher(
          std::move(*rules), std::span<const std::string>(&name, 1));
      if (!matcher) {
        failed(s, FailedStep::kBuildDomain);
        return Fail(matcher.error());
      }
      if (keep != nullptr) keep->push_back(*matcher);
      if (!(*matcher)->MatchAny(name)) {
        if (s != nullptr) s->outcome = RuleOutcome::kNoDomain;
        continue;
      }
      if (s != nullptr) s->domainMatched = true;
      reason = "domain/geosite";
    }

    if (!r.IP.empty()) {
      if (!knownIP) {
        const bool needs = !(r.IP.size() == 1 && r.IP[0] == kWholeRange);
        // The flag stays set for the rest of the walk, so a decision by a later rule still tells
        // that an earlier one was skipped for want of an IP.
        if (needs) d.NeedsIP = true;
        if (s != nullptr) {
          s->outcome = RuleOutcome::kNeedsIP;
          s->setNeedsIP = needs;
        }
        continue;
      }
      auto rules = geodata::ParseIPRules(r.IP);
      if (!rules) {
        failed(s, FailedStep::kParseIP);
        return Fail(rules.error());
      }
      if (s != nullptr) s->ips = *rules;
      // The known IP is the one address this query asks.
      const std::string probe(as16(*knownIP));
      auto matcher = geodata::ProcessIPRegistry().BuildIPMatcher(
          std::move(*rules), std::span<const std::string>(&probe, 1));
      if (!matcher) {
        failed(s, FailedStep::kBuildIP);
        return Fail(matcher.error());
      }
      if (keep != nullptr) keep->push_back(*matcher);
      if (!(*matcher)->Match(probe)) {
        if (s != nullptr) s->outcome = RuleOutcome::kNoIP;
        continue;
      }
      reason = "IP/CIDR";
    }

    d.Action = std::string(applyActionTable(r.OutboundTag));
    // Counted from 1, so the first rule gives 1 and 0 is left to mean the fallback.
    d.Rule = static_cast<int64_t>(i) + 1;
    d.Reason = std::string(reason);
    return d;
  }

  // Without a known IP the default is refused here even if no rule had an IP condition; diagnostic
  // mode returns it, with NeedsIP as the walk left it.
  if (!knownIP && !diagnostic) return Fail(errNoDNS);
  d.Action = std::string(applyActionTable(q.Default));
  d.Rule = 0;
  d.Reason = "fallback";
  return d;
}

// NeedsIP does not reach the text. A second rule tagged "vpn" that matched by domain gives "Proxy
// · #2 (domain/geosite)".
Result<std::string> evaluate(query q, retained* keep, WalkTrace* trace) {
  auto d = match(std::move(q), false, keep, trace);
  if (!d) return Fail(d.error());
  std::string out = std::move(d->Action);
  if (d->Rule == 0) {
    out += " \xC2\xB7 fallback";
    return out;
  }
  out += " \xC2\xB7 #";
  out += std::to_string(d->Rule);
  out += " (";
  out += d->Reason;
  out += ")";
  return out;
}

}  // namespace wayvane
