/*
 * Checks the path from query JSON to output text by calling respond in this process and requiring
 * the separate geodat program to give the same result for the same query. Tables of cases run
 * through one loop, with queries built by two string helpers, one for text verdicts and one for
 * diagnostic decisions. The tables go from decoding and size to destination checks, the rule walk
 * and the diagnostic rules. Two tests leave that path: one calls the JSON writer directly, the
 * other compares the host name checks with regular expressions. No case depends on an earlier one.
 */
#include "wayvane/program.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "common/destination/destination.h"
#include "wayvane/intake.h"
#include "wayvane/route.h"
#include "wayvane/testing.h"

namespace wayvane {
namespace {

using namespace std::string_literals;

// The answer for `json`, or nullopt when the run fails. `geodat explain`
// is asked every query too: its first line and status must be the answer's.
std::optional<std::string> answer(const std::string& json) {
  // Called with its defaults, so no matchers are kept and no walk is recorded.
  auto out = respond(json);
  testing::RunResult e = testing::RunProgram(
      std::string(VORN_BUILD_BIN) + "/geodat", {"explain", "-"}, json, false,
      false);
  // A failed respond stands for status 1, the status wayvane itself ends with.
  EXPECT_EQ(e.status, out ? 0 : 1) << json << "\n" << e.err;
  // The answer ends in a line feed, so this holds only if FirstLine keeps it. On failure the first
  // line must be empty.
  EXPECT_EQ(testing::FirstLine(e.out), out ? *out : "") << json << "\n" << e.err;
  // The error text is dropped here: a case can state that a query fails, not why.
  if (!out) return std::nullopt;
  return *out;
}

// A query around `rules` with the usual destination.
std::string q(const std::string& address, const std::string& rules,
              const std::string& extra = "") {
  // Nothing is escaped, so a JSON escape written in `address` or `rules` reaches the decoder as an
  // escape. `extra` follows the closed Rules array and must begin with a comma. The inbound
  // "socks" is what the inbound tag cases match against, and the default "direct" shows as
  // "Direct" when no rule decides.
  return R"({"Address":")" + address +
         R"(","Network":"tcp","Port":443,"Inbound":"socks","Default":"direct","Rules":[)" +
         rules + "]" + extra + "}";
}

struct Case {
  const char* name;
  std::string json;
  std::optional<std::string> want;  // nullopt: status 1
};

// The loop goes on after a mismatch; the name and the whole query in the message tell which row
// failed.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.json), c.want) << c.name << "\n" << c.json;
  }
}

// Distinct from an empty string, which would mean a run that succeeded and printed nothing.
const std::optional<std::string> kFail = std::nullopt;

