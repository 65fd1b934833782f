// geodat explain against wayvane itself, both programs as built, over the
// demo's rule data beside them: the first line and the status must be
// wayvane's for every query, and the lines after it say why.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The status stays -1 for a program that did not exit by itself, which no expected status here
// equals.
struct ran {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and opens a new one: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a directory of its own. Within it, run uses the same three file names each time,
// so runs must follow one another and a result must be read before the next one starts.
class Explain : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed
    // and not a literal.
    char tmpl[] = "/tmp/explain_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `program args` with standard input from `input`.
  ran run(const std::string& program, const std::string& args,
          const std::string& input) {
    const std::string in = (dir_ / "in.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(in, std::ios::binary) << input;
    const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    // The paths are quoted but `args` is not, so it may hold several words; the caller answers for
    // what the shell makes of them.
    const std::string cmd = shellQuoted(std::string(VORN_BUILD_BIN) + "/" + program) +
                            " " + args + " < " + shellQuoted(in) + " > " +
                            shellQuoted(out) + " 2> " + shellQuoted(err);
    const int st = std::system(cmd.c_str());
    ran r;
    // The raw value packs exit code and signal together. A program ended by a signal gives -1, so
    // a crash cannot pass for an ordinary failure with status 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  ran wayvane(const std::string& q) { return run("wayvane", "", q); }
  // No path is named, so the query arrives on standard input, as it does for wayvane.
  ran explain(const std::string& q) { return run("geodat", "explain", q); }

  fs::path dir_;
};

// Keeps the line feed, because the result is compared with the whole of wayvane's output. Empty
// output stays empty, which is what a failed query must give in both programs.
std::string firstLine(const std::string& s) {
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl + 1);
}

// Queries drawn from pools of the parts that decide: destinations of every
// kind, both modes, answers, ports and networks, and rules whose conditions
// hold, fail, need an IP, or cannot be evaluated.
std::vector<std::string> generatedQueries(size_t n) {
  // These go into the JSON as they are, between quotes added below, so none may hold a quote or a
  // backslash.
  const std::vector<std::string> addresses = {
      "shop.example.cn", "WWW.Example.COM.CN.", "baidu.com", "example.org",
      "ads.example.cn", "doubleclick.example", "localhost", "10.1.2.3",
      "192.168.1.1", "8.8.8.8", "198.19.1.1", "2001:db8::1", "::ffff:10.0.0.1",
      "fe80::1%en0", "_dmarc.example.com", "b\u00fccher.de", "10.1", "0x7f.1",
      "a..b", "", "shop7.example.net", "1a.example", "xn--bcher-kva.de", "BAIDU.COM",
      "1.0.1.7", "240e::9"};
  // Entries here bring their own JSON quotes, and backslashes pass through two readers: four in
  // this source are two in the JSON and one in the expression. Some entries fail on purpose, such
  // as "regexp:((" and codes that do not exist.
  const std::vector<std::string> domains = {
      "\"geosite:cn\"", "\"geosite:ads@ads\"", "\"geosite:CN\"", "\"Domain:example.cn\"",
      "\"domain:example.cn\"", "\"full:baidu.com\"", "\"keyword:example\"",
      "\"regexp:^shop[0-9]+\\\\.\"", "\"regexp:((\"", "\"geosite:nosuch\"",
      "\"ext:geosite.dat:ads\"", "\"ext:nosuch.dat:x\"", "\"dotless:local\"", "\"cn\"",
      "\"geosite:cn@cn\"", "\"full:www.example.com.cn\"", "\"keyword:baidu\"",
      "\"ext:geosite.dat:cn@ads\"", "\"Full:baidu.com\"", "\"geosite:private@nosuch\""};
  const std::vector<std::string> ips = {
      "\"geoip:private\"", "\"!geoip:private\"", "\"10.0.0.0/8\"", "\"::/0\"",
      "\"10.0.0.0/33\"", "\"geoip:nosuch\"", "\"8.8.8.0/24\"", "\"2001:db8::/32\"",
      "\"ext-ip:geoip.dat:cn\"", "\"geoip:!private\"", "\"geoip:!cn\"", "\"geoip:CN\"",
      "\"ext:geoip.dat:!cn\"", "\"240e::/20\""};
  const std::vector<std::string> tags = {"direct", "vpn", "blocked", "dns-out", "my-out",
                                         "DIRECT", ""};
  // The fixed seed makes the same build draw the same queries each time, so a failing one can be
  // run again.
  std::mt19937 rng(20270103);
  // Returns a copy, so a list built in the call itself may be passed. The list must not be empty,
  // or the remainder would divide by zero.
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // One or two entries as a JSON array; both draws may give the same one, which covers repeated
  // entries.
  auto some = [&](const std::vector<std::string>& v) {
    std::string s;
    const size_t k = 1 + rng() % 2;
    for (size_t i = 0; i < k; ++i) s += (i ? "," : "") + pick(v);
    return "[" + s + "]";
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    const bool diagnostic = rng() % 3 == 0;
    std::string q = "{";
    if (diagnostic) q += "\"Mode\":\"diagnostic\",";
    // Drawn whatever the mode, so some text-mode queries carry an Answer and have to be refused
    // alike by both programs.
    if (rng() % 4 == 0) q += std::string("\"Answer\":\"") + pick(std::vector<std::string>{
                                 "10.1.2.3", "198.19.0.1", "8.8.8.8", "::1"}) + "\",";
    q += "\"Address\":\"" + pick(addresses) + "\",";
    // A value listed twice is drawn twice as often: half the queries use tcp, a quarter the
    // unacceptable icmp.
    q += "\"Network\":\"" + pick(std::vector<std::string>{"tcp", "udp", "tcp", "icmp"}) + "\",";
    q += "\"Port\":" + pick(std::vector<std::string>{"443", "53", "0", "443"}) + ",";
    q += "\"Inbound\":\"" + pick(std::vector<std::string>{"socks", "http", ""}) +
         "\",\"Default\":\"" + pick(tags) + "\",\"Rules\":[";
    // From 0 to 3 rules; with none the walk has nothing to decide and the Default is used.
    const size_t rules = rng() % 4;
    for (size_t r = 0; r < rules; ++r) {
      q += r ? "," : "";
      q += "{\"Type\":\"" + std::string(rng() % 12 == 0 ? "Field" : "field") + "\"";
      // Each condition is drawn on its own, so a rule may have several or none, and one with none
      // holds for any destination.
      if (rng() % 3 == 0) q += ",\"Domain\":" + some(domains);
      if (rng() % 3 == 0) q += ",\"IP\":" + some(ips);
      if (rng() % 6 == 0) q += ",\"Port\":\"" + pick(std::vector<std::string>{"443", "53"}) + "\"";
      if (rng() % 6 == 0) q += ",\"Network\":\"" + pick(std::vector<std::string>{"udp", "tcp,udp"}) + "\"";
      if (rng() % 8 == 0) q += ",\"InboundTag\":[\"" + pick(std::vector<std::string>{"socks", "http"}) + "\"]";
      q += ",\"OutboundTag\":\"" + pick(tags) + "\"}";
    }
    q += "]}";
    // The middle may fall between two members or inside a string, so the key is sometimes unknown
    // to the parser and sometimes just part of a value.
    if (rng() % 25 == 0) q.insert(q.size() / 2, "\"Extra\":1,");  // may not parse
    // The new length is below the old one, so at least the closing brace is lost.
    if (rng() % 25 == 0) q.resize(rng() % q.size());                 // does not
    // Replacing no characters at position 1 inserts right after the opening brace, which puts a
    // second address key, in capitals, ahead of the usual one.
    if (rng() % 25 == 0) q.replace(1, 0, "\"ADDRESS\":\"example.org\",");
    out.push_back(q);
  }
  return out;
}

TEST_F(Explain, FirstLineAndStatusAreWayvanes) {
  std::vector<std::string> queries = generatedQueries(300);
  // Adds the demo's own query to the drawn ones, so the example is held to the same rule.
  queries.push_back(slurp(std::string(VORN_SOURCE_DIR) + "/examples/query.json"));
  size_t verdicts = 0;
  for (const std::string& q : queries) {
    const ran w = wayvane(q);
    const ran e = explain(q);
    EXPECT_EQ(e.status, w.status) << q << "\n" << e.err;
    // Compares one line with all of wayvane's output, so the test also fails if wayvane writes
    // more than a line.
    EXPECT_EQ(firstLine(e.out), w.out) << q << "\n" << e.err;
    verdicts += w.status == 0;
  }
  // The pools reach both outcomes often.
  EXPECT_GT(verdicts, queries.size() / 10);
  // With 301 queries the two bounds admit 31 to 269 verdicts. Outside them the pools would mostly
  // test one outcome, and agreement would prove little.
  EXPECT_LT(verdicts, queries.size() * 9 / 10);
}

// What explain says for each kind of rule outcome and failure.
TEST_F(Explain, SaysWhy) {
  // The arguments are pasted in as raw JSON: `rules` is the inside of the array, and `extra` must
  // start with its own comma.
  auto query = [](const std::string& address, const std::string& rules,
                  const std::string& extra = "") {
    return "{\"Address\":\"" + address +
           "\",\"Network\":\"tcp\",\"Port\":443,\"Inbound\":\"socks\","
           "\"Default\":\"vpn\"" + extra + ",\"Rules\":[" + rules + "]}";
  };
  // The UTF-8 bytes of the arrow that explain prints.
  const std::string arrow = " \xE2\x86\x92 ";
  struct Case {
    std::string name;
    std::string query;
    int status;
    // Compared whole, so it includes the verdict line, and is empty for each query that fails.
    std::string out;
    // Offsets in parse errors count from 0 and point at the value: in the query with "Extra":1 the
    // key takes bytes 46 to 52, the colon 53, and the 1 stands at 54.
    std::string err;
  };
  // The expected lines rest on the demo's rule data: shop.example.cn is decided by domain:cn of
  // entry CN, so a change there may have to be followed here. Literals such as "B\xC3\x9C"
  // "cher.de" are split because a hex escape runs on over following hex digits, and the c of
  // "cher" is one.
  const Case cases[] = {
      {"each skip, then a site entry's pattern",
       query("shop.example.cn",
             R"({"Type":"field","InboundTag":["http"],"OutboundTag":"blocked"},)"
             R"({"Type":"field","Port":"53","OutboundTag":"blocked"},)"
             R"({"Type":"field","Network":"udp","OutboundTag":"blocked"},)"
             R"({"Type":"field","Domain":["keyword:nomatch"],"OutboundTag":"blocked"},)"
             R"({"Type":"field","IP":["10.0.0.0/8"],"OutboundTag":"blocked"},)"
             R"({"Type":"field","Domain":["full:x.cn","geosite:cn@ads","geosite:cn"],"OutboundTag":"direct"})"),
       0,
       "Direct \xC2\xB7 #6 (domain/geosite)\n"
       "#1 skipped: inbound tag \"socks\" is not in the rule's InboundTag [\"http\"]\n"
       "#2 skipped: port 443 is not the rule's Port \"53\"\n"
       "#3 skipped: network \"tcp\" is not in the rule's Network \"udp\"\n"
       "#4 skipped: no domain pattern matched shop.example.cn\n"
       "#5 skipped: an IP is needed and none is known (needsIP)\n"
       "#6 decided: \"geosite:cn\"" + arrow + "domain:cn of entry CN in geosite.dat" +
           arrow + "outbound \"direct\"\n",
       ""},
      {"the attributes of the pattern that decided",
       query("tracker.example.cn", R"({"Type":"field","Domain":["geosite:cn@ads"],"OutboundTag":"blocked"})"),
       0,
       "Block \xC2\xB7 #1 (domain/geosite)\n"
       "#1 decided: \"geosite:cn@ads\"" + arrow +
           "domain:tracker.example.cn @ads @cn of entry CN in geosite.dat (selected by @ads)" +
           arrow + "outbound \"blocked\"\n",
       ""},
      {"the network that holds the address",
       query("10.1.2.3", R"({"Type":"field","Domain":["cn"]},{"Type":"field","IP":["8.8.8.0/24","geoip:private"],"OutboundTag":"direct"})"),
       0,
       "Direct \xC2\xB7 #2 (IP/CIDR)\n"
       "#1 skipped: the destination is an IP literal, which no domain condition is asked about\n"
       "#2 decided: \"geoip:private\"" + arrow + "10.0.0.0/8 of entry PRIVATE in geoip.dat holds 10.1.2.3" +
           arrow + "outbound \"direct\"\n",
       ""},
      {"the fallback, diagnostic",
       query("example.org", R"({"Type":"field","IP":["::/0"],"OutboundTag":"direct"})",
             R"(,"Mode":"diagnostic")"),
       0,
       "{\"action\":\"Proxy\",\"rule\":0,\"reason\":\"fallback\",\"needsIP\":false}\n"
       "#1 skipped: an IP is needed and none is known (the list is \"::/0\" alone: needsIP stays unset)\n"
       "fallback: no rule decided; Default \"vpn\"\n",
       ""},
      {"a missing code",
       query("example.org", R"({"Type":"field","Network":"udp"},{"Type":"field","Domain":["geosite:nosuch"]})"),
       1, "",
       "#1 skipped: network \"tcp\" is not in the rule's Network \"udp\"\n"
       "geodat: rule #2: entry \"geosite:nosuch\": illegal domain rule: geosite:nosuch > "
       "failed to check code NOSUCH from geosite.dat > EOF\n"},
      {"a bad regular expression",
       query("example.org", R"({"Type":"field","Domain":["full:a.b","regexp:(("]})"), 1, "",
       "geodat: rule #1: entry \"regexp:((\": missing ): ((\n"},
      {"a bad prefix",
       query("1.2.3.4", R"({"Type":"field","IP":["10.0.0.0/33"]})"), 1, "",
       "geodat: rule #1: entry \"10.0.0.0/33\": illegal ip rule: 10.0.0.0/33 > "
       "CIDR prefix length 33 exceeds max 32\n"},
      {"a prefix in the wrong case",
       query("example.cn", R"({"Type":"field","Domain":["Domain:example.cn"]})"), 1, "",
       "#1 skipped: no domain pattern matched example.cn\n"
       "geodat: hint: rule #1: \"Domain:example.cn\" is read as a keyword, since prefixes "
       "are lower case only; write \"domain:example.cn\"\n"
       "geodat: no domain decision without DNS: no rule decided and no IP is known for "
       "example.cn\n"},
      {"a name that is not ASCII", query("B\xC3\x9C" "cher.de", ""), 1, "",
       "geodat: hint: the destination \"B\xC3\x9C" "cher.de\" is not lower-case ASCII; its "
       "ASCII (punycode) form is xn--bcher-kva.de\n"
       "geodat: address: label \"b\xC3\xBC" "cher\" of \"b\xC3\xBC" "cher.de\" is not 1 to 63 of "
       "a-z, 0-9 and \"-\" (not first or last)\n"},
      {"patterns that are not ASCII: an ASCII form only for a name",
       query("b\xC3\xBC" "cher.de",
             R"({"Type":"field","Domain":["full:B\u00dcCHER.de","keyword:\u00fc",)"
             R"("regexp:\u00fc","geosite:\u00fc"]})"),
       1, "",
       "geodat: hint: rule #1: \"full:B\xC3\x9C" "CHER.de\" is not ASCII, and destinations "
       "are; its ASCII form is full:xn--bcher-kva.de\n"
       "geodat: hint: rule #1: \"keyword:\xC3\xBC\" is not ASCII, and destinations are\n"
       "geodat: hint: rule #1: \"regexp:\xC3\xBC\" is not ASCII, and destinations are\n"
       "geodat: hint: the destination \"b\xC3\xBC" "cher.de\" is not lower-case ASCII; its "
       "ASCII (punycode) form is xn--bcher-kva.de\n"
       "geodat: address: label \"b\xC3\xBC" "cher\" of \"b\xC3\xBC" "cher.de\" is not 1 to 63 of "
       "a-z, 0-9 and \"-\" (not first or last)\n"},
      {"an underscore", query("_dmarc.example.com", ""), 1, "",
       "geodat: address: label \"_dmarc\" of \"_dmarc.example.com\" is not 1 to 63 of "
       "a-z, 0-9 and \"-\" (not first or last)\n"},
      {"a rule-data file named in diagnostic mode",
       query("example.org", R"({"Type":"field","Domain":["ext:x.dat:y"]})", R"(,"Mode":"diagnostic")"),
       1, "",
       "geodat: rule #1: entry \"ext:x.dat:y\" names a rule-data file, which diagnostic mode "
       "refuses\n"},
      {"an unknown key", R"({"Address":"a.com","Network":"tcp","Port":443,"Extra":1})", 1, "",
       "geodat: the query does not parse: json: unknown key \"Extra\" at offset 54\n"},
      {"a value of the wrong type", R"({"Address":"a.com","Rules":[{"IP":"x"}]})", 1, "",
       "geodat: the query does not parse: json: in \"Rules\": in \"IP\": expected an array "
       "at offset 34\n"},
      {"a rule type in the wrong case",
       query("example.org", R"({"Type":"Field"})"), 1, "",
       "geodat: rule #1: Type \"Field\" is not \"field\"\n"},
  };
  for (const Case& c : cases) {
    const ran e = explain(c.query);
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.out, c.out) << c.name;
    EXPECT_EQ(e.err, c.err) << c.name;
    // Runs wayvane on the same query, so the verdicts written out above cannot drift from what it
    // really prints.
    EXPECT_EQ(firstLine(e.out), wayvane(c.query).out) << c.name;
  }
}

// A lower-case entry that no rule can find is named in a hint.
TEST_F(Explain, CodeOnlyInAnotherCase) {
  const std::string src = (dir_ / "s.txt").string();
  // Written and closed within the statement, before geodat reads it. The section name is in lower
  // case on purpose, since rules look codes up in upper case.
  std::ofstream(src) << "[lower]\ndomain:example.cn\n";
  const std::string dat = (dir_ / "low.dat").string();
  const std::string bin = std::string(VORN_BUILD_BIN);
  // An assertion and not an expectation: without the built file the query would fail for another
  // reason and the hint could not appear.
  ASSERT_EQ(std::system((shellQuoted(bin + "/geodat") + " site " + src + " " + dat +
                         " 2>/dev/null").c_str()),
            0);
  // Names the file without a directory, so it is found through the asset directory set below.
  const std::string q = "{\"Address\":\"example.cn\",\"Network\":\"tcp\",\"Port\":443,"
                        "\"Rules\":[{\"Type\":\"field\",\"Domain\":[\"ext:low.dat:lower\"]}]}";
  // The rule-data files are looked for in the asset directory.
  ::setenv("VORN_LOCATION_ASSET", dir_.c_str(), 1);
  // The program inherits the variable through the shell. It is removed right after, so that tests
  // run later in this process use the usual rule data again.
  const ran e = explain(q);
  ::unsetenv("VORN_LOCATION_ASSET");
  EXPECT_EQ(e.status, 1);
  // Looks for the part with the file and both codes, which leaves the advice after it free to be
  // reworded.
  EXPECT_NE(e.err.find("geodat: hint: low.dat holds \"lower\" but not \"LOWER\""),
            std::string::npos)
      << e.err;
}

}  // namespace
