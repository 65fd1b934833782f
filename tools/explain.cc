/*
 * Explains one wayvane query by running it through wayvane's own evaluator and then putting its
 * record of the walk into words. Explain reads the query's bytes, has respond fill a WalkTrace,
 * and decodes the same bytes again so that each step can be shown beside the text of its rule. For
 * lists that matched, domainDecision and ipDecision repeat the match entry by entry against the
 * rule data to name the entry. After a failure, the last step says which stage broke, and the
 * entry is taken from the error or found by rebuilding the list one entry at a time.
 */
#include "tools/explain.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/destination/destination.h"
#include "common/geodata/domain_registry.h"
#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/quiet_protobuf.h"
#include "common/geodata/rule_data_scope.h"
#include "common/geodata/rule_parser.h"
#include "common/geodata/site_selector.h"
#include "common/log/log.h"
#include "common/net/ip.h"
#include "common/platform/asset.h"
#include "common/text/text.h"
#include "tools/punycode.h"
#include "tools/records.h"
#include "tools/rule_file.h"
#include "tools/site_index.h"
#include "wayvane/intake.h"
#include "wayvane/program.h"
#include "wayvane/walk_trace.h"

namespace ruletool {
namespace {

using common::Error;
using common::Result;
using wayvane::RuleOutcome;
using wayvane::RuleStep;
using wayvane::WalkTrace;

// wayvane drops the engine's log; so does its explanation.
class quietLog final : public common::log::Handler {
 public:
  // A message that arrives in spite of Keeps is discarded too, so standard error holds just what
  // this command prints itself.
  void Handle(const common::log::Message&) override {}
  bool Keeps(common::log::Severity) const override { return false; }
};

std::string quoted(std::string_view s) { return "\"" + Escaped(s) + "\""; }

// Goes straight to standard error and not through Output, so a hint appears in the order of the
// calls, between the rule lines and the final reason that Explain prints there.
void hint(const std::string& text) {
  std::fprintf(stderr, "geodat: hint: %s\n", text.c_str());
}

// The query's bytes, read as wayvane reads them: at most kInputLimit.
Result<std::string> readQuery(const std::string& path) {
  if (path == "-") {
    return ReadStandardInput(wayvane::kInputLimit, "wayvane");
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return common::Fail(Error::Plain("cannot open " + path + ": " +
                                     std::strerror(errno)));
  }
  std::string bytes;
  char buf[1 << 16];
  size_t got;
  // fread gives 0 both at the end of the file and on an error; ferror below tells the two apart.
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, got);
    if (bytes.size() >= wayvane::kInputLimit) break;
  }
  // Has to be asked before fclose, after which the stream may not be used.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return common::Fail(Error::Plain("cannot read " + path));
  return bytes;
}

// The 16-byte known IP as an address, IPv4-mapped ones as IPv4.
common::net::Addr addressOf(const std::string& ip16) {
  std::array<uint8_t, 16> b{};
  // Copies 16 bytes whatever the string's length, so callers must pass a known IP that is really
  // set.
  std::memcpy(b.data(), ip16.data(), 16);
  const common::net::Addr a = common::net::Addr::From16(b);
  return a.Is4In6() ? a.Unmap() : a;
}

// Whether network `ip`/`prefix` (4 or 16 bytes) holds `a`, as the engine's
// prefix sets hold it: IPv4 networks hold IPv4 addresses only.
bool holds(std::string_view ip, uint32_t prefix, const common::net::Addr& a) {
  // Settles the family first: a 4-byte network goes with IPv4, a 16-byte one with IPv6. The prefix
  // bound, 32 or 128, also keeps ip[bit / 8] below inside the network's bytes.
  if (ip.size() != (a.Is4() ? 4u : 16u) || prefix > ip.size() * 8) {
    return false;
  }
  std::array<uint8_t, 16> addr{};
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(addr.data(), b.data(), 4);
  } else {
    const auto b = a.As16();
    std::memcpy(addr.data(), b.data(), 16);
  }
  for (uint32_t bit = 0; bit < prefix; ++bit) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((static_cast<uint8_t>(ip[bit / 8]) & m) != (addr[bit / 8] & m)) {
      return false;
    }
  }
  return true;
}