TEST(IntakeTest, FieldsAndJSONRules) {
  runCases({
      {"lower-case keys", R"({"address":"1.2.3.4","network":"tcp","port":443,"default":"vpn"})",
       "Proxy \xC2\xB7 fallback\n"},
      {"capital keys", R"({"ADDRESS":"1.2.3.4","NETWORK":"tcp","PORT":443,"MODE":""})",
       " \xC2\xB7 fallback\n"},
      {"kelvin sign folds to k", "{\"Address\":\"1.2.3.4\",\"Networ\xE2\x84\xAA\":\"tcp\",\"Port\":443}",
       " \xC2\xB7 fallback\n"},
      {"unknown key", R"({"Address":"1.2.3.4","Network":"tcp","Port":443,"Extra":1})", kFail},
      {"unknown rule key", q("1.2.3.4", R"({"Type":"field","outbound_tag":"vpn"})"), kFail},
      {"port as string", R"({"Address":"1.2.3.4","Network":"tcp","Port":"443"})", kFail},
      {"port with fraction", R"({"Address":"1.2.3.4","Network":"tcp","Port":443.0})", kFail},
      {"port beyond 64 bits", R"({"Address":"1.2.3.4","Network":"tcp","Port":18446744073709551615})", kFail},
      {"rule port as number", q("1.2.3.4", R"({"Type":"field","Port":443})"), kFail},
      {"list of numbers", q("1.2.3.4", R"({"Type":"field","IP":[1]})"), kFail},
      {"rules not objects", q("1.2.3.4", R"("field")"), kFail},
      {"null leaves empty", R"({"Address":"1.2.3.4","Network":"tcp","Port":443,"Default":null,"Rules":null})",
       " \xC2\xB7 fallback\n"},
      {"null rule element is an empty rule", q("1.2.3.4", "null"), kFail},
      {"escaped key", R"({"\u0041ddress":"1.2.3.4","Network":"tcp","Port":443})",
       " \xC2\xB7 fallback\n"},
      {"later null empties a list", q("1.2.3.4", R"({"Type":"field","IP":["1.2.3.0/24"],"IP":null,"OutboundTag":"vpn"})"),
       "Proxy \xC2\xB7 #1 (fallback)\n"},
      {"later key wins", q("1.2.3.4", R"({"Type":"field","IP":["9.9.9.9"],"ip":["1.2.3.0/24"],"OutboundTag":"vpn"})"),
       "Proxy \xC2\xB7 #1 (IP/CIDR)\n"},
      {"two values", R"({"Address":"1.2.3.4","Network":"tcp","Port":443} {})", kFail},
      {"trailing blank lines", "{\"Address\":\"1.2.3.4\",\"Network\":\"tcp\",\"Port\":443}\n\n\n",
       " \xC2\xB7 fallback\n"},
      {"trailing garbage", R"({"Address":"1.2.3.4","Network":"tcp","Port":443}x)", kFail},
      {"not an object", R"(["1.2.3.4"])", kFail},
      {"empty input", "", kFail},
      {"invalid UTF-8", "{\"Address\":\"1.2.3.4\",\"Network\":\"tcp\",\"Port\":443,\"Default\":\"\xFF\"}", kFail},
      {"raw NUL in string", "{\"Address\":\"1.2.3.4\",\"Network\":\"tcp\",\"Port\":443,\"Default\":\"a\0\"}"s, kFail},
      {"escaped NUL in string", R"({"Address":"1.2.3.4","Network":"tcp","Port":443,"Default":"a\u0000"})",
       kFail},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), kFail},
      {"mode Diagnostic", R"({"Mode":"Diagnostic","Address":"1.2.3.4","Network":"tcp","Port":443})", kFail},
      {"answer in text mode", R"({"Answer":"1.1.1.1","Address":"1.2.3.4","Network":"tcp","Port":443})", kFail},
  });
}

// The boundary is tested from both sides with padding that JSON allows, so only the size can make
// the difference.
TEST(IntakeTest, SizeLimit) {
  const std::string body = R"({"Address":"1.2.3.4","Network":"tcp","Port":443})";
  // Exactly 8,388,607 bytes, the longest input that is accepted.
  std::string justUnder = body + std::string(kInputLimit - 1 - body.size(), ' ');
  EXPECT_EQ(answer(justUnder), " \xC2\xB7 fallback\n");
  // One byte more, 8,388,608, is refused by respond before any decoding.
  std::string atLimit = body + std::string(kInputLimit - body.size(), ' ');
  EXPECT_EQ(answer(atLimit), kFail);
}

TEST(EvaluateTest, DestinationChecks) {
  // No conditions, so it matches every destination that passes the checks: a failing row can only
  // come from the address.
  std::string any = R"({"Type":"field","OutboundTag":"vpn"})";
  runCases({
      {"one trailing dot", q("Example.COM.", any), "Proxy \xC2\xB7 #1 (fallback)\n"},
      {"two trailing dots", q("example.com..", any), kFail},
      {"surrounding white space", q(" \\u00a0example.com\\t", any), "Proxy \xC2\xB7 #1 (fallback)\n"},
      {"254 bytes", q(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(62, 'd'),
                      any),
       kFail},
      {"253 bytes", q(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(61, 'd'),
                      any),
       "Proxy \xC2\xB7 #1 (fallback)\n"},
      {"64-byte label", q(std::string(64, 'a') + ".com", any), kFail},
      {"underscore label", q("_dmarc.example.com", any), kFail},
      {"hyphen at label end", q("a-.example.com", any), kFail},
      {"empty name", q("", any), kFail},
      {"zoned IPv6 fails as a name", q("fe80::1%en0", any), kFail},
      {"leading zero is a name", q("01.2.3.4", any), "Proxy \xC2\xB7 #1 (fallback)\n"},
      {"IPv6 literal", q("2001:DB8::1", any), "Proxy \xC2\xB7 #1 (fallback)\n"},
      {"bracketed IPv6 is not a name", q("[::1]", any), kFail},
  });
}

