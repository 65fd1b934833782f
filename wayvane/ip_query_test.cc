// IP conditions end to end: query JSON through the built wayvane program,
// with an IP list made at test time.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/geodata/geodat.h"
#include "common/geodata/site_fixture.h"
#include "common/net/ip.h"
#include "wayvane/testing.h"

namespace wayvane {
namespace {

using geodata::CIDR;
using geodata::GeoIP;
using geodata::GeoIPList;

// What a case is judged by: exit status and standard output together, so a failing case must also
// have printed nothing there. The initial -1 is no status a finished run reports, so an unset
// Outcome cannot equal an expected one.
struct Outcome {
  int status = -1;
  std::string out;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome;
// a mismatch then prints status and text in readable form.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{" << o.status << ", \"" << o.out << "\"}";
}

Outcome run(const std::string& input) {
  testing::RunResult r = testing::RunWayvane(input);
  return {r.status, r.out};
}

// Both arguments are spliced in unescaped: `rules` is the inside of the array, objects separated
// by commas. With "direct" as the default, a query that no rule decides prints "Direct" and
// "fallback".
std::string query(const std::string& address, const std::string& rules) {
  return R"({"Address":")" + address +
         R"(","Network":"tcp","Port":443,"Default":"direct","Rules":[)" + rules +
         "]}";
}

// `ipList` holds entries with their own JSON quotes. `extra` lands before the "IP" key, so it must
// end with a comma, as "Port":"443", does.
std::string rule(const std::string& ipList, const std::string& tag,
                 const std::string& extra = "") {
  return R"({"Type":"field",)" + extra + R"("IP":[)" + ipList +
         R"(],"OutboundTag":")" + tag + R"("})";
}

// An asset directory with geoip.dat (CN) for each test.
class IPQueryTest : public ::testing::Test {
 protected:
  // One network of each family goes under CN, so that a reference to it is tested with IPv4 and
  // IPv6 destinations. The addresses are stored as raw bytes, not text. Nothing here writes
  // none.dat, which the missing file case names.
  void SetUp() override {
    GeoIPList list;
    GeoIP* cn = list.add_entry();
    cn->set_code("CN");
    for (const char* net : {"1.0.1.0/24", "2400:3200::/32"}) {
      auto p = common::net::ParsePrefix(net);
      CIDR* c = cn->add_cidr();
      c->set_ip(p->addr.Bytes());
      c->set_prefix(uint32_t(p->bits));
    }
    dir_.Write("geoip.dat", list.SerializeAsString());
  }
  geodata::testing::AssetDir dir_;
};

TEST_F(IPQueryTest, Verdicts) {
  // U+00B7 as UTF-8 bytes between spaces, the separator between the action and the reason in a
  // text verdict.
  const std::string dot = " \xC2\xB7 ";
  struct Case {
    std::string name;
    std::string input;
    Outcome want;
  } cases[] = {
      {"network", query("10.1.2.3", rule(R"("10.0.0.0/8")", "vpn")),
       {0, "Proxy" + dot + "#1 (IP/CIDR)\n"}},
      {"mapped destination matches IPv4 network",
       query("::ffff:10.0.0.1", rule(R"("10.0.0.0/8")", "blocked")),
       {0, "Block" + dot + "#1 (IP/CIDR)\n"}},
      {"no match falls back",
       query("192.0.2.1", rule(R"("10.0.0.0/8","fc00::/7")", "vpn")),
       {0, "Direct" + dot + "fallback\n"}},
      {"file reference",
       query("1.0.1.9", rule(R"("10.0.0.0/8")", "blocked") + "," +
                            rule(R"("geoip:cn")", "vpn")),
       {0, "Proxy" + dot + "#2 (IP/CIDR)\n"}},
      {"IPv6 in file reference",
       query("2400:3200::1", rule(R"("geoip:cn")", "vpn")),
       {0, "Proxy" + dot + "#1 (IP/CIDR)\n"}},
      {"inverted reference",
       query("8.8.8.8", rule(R"("!geoip:cn")", "vpn")),
       {0, "Proxy" + dot + "#1 (IP/CIDR)\n"}},
      {"inverted reference, IPv6 outside its networks",
       query("2001:db8::1", rule(R"("!geoip:cn")", "vpn")),
       {0, "Proxy" + dot + "#1 (IP/CIDR)\n"}},
      {"inverted IPv4 network never matches IPv6",
       query("2001:db8::1", rule(R"("!10.0.0.0/8")", "vpn")),
       {0, "Direct" + dot + "fallback\n"}},
      {"port and IP condition", query("10.0.0.1", rule(R"("10.0.0.0/8")", "vpn", R"("Port":"443",)")),
       {0, "Proxy" + dot + "#1 (IP/CIDR)\n"}},
      {"diagnostic answer is the address asked",
       R"({"Mode":"diagnostic","Address":"shop.example","Answer":"1.0.1.9","Network":"tcp","Port":443,"Default":"direct","Rules":[)" +
           rule(R"("!geoip:cn")", "blocked") + "," + rule(R"("geoip:cn")", "vpn") + "]}",
       {0, R"({"action":"Proxy","rule":2,"reason":"IP/CIDR","needsIP":false})" "\n"}},
      {"diagnostic answer outside an inverted reference",
       R"({"Mode":"diagnostic","Address":"shop.example","Answer":"8.8.8.8","Network":"tcp","Port":443,"Default":"direct","Rules":[)" +
           rule(R"("geoip:cn")", "blocked") + "," + rule(R"("!geoip:cn")", "vpn") + "]}",
       {0, R"({"action":"Proxy","rule":2,"reason":"IP/CIDR","needsIP":false})" "\n"}},
      {"malformed entry fails", query("10.0.0.1", rule(R"("10.0.0.0/33")", "vpn")),
       {1, ""}},
      {"missing code fails", query("10.0.0.1", rule(R"("geoip:zz")", "vpn")),
       {1, ""}},
      {"missing file fails", query("10.0.0.1", rule(R"("ext:none.dat:cn")", "vpn")),
       {1, ""}},
  };
  // Each case starts the program anew, and EXPECT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(run(c.input), c.want) << c.name;
}

}  // namespace
}  // namespace wayvane