// A rule-data file the engine reads, by the name a rule gives it.
Result<RuleFile> assetFile(const std::string& file) {
  // Locating and opening can each fail, and the error is handed on; sitePattern and ipDecision
  // both take it as an entry that yields nothing.
  Result<common::platform::AssetLocation> where =
      common::platform::LocateAsset(file);
  if (!where) return common::Fail(where.error());
  return RuleFile::Open(where->path);
}

// The first record of site entry `code` in `file`, selected by `attrs`,
// that matches `name`, in the source format.
std::optional<std::string> sitePattern(const geodata::GeoSiteRule& ref,
                                       const std::string& name) {
  // An empty result covers a file, code or body that cannot be read as well as a name that matches
  // nothing. domainDecision treats them alike and goes on to the next entry.
  Result<RuleFile> file = assetFile(ref.file());
  if (!file) return std::nullopt;
  Result<std::string> body = file->Body(ref.code());
  if (!body) return std::nullopt;
  geodata::GeoSite site;
  geodata::QuietProtobuf quiet;
  if (!site.ParseFromString(*body)) return std::nullopt;
  const std::vector<SiteRecord> records = SiteRecords(site);
  const std::vector<std::string> want = geodata::SplitAttrs(ref.attrs());
  SiteIndex index;
  // Records are indexed under their position in `records`, counting the ones the attributes leave
  // out. If record 0 is not selected, records 1 and 2 keep those numbers, and a hit leads straight
  // back to its text.
  for (uint32_t i = 0; i < records.size(); ++i) {
    if (Selected(records[i], want)) {
      index.Add(i, records[i].type, records[i].value);
    }
  }
  if (!index.Build().ok()) return std::nullopt;
  std::vector<uint32_t> hits;
  if (!index.Matching(name, hits)) return std::nullopt;
  // Matching returned true, so there is a hit to take. The front one is the earliest record as
  // long as the hits ascend, an order domainDecision's binary search needs as well.
  return records[hits.front()].text;
}

// Which entry of a domain list matched the name, and by which pattern: the
// custom entries compiled together (entry k as record k), a site reference
// looked up once however often the list names it.
std::string domainDecision(const std::vector<std::string>& texts,
                           const geodata::DomainRuleList& rules,
                           const std::string& name) {
  // Without the parsed list there is nothing to match again, so the answer stays general.
  if (!rules) return "a pattern of the domain list matched " + Escaped(name);
  SiteIndex customs;
  // rules[k] is taken to be the parsed form of texts[k]; the two lists must keep the same order
  // for the right text to be named.
  for (uint32_t k = 0; k < rules->size(); ++k) {
    const geodata::DomainRule& r = (*rules)[k];
    if (r.has_custom()) customs.Add(k, r.custom().type(), r.custom().value());
  }
  std::vector<uint32_t> hits;
  // If the patterns do not compile, hits stays empty and the custom entries are passed over below,
  // while site references are still tried.
  if (customs.Build().ok()) customs.Matching(name, hits);
  std::map<std::string, std::optional<std::string>> looked;
  // Walks the list in its own order, so the first entry that matches is named even when later ones
  // match too. For shop.example.cn and "full:x.cn", "geosite:cn", the first is passed over and the
  // second is named.
  for (uint32_t k = 0; k < rules->size(); ++k) {
    const geodata::DomainRule& r = (*rules)[k];
    const std::string text = k < texts.size() ? quoted(texts[k]) : "?";
    if (r.has_geosite()) {
      const geodata::GeoSiteRule& ref = r.geosite();
      // The zero bytes keep the parts apart: without them file "a" with code "bc" and file "ab"
      // with code "c" would share a key.
      const std::string key = ref.file() + '\0' + ref.code() + '\0' + ref.attrs();
      auto it = looked.find(key);
      if (it == looked.end()) it = looked.emplace(key, sitePattern(ref, name)).first;
      // An empty optional is remembered as well, so a reference that gave nothing is not read
      // again when the list repeats it.
      if (!it->second) continue;
      std::string out = text + " \xE2\x86\x92 " + *it->second + " of entry " +
                        Escaped(ref.code()) + " in " + Escaped(ref.file());
      if (!ref.attrs().empty()) out += " (selected by @" + Escaped(ref.attrs()) + ")";
      return out;
    }
    // Needs hits in ascending order. k is the number the pattern was added under, so no
    // translation is needed.
    if (!std::binary_search(hits.begin(), hits.end(), k)) continue;
    return text + " \xE2\x86\x92 " + KindName(r.custom().type()) + ":" +
           Escaped(r.custom().value());
  }
  // Reached when no entry could be shown to match, for example because its rule-data file can no
  // longer be read. The caller already knows that the list matched.
  return "a pattern of the domain list matched " + Escaped(name);
}