// Rules are tried in order, the first match decides, and its number counts from 1. A numbered
// "fallback" is a rule matched without an inbound, port, domain or IP condition, even if it names
// a network; "fallback" without a number means no rule matched and the default was used. A broken
// rule matters only if the walk reaches it, and a domain list is not parsed for an IP destination.
// A name that no rule decides fails in text mode, where there is no address to fall back on.
TEST(EvaluateTest, RuleWalk) {
  runCases({
      {"port and network checked before rules",
       R"({"Address":"1.2.3.4","Network":"tcp","Port":0,"Rules":[{"Type":"bad"}]})", kFail},
      {"network other than tcp/udp",
       R"({"Address":"1.2.3.4","Network":"TCP","Port":443})", kFail},
      {"port 65536", R"({"Address":"1.2.3.4","Network":"udp","Port":65536})", kFail},
      {"bad address before bad port", R"({"Address":"a..b","Network":"x","Port":0})", kFail},
      {"rule port text", q("1.2.3.4", R"({"Type":"field","Port":"443","OutboundTag":"blocked"})"),
       "Block \xC2\xB7 #1 (inbound/port)\n"},
      {"rule port with leading zero never matches",
       q("1.2.3.4", R"({"Type":"field","Port":"0443","OutboundTag":"blocked"})"),
       "Direct \xC2\xB7 fallback\n"},
      {"rule port list never matches",
       q("1.2.3.4", R"({"Type":"field","Port":"443,8443","OutboundTag":"blocked"})"),
       "Direct \xC2\xB7 fallback\n"},
      {"network list", q("1.2.3.4", R"({"Type":"field","Network":"udp,tcp","OutboundTag":"dns-out"})"),
       "DNS \xC2\xB7 #1 (fallback)\n"},
      {"network pieces are not trimmed",
       q("1.2.3.4", R"({"Type":"field","Network":"udp, tcp","OutboundTag":"dns-out"})"),
       "Direct \xC2\xB7 fallback\n"},
      {"inbound tag", q("1.2.3.4", R"({"Type":"field","InboundTag":["x","socks"],"OutboundTag":"split-dns"})"),
       "DNS \xC2\xB7 #1 (inbound/port)\n"},
      {"inbound tag mismatch", q("1.2.3.4", R"({"Type":"field","InboundTag":["SOCKS"],"OutboundTag":"vpn"})"),
       "Direct \xC2\xB7 fallback\n"},
      {"second rule with network only",
       q("example.com", R"({"Type":"field","Network":"udp","OutboundTag":"direct"},{"Type":"field","Network":"tcp","OutboundTag":"vpn"})"),
       "Proxy \xC2\xB7 #2 (fallback)\n"},
      {"unsupported rule after the match is never reached",
       q("1.2.3.4", R"({"Type":"field","OutboundTag":"ipv6-block"},{"Type":"Field"})"),
       "Block \xC2\xB7 #1 (fallback)\n"},
      {"unsupported rule before the match",
       q("1.2.3.4", R"({"Type":"Field"},{"Type":"field","OutboundTag":"vpn"})"), kFail},
      {"tag outside the table passes through",
       q("1.2.3.4", R"({"Type":"field","OutboundTag":"my-proxy"})"), "my-proxy \xC2\xB7 #1 (fallback)\n"},
      {"action word passes through", q("1.2.3.4", R"({"Type":"field","OutboundTag":"DIRECT"})"),
       "DIRECT \xC2\xB7 #1 (fallback)\n"},
      {"empty default", R"({"Address":"1.2.3.4","Network":"tcp","Port":443})", " \xC2\xB7 fallback\n"},
      {"no rules, name destination", q("example.com", ""), kFail},
      {"IP destination skips domain list unparsed",
       q("1.2.3.4", R"({"Type":"field","Domain":["regexp:("],"OutboundTag":"vpn"})"),
       "Direct \xC2\xB7 fallback\n"},
      {"name without IP skips IP list unparsed, then no DNS",
       q("example.com", R"({"Type":"field","IP":["not an ip"],"OutboundTag":"vpn"})"), kFail},
  });
}

// The verdict is one line: an action text with a control character is
// refused; other characters pass as they are.
TEST(EvaluateTest, ControlCharactersInActionText) {
  // The tag goes in as JSON text, so \n in a raw literal is decoded to a real line feed by the
  // reader. These tags are outside the tag table and so become the action text unchanged.
  auto tagged = [](const std::string& tag) {
    return q("1.2.3.4", R"({"Type":"field","OutboundTag":")" + tag + R"("})");
  };
  // The check in respond looks at single bytes: below 0x20 or equal to 0x7F is refused. U+0080 is
  // a control character too, but its UTF-8 bytes C2 80 are both above that range, so it passes.
  runCases({
      {"line feed in a tag", tagged(R"(vpn\nX)"), kFail},
      {"carriage return in a tag", tagged(R"(vpn\r)"), kFail},
      {"unit separator", tagged(R"(\u001f)"), kFail},
      {"delete", tagged(R"(x\u007f)"), kFail},
      {"tab in the default", R"({"Address":"1.2.3.4","Network":"tcp","Port":443,"Default":"\tdirect"})",
       kFail},
      {"space and U+0080 pass", tagged(R"(my proxy\u0080)"),
       "my proxy\xC2\x80 \xC2\xB7 #1 (fallback)\n"},
      {"U+2028 passes", tagged(R"(a\u2028)"), "a\xE2\x80\xA8 \xC2\xB7 #1 (fallback)\n"},
  });
}

// The twelfth rule decides after eleven that do not: a two-digit number,
// whichever condition matched.
TEST(EvaluateTest, TwoDigitRuleNumber) {
  // Eleven copies of `miss`, each with its comma, then `hit` as rule 12. The copies carry no tag,
  // which does not matter as long as none of them matches.
  auto twelfth = [](const std::string& miss, const std::string& hit) {
    std::string rules;
    for (int i = 0; i < 11; ++i) rules += miss + ",";
    return rules + hit;
  };
  // Port "1" is not 443 and "full:other.example" is not shop.example.cn, so only the last rule can
  // decide; "keyword:shop" is found within the name.
  runCases({
      {"by port", q("1.2.3.4", twelfth(R"({"Type":"field","Port":"1"})",
                                      R"({"Type":"field","Port":"443","OutboundTag":"vpn"})")),
       "Proxy \xC2\xB7 #12 (inbound/port)\n"},
      {"by domain",
       q("shop.example.cn",
         twelfth(R"({"Type":"field","Domain":["full:other.example"]})",
                 R"({"Type":"field","Domain":["keyword:shop"],"OutboundTag":"vpn"})")),
       "Proxy \xC2\xB7 #12 (domain/geosite)\n"},
  });
}

// Like q, but in diagnostic mode and with "vpn" as default, so a decision by no rule reads "Proxy"
// with rule 0. `extra` must begin with a comma; the cases use it for the Answer.
std::string dq(const std::string& address, const std::string& rules,
               const std::string& extra = "") {
  return R"({"Mode":"diagnostic","Address":")" + address +
         R"(","Network":"tcp","Port":443,"Default":"vpn","Rules":[)" + rules +
         "]" + extra + "}";
}

