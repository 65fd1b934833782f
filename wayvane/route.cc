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

namespace wayvane {

namespace {

using common::Error;
using common::Fail;
using common::Result;

using common::destination::DestinationName;
using common::destination::WellFormedName;

constexpr std::string_view kWholeRange = "::/0";

// The evaluator's own failures: plain errors with fixed messages.
const Error errAddress = Error::Plain("address");
const Error errAnswer = Error::Plain("answer");
const Error errPortNetwork = Error::Plain("port/network");
const Error errUnsupportedRule = Error::Plain("unsupported rule");
const Error errNoDNS = Error::Plain("no domain decision without DNS");

std::string_view applyActionTable(std::string_view tag) {
  if (tag == "vpn") return "Proxy";
  if (tag == "direct") return "Direct";
  if (tag == "blocked") return "Block";
  if (tag == "dns-out" || tag == "split-dns") return "DNS";
  if (tag == "ipv6-block") return "Block";
  return tag;
}

// An IP literal of a destination: no zone, no brackets.
std::optional<common::net::Addr> ipLiteral(std::string_view name) {
  auto a = common::net::ParseAddr(name);
  if (!a || !a->zone().empty()) return std::nullopt;
  return a;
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

const common::net::Prefix& excludedPrefix() {
  static const common::net::Prefix* p =
      new common::net::Prefix(*common::net::ParsePrefix("198.19.0.0/16"));
  return *p;
}

}  // namespace

bool numericHost(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  size_t i = 0;
  while (true) {
    // One part: "0x" and at least one hex digit, or at least one decimal
    // digit. A "0x" without hex digits after it is neither.
    const size_t start = i;
    if (name.size() - i >= 3 && name[i] == '0' && name[i + 1] == 'x' &&
        hex(name[i + 2])) {
      i += 3;
      while (i < name.size() && hex(name[i])) ++i;
    } else {
      while (i < name.size() && digit(name[i])) ++i;
      if (i == start) return false;
    }
    if (i == name.size()) return true;
    if (name[i] != '.') return false;
    ++i;
  }
}

bool validIP(std::string_view text) {
  auto a = common::net::ParseAddr(text);
  if (!a || !a->Is4()) return false;
  return !excludedPrefix().Contains(*a);
}

Result<Decision> match(query q, bool diagnostic, retained* keep) {
  Decision d;
  // Every rule-data file the rules refer to is read once for the query.
  geodata::RuleDataScope ruleData;

  const std::string name = DestinationName(q.Address);
  const std::optional<common::net::Addr> addressIP = ipLiteral(name);

  if (!addressIP && !WellFormedName(name)) return Fail(errAddress);

  if (diagnostic) {
    if (addressIP) {
      if (!validIP(name) || !q.Answer.empty()) return Fail(errAddress);
    } else if (numericHost(name)) {
      return Fail(errAddress);
    }
    if (!q.Answer.empty() && !validIP(q.Answer)) return Fail(errAnswer);
  }

  std::optional<common::net::Addr> knownIP = addressIP;
  if (diagnostic && !q.Answer.empty()) knownIP = common::net::ParseAddr(q.Answer);

  if (q.Port < 1 || q.Port > 65535 || (q.Network != "tcp" && q.Network != "udp")) {
    return Fail(errPortNetwork);
  }
  char portBuf[8];
  auto [portEnd, ec] = std::to_chars(portBuf, portBuf + sizeof portBuf, q.Port);
  const std::string_view portText(portBuf, portEnd - portBuf);

  for (size_t i = 0; i < q.Rules.size(); ++i) {
    rule& r = q.Rules[i];
    if (r.Type != "field") return Fail(errUnsupportedRule);
    if (!r.InboundTag.empty() && !hasInbound(r, q.Inbound)) continue;
    if (!r.Port.empty() && r.Port != portText) continue;
    if (!r.Network.empty() && !hasNetwork(r.Network, q.Network)) continue;

    std::string_view reason =
        (!r.InboundTag.empty() || !r.Port.empty()) ? "inbound/port" : "fallback";

    if (!r.Domain.empty()) {
      if (addressIP) continue;
      auto rules = geodata::ParseDomainRules(r.Domain, geodata::kSubstr);
      if (!rules) return Fail(rules.error());
      // Only `name` is ever asked of this matcher.
      auto matcher = geodata::ProcessDomainRegistry().BuildDomainMatcher(
          std::move(*rules), std::span<const std::string>(&name, 1));
      if (!matcher) return Fail(matcher.error());
      if (keep != nullptr) keep->push_back(*matcher);
      if (!(*matcher)->MatchAny(name)) continue;
      reason = "domain/geosite";
    }

    if (!r.IP.empty()) {
      if (!knownIP) {
        if (!(r.IP.size() == 1 && r.IP[0] == kWholeRange)) d.NeedsIP = true;
        continue;
      }
      auto rules = geodata::ParseIPRules(r.IP);
      if (!rules) return Fail(rules.error());
      // The known IP is the one address this query asks.
      const std::string probe(as16(*knownIP));
      auto matcher = geodata::ProcessIPRegistry().BuildIPMatcher(
          std::move(*rules), std::span<const std::string>(&probe, 1));
      if (!matcher) return Fail(matcher.error());
      if (keep != nullptr) keep->push_back(*matcher);
      if (!(*matcher)->Match(probe)) continue;
      reason = "IP/CIDR";
    }

    d.Action = std::string(applyActionTable(r.OutboundTag));
    d.Rule = static_cast<int64_t>(i) + 1;
    d.Reason = std::string(reason);
    return d;
  }

  if (!knownIP && !diagnostic) return Fail(errNoDNS);
  d.Action = std::string(applyActionTable(q.Default));
  d.Rule = 0;
  d.Reason = "fallback";
  return d;
}

Result<std::string> evaluate(query q, retained* keep) {
  auto d = match(std::move(q), false, keep);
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