// Which entry of an IP list holds the known IP.
std::string ipDecision(const std::vector<std::string>& texts,
                       const geodata::IPRuleList& rules,
                       const std::string& ip16) {
  const common::net::Addr a = addressOf(ip16);
  const std::string shown = a.String();
  // Negated entries are put aside, since a plain entry that holds the address is the more direct
  // reason. They are named after the loop, when no plain entry was found.
  std::vector<std::string> negated;
  // A null list skips the loop and ends in the general sentence at the bottom.
  for (size_t k = 0; rules && k < rules->size(); ++k) {
    const geodata::IPRule& r = (*rules)[k];
    const std::string text = k < texts.size() ? quoted(texts[k]) : "?";
    if (r.has_custom()) {
      const geodata::CIDR& c = r.custom().cidr();
      if (r.custom().reverse_match()) {
        negated.push_back(text);
        continue;
      }
      if (holds(c.ip(), c.prefix(), a)) {
        return text + " \xE2\x86\x92 " + CIDRText(c) + " holds " + shown;
      }
      continue;
    }
    const geodata::GeoIPRule& ref = r.geoip();
    if (ref.reverse_match()) {
      negated.push_back(text);
      continue;
    }
    Result<RuleFile> file = assetFile(ref.file());
    if (!file) continue;
    Result<std::string> body = file->Body(ref.code());
    if (!body) continue;
    std::optional<Network> found;
    geodata::DecodeIPBody(*body, [&](std::string_view ip, uint32_t prefix) {
      // The callback has no way to end the decoding, so `found` keeps the first network that holds
      // the address and the later ones are ignored.
      if (!found && holds(ip, prefix, a)) found = NetworkOf(ip, prefix);
    });
    if (found) {
      return text + " \xE2\x86\x92 " + CIDRText(*found) + " of entry " +
             Escaped(ref.code()) + " in " + Escaped(ref.file()) + " holds " +
             shown;
    }
  }
  if (!negated.empty()) {
    std::string list;
    for (const std::string& n : negated) list += (list.empty() ? "" : ", ") + n;
    return "the negated entries " + list + " do not hold " + shown;
  }
  return "the IP list holds " + shown;
}

// Writes the list the way it stands in the query, as ["http","socks"]; an empty list gives [].
std::string joined(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + quoted(v[i]);
  return s + "]";
}