TEST(DiagnoseTest, Cases) {
  const std::string any = R"({"Type":"field","OutboundTag":"blocked"})";
  runCases({
      {"decision JSON", dq("1.2.3.4", any),
       R"({"action":"Block","rule":1,"reason":"fallback","needsIP":false})" "\n"},
      {"excluded prefix", dq("198.19.1.1", any), kFail},
      {"just below the excluded prefix", dq("198.18.255.255", any),
       R"({"action":"Block","rule":1,"reason":"fallback","needsIP":false})" "\n"},
      {"just above the excluded prefix", dq("198.20.0.0", any),
       R"({"action":"Block","rule":1,"reason":"fallback","needsIP":false})" "\n"},
      {"IPv6 destination", dq("2001:db8::1", any), kFail},
      {"mapped IPv6 destination", dq("::ffff:1.2.3.4", any), kFail},
      {"IP destination with answer", dq("1.2.3.4", any, R"(,"Answer":"1.1.1.1")"), kFail},
      {"excluded answer", dq("example.com", any, R"(,"Answer":"198.19.0.1")"), kFail},
      {"IPv6 answer", dq("example.com", any, R"(,"Answer":"::1")"), kFail},
      {"blank answer", dq("example.com", any, R"(,"Answer":" ")"), kFail},
      {"good answer", dq("example.com", any, R"(,"Answer":"9.9.9.9")"),
       R"({"action":"Block","rule":1,"reason":"fallback","needsIP":false})" "\n"},
      {"numeric host", dq("10.1", any), kFail},
      {"hex numeric host", dq("0x7f.1", any), kFail},
      {"leading-zero quad is numeric", dq("01.2.3.4", any), kFail},
      {"digit-led label", dq("1a.example", any),
       R"({"action":"Block","rule":1,"reason":"fallback","needsIP":false})" "\n"},
      {"needsIP with fallback", dq("example.com", R"({"Type":"field","IP":["10.0.0.0/8"],"OutboundTag":"direct"})"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n"},
      {"whole range alone does not need an IP",
       dq("example.com", R"({"Type":"field","IP":["::/0"],"OutboundTag":"direct"})"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":false})" "\n"},
      {"whole range twice needs an IP",
       dq("example.com", R"({"Type":"field","IP":["::/0","::/0"],"OutboundTag":"direct"})"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n"},
      {"negated whole range needs an IP",
       dq("example.com", R"({"Type":"field","IP":["!::/0"],"OutboundTag":"direct"})"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n"},
      {"padded whole range needs an IP",
       dq("example.com", R"({"Type":"field","IP":[" ::/0"],"OutboundTag":"direct"})"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n"},
      {"unmapped default", dq("example.com", "", "").replace(dq("example.com", "").find("\"vpn\""), 5, "\"my-out\""),
       kFail},
      {"empty default", dq("1.2.3.4", "").replace(dq("1.2.3.4", "").find("\"vpn\""), 5, "\"\""), kFail},
      {"action word of another case", dq("1.2.3.4", R"({"Type":"field","OutboundTag":"DIRECT"})"), kFail},
      {"action word itself", dq("1.2.3.4", R"({"Type":"field","OutboundTag":"Direct"})"),
       R"({"action":"Direct","rule":1,"reason":"fallback","needsIP":false})" "\n"},
  });
}

// diagnose scans the Domain and IP lists of all rules before it matches anything, so an entry
// naming an outside file fails the query even in a rule the walk would never reach.
TEST(DiagnoseTest, ExternalAssets) {
  // Matches every destination and would decide as rule 1. It ends in a comma so that the rule
  // under test can follow.
  const std::string first = R"({"Type":"field","OutboundTag":"blocked"},)";
  // The check drops leading "!" marks and ignores letter case: "!!Ext:a.dat:b" comes down to a
  // head starting with "ext", and it has a colon.
  for (const char* entry : {"ext:mysites.dat:ads", "EXT-SITE:x.dat:y", "ext-domain:a:b",
                            "!!Ext:a.dat:b"}) {
    std::string rule = std::string(R"({"Type":"field","Domain":[")") + entry + R"("]})";
    EXPECT_EQ(answer(dq("1.2.3.4", first + rule)), kFail) << entry;
  }
  // The IP list is scanned by the same test as the domain list.
  EXPECT_EQ(answer(dq("1.2.3.4", first + R"({"Type":"field","IP":["!ext-ip:ips.dat:cn"]})")), kFail);
  // Near misses: "extra" has no colon, "keyword:ext" starts with "key", and the first three
  // characters of "ex:t" are "ex:".
  for (const char* entry : {"extra", "keyword:ext", "geosite:cn", "ex:t"}) {
    std::string rule = std::string(R"({"Type":"field","Domain":[")") + entry + R"("]})";
    // Rule 1 decides, so the entry only has to get past the scan; its own condition is never
    // evaluated.
    EXPECT_EQ(answer(dq("1.2.3.4", first + rule)),
              R"({"action":"Block","rule":1,"reason":"fallback","needsIP":false})" "\n")
        << entry;
  }
}

TEST(EvaluateTest, DomainAndIPConditions) {
  // The tag gives the same action as the default, so only the reason tells a match from a
  // fallback.
  const std::string ipRule = R"({"Type":"field","IP":["10.0.0.0/8"],"OutboundTag":"direct"})";
  const std::string domainRule =
      R"({"Type":"field","Domain":["domain:example.com"],"OutboundTag":"vpn"})";
  runCases({
      {"IP rule passed over, domain rule decides", q("www.example.com", ipRule + "," + domainRule),
       "Proxy \xC2\xB7 #2 (domain/geosite)\n"},
      {"IP rule alone without DNS", q("www.example.com", ipRule), kFail},
      {"domain rule that does not match", q("example.org", domainRule), kFail},
      {"bad domain list fails the query", q("example.org", R"({"Type":"field","Domain":["regexp:("]})"), kFail},
      {"mapped IPv6 destination matches IPv4 networks", q("::ffff:10.0.0.1", ipRule),
       "Direct \xC2\xB7 #1 (IP/CIDR)\n"},
      {"IPv6 destination outside the IPv4 networks", q("2001:db8::1", ipRule), "Direct \xC2\xB7 fallback\n"},
      {"bad IP list with a known IP fails", q("10.0.0.1", R"({"Type":"field","IP":["10.0.0.0/33"]})"), kFail},
      {"negated network", q("10.0.0.1", R"({"Type":"field","IP":["!10.0.0.0/8"],"OutboundTag":"blocked"})"),
       "Direct \xC2\xB7 fallback\n"},
  });
}

// The same conditions with an address supplied or missing. needsIP stays true even when a later
// domain rule decides, because the earlier IP rule could not be tested. Without an address "not an
// ip" is never parsed and so causes no error.
TEST(DiagnoseTest, DomainAndIPConditions) {
  const std::string both =
      R"({"Type":"field","Domain":["example.com"],"IP":["10.0.0.0/8"],"OutboundTag":"blocked"})";
  runCases({
      {"IP rule needs an IP, domain rule decides",
       dq("www.example.com", R"({"Type":"field","IP":["10.0.0.0/8"],"OutboundTag":"direct"},)"
                             R"({"Type":"field","Domain":["example"],"OutboundTag":"vpn"})"),
       R"({"action":"Proxy","rule":2,"reason":"domain/geosite","needsIP":true})" "\n"},
      {"domain and IP hold", dq("www.example.com", both, R"(,"Answer":"10.1.1.1")"),
       R"({"action":"Block","rule":1,"reason":"IP/CIDR","needsIP":false})" "\n"},
      {"domain holds, IP does not", dq("www.example.com", both, R"(,"Answer":"11.1.1.1")"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":false})" "\n"},
      {"bad IP list without an IP is skipped",
       dq("www.example.com", R"({"Type":"field","IP":["not an ip"],"OutboundTag":"direct"})"),
       R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n"},
  });
}

TEST(DecisionTest, JSONEscaping) {
  Decision d{"a\"<b>&\xFF\xE2\x80\xA8", -3, "r\n", true};
  EXPECT_EQ(marshalDecision(d),
            "{\"action\":\"a\\\"\\u003cb\\u003e\\u0026\\ufffd\\u2028\",\"rule\":-3,"
            "\"reason\":\"r\\n\",\"needsIP\":true}\n");
}

// The hand-written checks against the expressions they replace, over every
// string of up to four symbols from a set chosen to hit each branch, and
// over labels around the length limit.
TEST(NameChecks, AgreeWithTheExpressions) {
  // One character alone, or a first and a last with up to 61 between them, which makes 63 the
  // longest label; a hyphen may stand only inside.
  const RE2 label("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  const RE2 numeric(
      R"(^(?:0x[a-f0-9]+|[0-9]+)(?:\.(?:0x[a-f0-9]+|[0-9]+))*$)");
  // A pattern that did not compile would match nothing, and the comparisons below would then say
  // nothing about the checks.
  ASSERT_TRUE(label.ok() && numeric.ok());
  // "0x" counts as one symbol so that four are enough for a hex part followed by another part,
  // such as "0xa.0". The NUL needs the count constructor, since a plain literal would give an
  // empty string.
  const std::vector<std::string> symbols = {
      "a", "z", "0", "9", "-", ".", "x", "f", "g", "A", "_", "\xc3\xa9", "\n",
      std::string(1, '\0'), "0x"};
  std::vector<std::string> texts = {""};
  // Each pass extends only the strings the pass before it added, from `start` to `end`: index 0
  // first, then 1 to 15, then 16 to 240. With 15 symbols, four passes give 54,241 strings, the
  // empty one included.
  for (size_t start = 0, len = 0; len < 4; ++len) {
    // Fixed before the loop, because `texts` grows inside it and would otherwise never be
    // finished.
    const size_t end = texts.size();
    for (size_t i = start; i < end; ++i) {
      for (const std::string& sym : symbols) texts.push_back(texts[i] + sym);
    }
    start = end;
  }
  // Four symbols cannot come near 63, so the limit gets its own strings, two on either side of it.
  for (size_t n : {61, 62, 63, 64, 65}) {
    // The edge character is tried at the end and at the start, so a hyphen there must be refused
    // even at a permitted length. With the filler "1", the edge "0" gives all digits, which stays
    // a numeric host at 64 and 65 characters where it is no longer a label.
    for (const char* edge : {"a", "-", "0"}) {
      texts.push_back(std::string(n - 1, 'b') + edge);
      texts.push_back(edge + std::string(n - 1, '1'));
    }
  }
  // Both checks see every string, including those meant for the other one.
  for (const std::string& t : texts) {
    EXPECT_EQ(common::destination::ValidLabel(t), RE2::FullMatch(t, label)) << '"' << t << '"';
    EXPECT_EQ(common::destination::NumericHost(t), RE2::FullMatch(t, numeric)) << '"' << t << '"';
  }
}

}  // namespace
}  // namespace wayvane
