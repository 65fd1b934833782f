// Parsing of the entries of a rule's IP list.
#include "common/geodata/rule_parser_ip_internal.h"

#include <optional>

#include "common/geodata/engine_error_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/rule_parser.h"
#include "common/net/ip.h"
#include "common/text/text.h"

namespace geodata {
namespace {

// ParseIPRules swaps this shorthand for kGeoIPFile, so "geoip:cn" becomes "ext:geoip.dat:cn" and
// takes the same path as a spelled-out file reference.
constexpr std::string_view kGeoIPPrefix = "geoip:";
constexpr std::string_view kGeoIPFile = "ext:geoip.dat:";
// Compared case-sensitively. Neither prefix begins the other, so their order here does not affect
// which one matches.
constexpr std::string_view kFilePrefixes[] = {"ext:", "ext-ip:"};

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Strips leading "!" marks; each one flips *reverse.
std::string_view stripNegation(std::string_view s, bool* reverse) {
  // The caller must set *reverse first, since marks flip it rather than assign it: two marks leave
  // it as it was. The result is a view into the caller's text.
  while (!s.empty() && s.front() == '!') {
    *reverse = !*reverse;
    s.remove_prefix(1);
  }
  return s;
}

// An IP literal after optional brackets and, unless the text both starts and
// ends with a letter or digit, white space. An IPv4-mapped IPv6 address is
// read as the IPv4 address it carries. Zones are not literals.
std::optional<common::net::Addr> readAddress(std::string_view s) {
  // Brackets are looked for before the trim, so "[ ::1 ]" loses both, while brackets with white
  // space outside them are still there when ParseAddr gets the text.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
  }
  if (!s.empty() && (!isAlnum(s.front()) || !isAlnum(s.back()))) {
    s = common::text::TrimSpace(s);
  }
  std::optional<common::net::Addr> a = common::net::ParseAddr(s);
  // The zone test refuses "fe80::1%en0" even though the address part would parse.
  if (!a || !a->zone().empty()) return std::nullopt;
  return a->Unmap();
}

// An unsigned decimal of at most 32 bits; digits only.
common::Result<uint32_t> parseUint32(std::string_view s) {
  // Tested apart because the loop below would read an empty text as 0.
  if (s.empty()) {
    return common::Fail(common::Error::Plain(
        common::Concat("parsing \"", s, "\": invalid syntax")));
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return common::Fail(common::Error::Plain(
          common::Concat("parsing \"", s, "\": invalid syntax")));
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Clamping keeps v at or below UINT32_MAX before each step, so v * 10 + 9 cannot overflow 64
    // bits however many digits follow.
    if (v > UINT32_MAX) {
      overflow = true;
      v = UINT32_MAX;  // keep reading: a later non-digit is a syntax error
    }
  }
  if (overflow) {
    return common::Fail(common::Error::Plain(
        common::Concat("parsing \"", s, "\": value out of range")));
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

common::Result<CIDR> parseCIDR(std::string_view text) {
  std::string_view addrText = text;
  std::string_view lenText;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addrText = text.substr(0, slash);
    lenText = text.substr(slash + 1);
  }
  std::optional<common::net::Addr> addr = readAddress(addrText);
  if (!addr) return common::Fail(newError("unsupported address family"));
  const uint32_t maxLen = addr->Is4() ? 32 : 128;

  uint32_t len = maxLen;
  if (!lenText.empty()) {
    common::Result<uint32_t> n = parseUint32(lenText);
    if (!n) {
      return common::Fail(common::Error::Chained(
          kOrigin, common::Concat("invalid CIDR prefix length: ", lenText),
          n.error()));
    }
    len = *n;
  }
  if (len > maxLen) {
    return common::Fail(
        newError("CIDR prefix length ", len, " exceeds max ", maxLen));
  }
  CIDR cidr;
  cidr.set_ip(addr->Bytes());
  cidr.set_prefix(len);
  return cidr;
}

// Passes the cause on unchanged; ParseIPRules is what adds the entry's text to it.
common::Result<CIDRRule> parseCustomIPRule(std::string_view text,
                                           bool reverse) {
  common::Result<CIDR> cidr = parseCIDR(text);
  if (!cidr) return common::Fail(cidr.error());
  CIDRRule rule;
  *rule.mutable_cidr() = std::move(*cidr);
  rule.set_reverse_match(reverse);
  return rule;
}

// The file name ends at the first colon, and a later one belongs to the code.
common::Result<GeoIPRule> parseGeoIPRule(std::string_view text, bool reverse) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return common::Fail(newError("syntax error"));
  }
  std::string_view file = text.substr(0, colon);
  if (file.empty()) return common::Fail(newError("empty file"));
  bool codeReverse = false;
  // Marks after the file name are counted apart from those the caller stripped before the prefix;
  // the two are joined below.
  std::string_view codeText = stripNegation(text.substr(colon + 1), &codeReverse);
  if (codeText.empty()) return common::Fail(newError("empty code"));
  // Upper-cased before the check, so the code that is looked up is also the one stored in the
  // rule.
  std::string code = common::text::ToUpper(codeText);
  if (common::Error err = checkFile(file, code); !err.ok()) return common::Fail(err);
  GeoIPRule rule;
  rule.set_file(std::string(file));
  rule.set_code(std::move(code));
  // Negations on both sides cancel: "!geoip:!cn" gives true != true, a plain match.
  rule.set_reverse_match(reverse != codeReverse);
  return rule;
}

common::Result<IPRuleList> ParseIPRules(
    const std::vector<std::string>& entries) {
  auto rules = std::make_shared<std::vector<IPRule>>();
  rules->reserve(entries.size());
  // Lives outside the loop because text and ref may be views into it while an entry is parsed. The
  // next shorthand entry overwrites it, so no view may be kept beyond its own entry.
  std::string rewritten;
  for (const std::string& entry : entries) {
    bool reverse = false;
    std::string_view text = stripNegation(entry, &reverse);
    // Marks are already gone here, so "!geoip:cn" is recognised too.
    if (text.starts_with(kGeoIPPrefix)) {
      rewritten.assign(kGeoIPFile);
      rewritten.append(text.substr(kGeoIPPrefix.size()));
      text = rewritten;
    }
    // Optional rather than an empty view, so that a bare "ext:" is still treated as a file
    // reference and fails with "syntax error".
    std::optional<std::string_view> ref;
    for (std::string_view p : kFilePrefixes) {
      if (text.starts_with(p)) {
        ref = text.substr(p.size());
        break;
      }
    }
    IPRule rule;
    common::Error err;
    if (ref) {
      common::Result<GeoIPRule> r = parseGeoIPRule(*ref, reverse);
      if (r) {
        *rule.mutable_geoip() = std::move(*r);
      } else {
        err = r.error();
      }
    } else {
      common::Result<CIDRRule> r = parseCustomIPRule(text, reverse);
      if (r) {
        *rule.mutable_custom() = std::move(*r);
      } else {
        err = r.error();
      }
    }
    if (!err.ok()) {
      // Names the entry as written, not the rewritten text. Returning here drops the rules
      // gathered so far.
      return common::Fail(common::Error::Chained(
          kOrigin, common::Concat("illegal ip rule: ", entry), err));
    }
    rules->push_back(std::move(rule));
  }
  return IPRuleList(std::move(rules));
}

}  // namespace geodata