// The line of one rule the walk passed over or that decided.
std::string stepLine(const RuleStep& s, const wayvane::query& q,
                     const WalkTrace& t) {
  // The trace holds rule indexes and the query holds the texts, so both must come from the same
  // bytes. An index past the rules gives null, and the cases below then leave the rule's text out.
  const wayvane::rule* r =
      s.rule < q.Rules.size() ? &q.Rules[s.rule] : nullptr;
  // Indexes count from 0, the printed numbers from 1, as in wayvane's verdict line.
  std::string line = "#" + std::to_string(s.rule + 1) + " ";
  switch (s.outcome) {
    case RuleOutcome::kInbound:
      return line + "skipped: inbound tag " + quoted(q.Inbound) +
             " is not in the rule's InboundTag " + (r ? joined(r->InboundTag) : "");
    case RuleOutcome::kPort:
      return line + "skipped: port " + std::to_string(q.Port) +
             " is not the rule's Port " + (r ? quoted(r->Port) : "");
    case RuleOutcome::kNetwork:
      return line + "skipped: network " + quoted(q.Network) +
             " is not in the rule's Network " + (r ? quoted(r->Network) : "");
    case RuleOutcome::kDomainOnIP:
      return line + "skipped: the destination is an IP literal, which no "
                    "domain condition is asked about";
    case RuleOutcome::kNoDomain:
      return line + "skipped: no domain pattern matched " + Escaped(t.name);
    case RuleOutcome::kNeedsIP:
      return line + "skipped: an IP is needed and none is known" +
             (s.setNeedsIP ? " (needsIP)"
                           : " (the list is \"::/0\" alone: needsIP stays unset)");
    case RuleOutcome::kNoIP:
      // When the domain condition held and the IP condition did not, the match is told first,
      // joined by ", but ", so that the reader does not look for the mistake among the domain
      // patterns.
      return line + "skipped: " +
             (s.domainMatched ? domainDecision(r ? r->Domain : std::vector<std::string>{},
                                               s.domains, t.name) +
                                    ", but "
                              : std::string()) +
             "no IP pattern holds " + addressOf(t.knownIP).String();
    // A rule with both Domain and IP gets both reasons, joined by "; ". Each is asked for when the
    // rule lists that condition, which also ensures that knownIP is read just for rules with an IP
    // list.
    case RuleOutcome::kDecided: {
      std::vector<std::string> why;
      if (r != nullptr && !r->Domain.empty()) {
        why.push_back(domainDecision(r->Domain, s.domains, t.name));
      }
      if (r != nullptr && !r->IP.empty()) {
        why.push_back(ipDecision(r->IP, s.ips, t.knownIP));
      }
      // The plain conditions are named when the rule has neither list. One with Port "53" and
      // Network "udp" gives "its conditions held: port, network".
      if (why.empty()) {
        std::vector<std::string> held;
        if (r != nullptr && !r->InboundTag.empty()) held.push_back("inbound tag");
        if (r != nullptr && !r->Port.empty()) held.push_back("port");
        if (r != nullptr && !r->Network.empty()) held.push_back("network");
        std::string list;
        for (const std::string& h : held) list += (list.empty() ? "" : ", ") + h;
        why.push_back(held.empty() ? "the rule has no conditions"
                                   : "its conditions held: " + list);
      }
      std::string out = line + "decided: ";
      for (size_t k = 0; k < why.size(); ++k) out += (k ? "; " : "") + why[k];
      return out + " \xE2\x86\x92 outbound " + (r ? quoted(r->OutboundTag) : "");
    }
    // Explain stops its lines before a failed step and words the failure itself, so this short
    // form does not reach its output.
    case RuleOutcome::kFailed:
      return line + "failed";
  }
  return line;
}

// The entry a parse failed at: the parsers name it after their prefix.
std::optional<std::string> parsedEntry(const Error& e, std::string_view prefix) {
  if (!e.message().starts_with(prefix)) return std::nullopt;
  return e.message().substr(prefix.size());
}

// The entry of a list whose build fails, as the walk built the whole list:
// each entry that can fail to build (a regular expression, a reference to
// a rule-data entry) built alone, each distinct text once.
std::optional<std::string> failingBuild(const std::vector<std::string>& texts,
                                        bool domain) {
  // The views point into `texts`, which outlives the set. A repeated text is skipped, as it would
  // build the same way again.
  std::set<std::string_view> tried;
  for (const std::string& text : texts) {
    if (!tried.insert(text).second) continue;
    // A list of one makes the result speak for that entry alone, which the error of the whole list
    // does not.
    const std::vector<std::string> one{text};
    if (domain) {
      auto rules = geodata::ParseDomainRules(one, geodata::kSubstr);
      if (!rules) return text;
      const geodata::DomainRule& r = (*rules)->front();
      if (r.has_custom() && r.custom().type() != geodata::kRegex) continue;
      if (!geodata::ProcessDomainRegistry().BuildDomainMatcher(*rules)) return text;
    } else {
      auto rules = geodata::ParseIPRules(one);
      if (!rules) return text;
      if ((*rules)->front().has_custom()) continue;
      if (!geodata::ProcessIPRegistry().BuildIPMatcher(*rules)) return text;
    }
  }
  // Each entry builds by itself, so none is blamed; Explain then gives the rule's number and the
  // error.
  return std::nullopt;
}

// Why the destination is refused, in words.
std::string addressWhy(const wayvane::query& q, bool diagnostic) {
  using common::destination::Destination;
  const Destination d = Destination::FromAddress(q.Address);
  const std::string& n = d.name();
  // An IP has no labels to check. As the caller comes here after a refusal, an IP without an
  // Answer leaves the diagnostic range rule as the reason.
  if (d.ip()) {
    if (!q.Answer.empty()) return "an IP destination comes without an Answer";
    return "diagnostic mode accepts only IPv4 destinations outside "
           "198.19.0.0/16, not " + Escaped(n);
  }
  // Has to come before the label check: in "10.1" both labels are well formed, so the loop below
  // would find nothing to complain about.
  if (d.wellFormed() && diagnostic && d.numericHost()) {
    return Escaped(n) + " looks like a numeric address, which diagnostic "
                        "mode refuses as a name";
  }
  if (n.empty()) return "the destination is empty";
  if (n.size() > common::destination::kMaxNameLength) {
    return "the name is " + std::to_string(n.size()) +
           " bytes long, more than " +
           std::to_string(common::destination::kMaxNameLength);
  }
  // Takes one label at a time and reports the first bad one. "a..b" gives "a", which passes, then
  // an empty label, which is named as such.
  std::string_view rest = n;
  while (true) {
    const size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!common::destination::ValidLabel(label)) {
      if (label.empty()) return "the name " + quoted(n) + " has an empty label";
      return "label " + quoted(label) + " of " + quoted(n) +
             " is not 1 to 63 of a-z, 0-9 and \"-\" (not first or last)";
    }
    if (dot == std::string_view::npos) break;
    // Drops the label with its dot. A name that ended in a dot would leave an empty rest here, and
    // so an empty last label.
    rest.remove_prefix(dot + 1);
  }
  return "the destination is not acceptable";
}

// Hints about entries a rule author likely wrote wrong.
void entryHints(const wayvane::query& q) {
  // Each prefix ends in its colon, so "ext:" does not also match "ext-domain:" and an entry fits
  // at most one of them.
  static constexpr std::string_view kPrefixes[] = {
      "domain:",   "full:", "regexp:",      "keyword:",  "dotless:",
      "geosite:", "ext:",  "ext-domain:", "ext-site:"};
  for (size_t i = 0; i < q.Rules.size(); ++i) {
    for (const std::string& e : q.Rules[i].Domain) {
      // Sixteen bytes are enough to hold the longest prefix, "ext-domain:" with 11, so long
      // entries are not lowered whole.
      const std::string lower = common::text::ToLower(e.substr(0, 16));
      for (std::string_view p : kPrefixes) {
        // True when letter case alone keeps the prefix from being seen. "Domain:example.cn" is
        // offered as "domain:example.cn": the prefix is replaced and the rest stays as written.
        if (lower.starts_with(p) && !e.starts_with(p)) {
          hint("rule #" + std::to_string(i + 1) + ": " + quoted(e) +
               " is read as a keyword, since prefixes are lower case only; "
               "write " + quoted(std::string(p) + e.substr(p.size())));
          break;
        }
      }
      // Only patterns are held against names, and only a domain or a full
      // name has an ASCII form to offer: a keyword's or an expression's
      // Punycode would be another pattern altogether.
      std::string_view value = e;
      // Stays empty unless the entry is a domain or full name, and is put back in front of the
      // ASCII form.
      std::string_view named;
      // An entry without a known prefix is a keyword, hence a pattern. That includes "Geosite:" in
      // the wrong case, which the loop below does not recognise.
      bool pattern = true;
      for (std::string_view p : kPrefixes) {
        if (!value.starts_with(p)) continue;
        value.remove_prefix(p.size());
        if (p == "domain:" || p == "full:") named = p;
        pattern = p != "geosite:" && !p.starts_with("ext");
        break;
      }
      bool ascii = true;
      // The loop variable is unsigned because plain char may be signed, and then each byte from
      // 0x80 up would be negative and pass as ASCII.
      for (unsigned char c : value) ascii = ascii && c < 0x80;
      if (pattern && !ascii) {
        std::optional<std::string> a;
        if (!named.empty()) a = ASCIIName(value);
        hint("rule #" + std::to_string(i + 1) + ": " + quoted(e) +
             " is not ASCII, and destinations are" +
             (a ? "; its ASCII form is " + std::string(named) + *a
                : std::string()));
      }
    }
  }
  // The test is made on the name as the engine sees it, but the hint quotes the address as the
  // author wrote it. Capitals alone, as in BAIDU.COM, bring no hint.
  const std::string name = common::destination::DestinationName(q.Address);
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (!ascii) {
    std::optional<std::string> a = ASCIIName(name);
    hint("the destination " + quoted(q.Address) +
         " is not lower-case ASCII" +
         (a ? "; its ASCII (punycode) form is " + *a : std::string()));
  }
}

// A code the rule named that its file holds only in another case.
void codeHint(const std::string& entryText) {
  std::string text = entryText;
  while (!text.empty() && text.front() == '!') text.erase(0, 1);
  std::string file, rest;
  for (auto [prefix, f] : {std::pair{"geosite:", "geosite.dat"},
                           std::pair{"geoip:", "geoip.dat"}}) {
    if (text.starts_with(prefix)) {
      file = f;
      rest = text.substr(std::string_view(prefix).size());
    }
  }
  if (file.empty()) {
    for (std::string_view p : {"ext:", "ext-domain:", "ext-site:", "ext-ip:"}) {
      if (text.starts_with(p)) {
        std::string_view r = std::string_view(text).substr(p.size());
        const size_t colon = r.find(':');
        // An external entry without a second colon names no code to look up. "ext:low.dat:lower"
        // gives file "low.dat" and rest "lower".
        if (colon == std::string_view::npos) return;
        file = std::string(r.substr(0, colon));
        rest = std::string(r.substr(colon + 1));
        break;
      }
    }
  }
  // Still empty for a plain pattern or network, which refers to no file.
  if (file.empty()) return;
  // The attributes are cut off before the lookup: "cn@ads" becomes "CN". Without an "@" the whole
  // rest is taken.
  const std::string code =
      common::text::ToUpper(std::string_view(rest).substr(0, rest.find('@')));
  Result<common::platform::AssetLocation> where =
      common::platform::LocateAsset(file);
  if (!where) return;
  Result<std::vector<geodata::EntryInfo>> entries =
      geodata::ListEntries(where->path);
  if (!entries) return;
  // A full pass for the exact code comes first. In one pass, an entry "cn" stored ahead of "CN"
  // would bring a hint although the code exists and the failure has another cause.
  for (const geodata::EntryInfo& e : *entries) {
    if (e.findable && e.code == code) return;
  }
  for (const geodata::EntryInfo& e : *entries) {
    if (e.findable && common::text::ToUpper(e.code) == code) {
      hint(file + " holds " + quoted(e.code) + " but not " + quoted(code) +
           ": rules look codes up in upper case, so the entry must be "
           "built as [" + Escaped(code) + "]");
      return;
    }
  }
}

}  // namespace

int Explain(const std::string& path, Output& out) {
  common::log::SetHandler(std::make_shared<quietLog>());
  Result<std::string> input = readQuery(path);
  if (!input) {
    std::fprintf(stderr, "geodat: %s\n", input.error().Text().c_str());
    return 1;
  }

  WalkTrace trace;
  bool diagnostic = false;
  // Whatever escapes the evaluator, a failed allocation included, is a
  // failure of the query with status 1, as it is in wayvane.
  std::new_handler tool = std::set_new_handler(nullptr);
  // With no new-handler installed a failed allocation throws std::bad_alloc, which the catch below
  // can turn into status 1. The tool's own handler is put back on both ways out. The value set
  // here is replaced by respond's or left unread.
  Result<std::string> answer = common::Fail(Error::Plain("out of memory"));
  try {
    answer = wayvane::respond(*input, nullptr, &trace, &diagnostic);
  } catch (...) {
    std::set_new_handler(tool);
    std::fprintf(stderr, "geodat: the evaluation failed (out of memory)\n");
    return 1;
  }
  std::set_new_handler(tool);

  // The rules' text, for naming them; a query wayvane answered decodes.
  Result<wayvane::query> q = wayvane::decodeQuery(*input);
  // With a verdict, standard output holds wayvane's bytes and the lines
  // after them; without one it stays as empty as wayvane's, and the lines
  // go to standard error before the reason.
  std::string lines;
  if (answer) lines += *answer;
  if (q) {
    for (const RuleStep& s : trace.steps) {
      // The failed step gets its full reason further down, so its line is left out here.
      if (s.outcome == RuleOutcome::kFailed) break;
      AppendEscaped(lines, stepLine(s, *q, trace));
      lines += '\n';
    }
    // A walk with no steps, as for a query without rules, also ends in the fallback, so the empty
    // trace is tested before back() is called.
    if (answer && (trace.steps.empty() ||
                   trace.steps.back().outcome != RuleOutcome::kDecided)) {
      lines += "fallback: no rule decided; Default " + quoted(q->Default) + "\n";
    }
  }
  if (answer) {
    out.text() += lines;
    // Written out before the hints, so that the verdict is not held back behind them.
    out.Flush();
  } else {
    std::fputs(lines.c_str(), stderr);
  }
  if (q) entryHints(*q);

  if (!answer) {
    const Error& e = answer.error();
    // The branches below compare this text exactly with the evaluator's refusals. One whose
    // wording changes there falls through to the last branch and is shown as Describe gives it.
    const std::string& m = e.message();
    std::string why;
    // Comes first because the branches that follow read the decoded query through q.
    if (!q) {
      why = "the query does not parse: " + Describe(e);
    } else if (!trace.steps.empty() &&
               trace.steps.back().outcome == RuleOutcome::kFailed) {
      const RuleStep& s = trace.steps.back();
      const wayvane::rule& r = q->Rules[s.rule];
      why = "rule #" + std::to_string(s.rule + 1) + ": ";
      std::optional<std::string> entry;
      // A parse error carries its entry in the message, while a build error concerns the whole
      // list, so there the entry has to be searched for.
      switch (s.failed) {
        case wayvane::FailedStep::kType:
          why += "Type " + quoted(r.Type) + " is not \"field\"";
          break;
        case wayvane::FailedStep::kParseDomain:
          entry = parsedEntry(e, "illegal domain rule: ");
          break;
        case wayvane::FailedStep::kBuildDomain:
          entry = failingBuild(r.Domain, true);
          break;
        case wayvane::FailedStep::kParseIP:
          entry = parsedEntry(e, "illegal ip rule: ");
          break;
        case wayvane::FailedStep::kBuildIP:
          entry = failingBuild(r.IP, false);
          break;
        case wayvane::FailedStep::kNone:
          break;
      }
      if (entry) {
        why += "entry " + quoted(*entry) + ": ";
        // Prints at once, so a case hint stands before the reason line it belongs to.
        codeHint(*entry);
      }
      // The Type sentence is complete in itself; for the other stages the whole error follows the
      // entry.
      if (s.failed != wayvane::FailedStep::kType) why += Describe(e);
    } else if (m == "external asset") {
      why = "rule #" + std::to_string(trace.refusedRule + 1) + ": entry " +
            quoted(trace.refusedEntry) +
            " names a rule-data file, which diagnostic mode refuses";
    } else if (m == "address") {
      why = "address: " + addressWhy(*q, diagnostic);
    } else if (m == "answer") {
      why = diagnostic ? "answer: " + quoted(q->Answer) +
                             " is not an IPv4 address outside 198.19.0.0/16"
                       : "answer: an Answer is given in text mode";
    } else if (m == "port/network") {
      why = "port/network: port " + std::to_string(q->Port) + ", network " +
            quoted(q->Network) +
            ": the port must be 1 to 65535 and the network \"tcp\" or \"udp\"";
    } else if (m == "mode") {
      why = "mode: " + quoted(q->Mode) + " is neither \"\" nor \"diagnostic\"";
    } else if (m == "no domain decision without DNS") {
      why = "no domain decision without DNS: no rule decided and no IP is "
            "known for " + Escaped(trace.name);
    } else if (m == "unsupported action") {
      why = "unsupported action: diagnostic mode answers only Proxy, Direct, "
            "Block and DNS";
    } else {
      why = Describe(e);
    }
    std::fprintf(stderr, "geodat: %s\n", why.c_str());
    return 1;
  }
  // Asked after a verdict alone, since without one nothing was written to standard output. The
  // verdict does not save the status: a failed write gives 1.
  if (!out.error().ok()) {
    std::fprintf(stderr, "geodat: %s\n", out.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ruletool
