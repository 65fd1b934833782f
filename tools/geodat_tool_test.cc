// Runs the geodat program on text sources and reads back what it wrote.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "common/varint/varint.h"
#include "common/version/version.h"

namespace {

namespace fs = std::filesystem;

// Drives the built geodat binary through the shell and compares its exit status and its text, byte
// for byte, with what each test expects. Tests write sources or hand-made protobuf bytes into a
// temporary directory of their own, pass the paths on a command line, and get a status and the
// captured output back. Larger tests put their inputs and expected answers in a local table of
// cases and loop over it, so adding a case means adding a row. Files that the text builder would
// refuse or normalise are composed from the varint and field helpers or from the geodata messages.
// Some tests also need the wayvane program and the demo lists to stand in the build directory.
struct ran {
  int status;
  std::string out;  // standard output and standard error
};

// The build tree may lie under any path, blanks included.
std::string shellQuoted(const std::string& s) {
  // Within single quotes the shell treats every other character as plain, so only the quote itself
  // needs work: it closes the string, adds an escaped quote and opens it again. For example a'b
  // becomes 'a'\''b'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The arguments go to the shell as they stand, so a caller can add redirections and pipes, and
// must quote any path that needs it. In a pipeline the status that comes back is that of the last
// command, not geodat's.
ran geodat(const std::string& args) {
  // Standard error joins the captured text unless the caller's arguments hold "2>", in which case
  // the caller decides where both streams go. In a pipeline the appended redirection belongs to
  // the last command only.
  std::string cmd =
      shellQuoted(std::string(VORN_BUILD_BIN) + "/geodat") + " " + args +
      (args.find("2>") == std::string::npos ? " 2>&1" : "");
  // A status of -1 stands for a shell that could not be started or that did not exit normally; no
  // expected status in the tables uses it.
  ran r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  // Reading goes on to end of file before pclose. Closing the pipe earlier would make a program
  // that is still writing meet a failed write, and so change the status under test.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // pclose gives a wait status, not an exit code: an exit with 2 arrives as 512 on Linux, and
  // WEXITSTATUS brings it back to 2.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test gets a fresh directory, so the fixed names used below (site.dat, in.txt) cannot
// collide between tests or between parallel runs.
class GeodatTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/geodat_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before its path goes into a command. An existing file of the name is overwritten,
  // and a string with NUL or other raw bytes is written whole.
  std::string put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // Only composes the name and creates nothing, which suits outputs and files that are meant to be
  // absent.
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

// Follows one source through build, list, dump and raw, and also reads the file with the library,
// so the text format and the binary format are checked against each other.
TEST_F(GeodatTool, SiteListRoundTrip) {
  // CN is opened twice with ADS in between. The second block must join the first CN entry, since
  // list shows two entries and the dump gives all four CN records in source order. The comment,
  // the blank line and the indentation must leave no trace.
  std::string src = put("site.txt",
                        "# demo\n"
                        "[CN]\n"
                        "  domain:cn\n"
                        "full:www.example.cn @ads @cn\n"
                        "\n"
                        "[ADS]\n"
                        "keyword:ad @ads=false @rank=-3\n"
                        "[CN]\n"
                        "regexp:^a\\x20b$ @cn\n"
                        "7:odd\n");
  ran built = geodat("site " + src + " " + path("site.dat"));
  ASSERT_EQ(built.status, 0) << built.out;

  ran listed = geodat("list " + path("site.dat"));
  // Sizes are entry bodies without the outer tag and length. CN: 4 bytes of code, then records of
  // 8, 37, 22 and 9 bytes, 80 in all. ADS: 5 bytes of code and a record of 34, of which @rank=-3
  // takes 19 because a negative varint is ten bytes long.
  EXPECT_EQ(listed.out, "CN\t80\nADS\t39\n");

  ran dumped = geodat("dump site " + path("site.dat") + " CN");
  EXPECT_EQ(dumped.out,
            "[CN]\ndomain:cn\nfull:www.example.cn @ads @cn\n"
            "regexp:^a\\x20b$ @cn\n7:odd\n");
  // An explicit false and a negative number must survive the round trip; a writer that dropped
  // default values would turn @ads=false into something else.
  EXPECT_EQ(geodat("dump site " + path("site.dat") + " ADS").out,
            "[ADS]\nkeyword:ad @ads=false @rank=-3\n");

  // The callback receives a view, so the value is copied into a string before it is kept for the
  // comparison after the call.
  std::vector<std::pair<int32_t, std::string>> calls;
  common::Error err = geodata::ReadSiteEntry(
      path("site.dat"), "CN", "cn",
      [&](int32_t t, std::string_view v) { calls.emplace_back(t, std::string(v)); });
  ASSERT_TRUE(err.ok()) << err.Text();
  // With the filter "cn" only the two records that carry @cn arrive, in file order. domain:cn is
  // left out although its value is cn: the filter looks at attributes, not at values.
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, std::string>>{
                       {geodata::kFull, "www.example.cn"},
                       {geodata::kRegex, "^a\\x20b$"}}));

  // The library's view of the body is the reference for raw, so a stray byte such as an added line
  // feed would show.
  common::Result<std::string> body = geodata::ReadEntry(path("site.dat"), "ADS");
  ASSERT_TRUE(body);
  EXPECT_EQ(geodat("raw " + path("site.dat") + " ADS").out, *body);
}

TEST_F(GeodatTool, IPListRangesBecomeFewestPrefixes) {
  std::string src = put("ip.txt",
                        "[R]\n"
                        "1.0.0.5-1.0.0.20\n"
                        "10.0.0.0/8\n"
                        "192.0.2.1\n"
                        "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n"
                        "2001:db8::fff0-2001:db8::1:f\n");
  ran built = geodat("ip " + src + " " + path("ip.dat"));
  ASSERT_EQ(built.status, 0) << built.out;
  EXPECT_EQ(geodat("dump ip " + path("ip.dat") + " R").out,
            "[R]\n1.0.0.5/32\n1.0.0.6/31\n1.0.0.8/29\n1.0.0.16/30\n"
            "1.0.0.20/32\n10.0.0.0/8\n192.0.2.1/32\n::/0\n"
            "2001:db8::fff0/124\n2001:db8::1:0/124\n");
}

// Compares the whole message, including the source's path and the number of the line at fault, so
// a change of wording in the tool has to be made here too.
TEST_F(GeodatTool, Failures) {
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  // The fault sits on the second line of this source and of the next, which shows that the count
  // starts at 1 and includes the header line.
  std::string site = put("bad-site.txt", "[CN]\ncn\n");
  std::string ip = put("bad-ip.txt", "[CN]\n10.0.0.0/33\n");
  std::string outside = put("outside.txt", "domain:cn\n");
  std::string range = put("range.txt", "[R]\n10.0.0.9-10.0.0.1\n");
  // Codes at their bound and one past it.
  std::string code127 = put("code127.txt", "[" + std::string(127, 'C') + "]\ndomain:cn\n");
  std::string code128 = put("code128.txt", "[" + std::string(128, 'C') + "]\ndomain:cn\n");
  // The failing builds all aim at x.dat and the one that succeeds, with a code of 127 bytes,
  // writes code.dat instead. This keeps the check for a missing x.dat after the loop meaningful.
  const Case cases[] = {
      {"site " + site + " " + path("x.dat"), 1,
       "geodat: " + site + ":2: pattern needs a kind: kind:value\n"},
      {"ip " + ip + " " + path("x.dat"), 1,
       "geodat: " + ip + ":2: bad prefix\n"},
      {"site " + outside + " " + path("x.dat"), 1,
       "geodat: " + outside + ":1: line outside an entry\n"},
      {"ip " + range + " " + path("x.dat"), 1,
       "geodat: " + range + ":2: range ends before it starts\n"},
      {"site " + code128 + " " + path("x.dat"), 1,
       "geodat: " + code128 + ":1: code longer than 127 bytes\n"},
      {"site " + code127 + " " + path("code.dat"), 0, ""},
      {"raw " + path("none.dat") + " CN", 1,
       "geodat: failed to open " + path("none.dat") +
           " > open " + path("none.dat") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // None of the refused builds may leave even a partial output behind.
  EXPECT_FALSE(fs::exists(path("x.dat")));
  EXPECT_EQ(geodat("frobnicate").status, 2);
}

// Every answer of match, and every refusal, from one table: the site list
// and IP lists below, the names or addresses on standard input, the status
// and the whole of what the tool writes (standard error included).
TEST_F(GeodatTool, MatchAnswersEachLine) {
  // Each record serves a name further down. domain:.below.example keeps its leading dot, so it
  // matches x.below.example but not below.example itself; the regex in the last line does not
  // compile and has to be passed over without upsetting the other records.
  std::string src = put("site.txt",
                        "[CN]\n"
                        "domain:cn\n"
                        "full:www.example.com.cn @cn\n"
                        "keyword:baidu @ads @rank=3\n"
                        "regexp:^shop[0-9]*\\.example\\.net$\n"
                        "domain:.below.example\n"
                        "domain:ads.example.cn @ads @cn\n"
                        "domain:odd.example @!cn\n"
                        "regexp:(\n");
  // The broken regex draws a warning from the builder, which is sent away here; the build still
  // succeeds because --strict is not given.
  ASSERT_EQ(geodat("site " + src + " " + path("site.dat") + " 2>/dev/null").status, 0);
  const std::string site = path("site.dat");
  std::string ipSrc = put("ip.txt",
                          "[PRIVATE]\n"
                          "10.0.0.0/8\n"
                          "fc00::/7\n"
                          "10.1.0.0/16\n"
                          "0.0.0.0/0\n"
                          "[EDGES]\n"
                          "::/0\n"
                          "2001:db8::/32\n"
                          "2001:db8:0:1::/64\n"
                          "2001:db8:0:1:0:2::/96\n"
                          "2001:db8:0:1:0:2:0:3/128\n");
  ASSERT_EQ(geodat("ip " + ipSrc + " " + path("ip.dat")).status, 0);
  const std::string ip = path("ip.dat");

  // Networks as a hand-made file may hold them: the engine's set builder
  // decides which take part, the tool's own index names them.
  {
    // Built through the messages because the text source cannot express these records: addresses
    // of a wrong length and prefixes that are too long.
    geodata::GeoIPList list;
    geodata::GeoIP* e = list.add_entry();
    e->set_code("NET");
    // The address is raw bytes in network order. Callers give the length explicitly, since a
    // string made from a plain literal would end at its first zero byte.
    auto add = [&](std::string ip, uint32_t prefix) {
      geodata::CIDR* c = e->add_cidr();
      c->set_ip(std::move(ip));
      c->set_prefix(prefix);
    };
    // The 16 bytes of 2001:db8::, used below for the /32, for the refused prefix of 129 and as the
    // base of a narrower network.
    const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0');
    add(std::string("\x0A\x01\x02\x03", 4), 16);  // host bits set
    add(std::string("\x0A\x01\x00\x00", 4), 16);  // the same network
    add(std::string("\x0A\x00\x00", 3), 8);        // skipped: 3 bytes
    add(std::string("\x0A\x00\x00\x00", 4), 33);  // skipped: prefix
    add(std::string("\x0A\x01\x02\x03", 4), 32);
    add(std::string(10, '\0') + "\xFF\xFF" + std::string("\x0A\x00\x00\x00", 4), 104);
    add(v6, 32);
    add(v6, 129);  // skipped: prefix
    add(std::string(16, '\0'), 0);
    // Byte 14 is the high half of the last group, so the network is 2001:db8::100/120. It holds
    // ::1ff and not ::1, which the two IPv6 names of the last hand-made case tell apart.
    std::string low = v6;
    low[14] = '\x01';
    add(low, 120);
    std::ofstream(dir_ / "net.dat", std::ios::binary) << list.SerializeAsString();
  }
  const std::string net = path("net.dat");

  // Thirteen lines, the last without a line feed, must give thirteen answers. The second repeats
  // the first with blanks, upper case, a trailing dot and a carriage return, and is expected to
  // come back in the same normal form.
  const std::string names =
      "www.example.com.cn\n"
      "  WWW.Example.COM.CN.\r\n"
      "ads.example.cn\n"
      "shop7.example.net\n"
      "baidu.com\n"
      "x.below.example\n"
      "below.example\n"
      "odd.example\n"
      "1.2.3.4\n"
      "under_score.cn\n"
      "a..cn\n"
      "\n"
      "example.org";
  // The note goes to standard error and is expected ahead of the answers, since both streams
  // arrive in one captured text.
  const std::string notes =
      "geodat: note: @!cn selects records with an attribute named \"!cn\", "
      "as the rule engine does; filters only require attributes\n";
  // Lines at the 64 KiB bound: blanks around a name are trimmed, so a line
  // of exactly the bound still names it; one byte more is !invalid, even
  // when the buffer holds the whole line with its line feed.
  const size_t bound = 64 << 10;
  // "baidu.com" has 9 bytes, so 65536 - 9 blanks bring this line to exactly 65536 bytes. The next
  // one has a blank more and 65537 bytes, and cutting it at the bound loses the final m, which
  // leaves "baidu.co".
  const std::string atBound = std::string(bound - 9, ' ') + "baidu.com";
  const std::string pastBound = std::string(bound - 8, ' ') + "baidu.com";
  // A cut line stands as its first 64 KiB, trimmed as a name is.
  const std::string shownPast = "baidu.co";

  struct Case {
    std::string name;
    std::string args;
    std::string in;
    int status;
    std::string out;
  };
  // A name without a record is answered with "-" and one that cannot be looked up with a word
  // after "!"; neither affects the status, which stays 0. Status 2 is kept for a selector or a
  // file that match cannot use, and then no answer line is written.
  const Case cases[] = {
      {"every kind of record and name", site + " cn", names, 0,
       "www.example.com.cn\tdomain:cn\tfull:www.example.com.cn @cn\n"
       "www.example.com.cn\tdomain:cn\tfull:www.example.com.cn @cn\n"
       "ads.example.cn\tdomain:cn\tdomain:ads.example.cn @ads @cn\n"
       "shop7.example.net\tregexp:^shop[0-9]*\\.example\\.net$\n"
       "baidu.com\tkeyword:baidu @ads @rank=3\n"
       "x.below.example\tdomain:.below.example\n"
       "below.example\t-\n"
       "odd.example\tdomain:odd.example @!cn\n"
       "1.2.3.4\t!ip\n"
       "under_score.cn\t!invalid\n"
       "a..cn\t!invalid\n"
       "\t!invalid\n"
       "example.org\t-\n"},
      {"a filter, its case as a rule's", site + " CN@Ads", names, 0,
       "www.example.com.cn\t-\n"
       "www.example.com.cn\t-\n"
       "ads.example.cn\tdomain:ads.example.cn @ads @cn\n"
       "shop7.example.net\t-\n"
       "baidu.com\tkeyword:baidu @ads @rank=3\n"
       "x.below.example\t-\n"
       "below.example\t-\n"
       "odd.example\t-\n"
       "1.2.3.4\t!ip\n"
       "under_score.cn\t!invalid\n"
       "a..cn\t!invalid\n"
       "\t!invalid\n"
       "example.org\t-\n"},
      // A filter only requires: "!cn" is an attribute name like any other.
      {"a filter only requires", site + " cn@!cn", "odd.example\nads.example.cn\n", 0,
       notes + "odd.example\tdomain:odd.example @!cn\nads.example.cn\t-\n"},
      {"a control byte in a name", site + " cn", "b\tc.cn\n", 0, "b\\x09c.cn\t!invalid\n"},
      {"a line of exactly the bound", site + " cn", atBound + "\nbaidu.com\n", 0,
       "baidu.com\tkeyword:baidu @ads @rank=3\nbaidu.com\tkeyword:baidu @ads @rank=3\n"},
      {"a first line one past the bound", site + " cn", pastBound + "\nbaidu.com\n", 0,
       shownPast + "\t!invalid\nbaidu.com\tkeyword:baidu @ads @rank=3\n"},
      {"a line past the bound after other input", site + " cn",
       "example.org\n" + std::string(50000, '\n') + pastBound + "\nbaidu.com", 0,
       "example.org\t-\n" + [] {
         // The 50000 empty lines each draw an answer of their own. They also move the start of the
         // long line to byte 50012 of the input, so the bound is tested on a line that does not
         // begin where the input begins.
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "\t!invalid\n";
         return s;
       }() + shownPast + "\t!invalid\nbaidu.com\tkeyword:baidu @ads @rank=3\n"},
      {"a last line of the bound without a line feed", site + " cn", "x.cn\n" + atBound, 0,
       "x.cn\tdomain:cn\nbaidu.com\tkeyword:baidu @ads @rank=3\n"},
      {"a last line past the bound without a line feed", site + " cn", "x.cn\n" + pastBound, 0,
       "x.cn\tdomain:cn\n" + shownPast + "\t!invalid\n"},
      {"addresses", "--ip " + ip + " private",
       "10.1.2.3\n::ffff:10.0.0.1\nFD00::1.\n2001:db8::1\nfe80::1%en0\nexample.com\n", 0,
       "10.1.2.3\t10.0.0.0/8\t10.1.0.0/16\t0.0.0.0/0\n"
       "::ffff:10.0.0.1\t10.0.0.0/8\t0.0.0.0/0\n"
       "fd00::1\tfc00::/7\n"
       "2001:db8::1\t-\n"
       "fe80::1%en0\t!invalid\n"
       "example.com\t!invalid\n"},
      // Addresses that differ from a network's only below its prefix, and
      // in the last bit above it, where the address words meet.
      {"prefixes where the words meet", "--ip " + ip + " edges",
       "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff\n"
       "2001:db9::\n"
       "2001:db8:0:1:ffff:ffff:ffff:ffff\n"
       "2001:db8:0:0:ffff:ffff:ffff:ffff\n"
       "2001:db8:0:1:0:2:ffff:ffff\n"
       "2001:db8:0:1:0:3::\n"
       "2001:db8:0:1:0:2:0:3\n"
       "2001:db8:0:1:0:2:0:2\n", 0,
       "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff\t::/0\t2001:db8::/32\n"
       "2001:db9::\t::/0\n"
       "2001:db8:0:1:ffff:ffff:ffff:ffff\t::/0\t2001:db8::/32\t2001:db8:0:1::/64\n"
       "2001:db8:0:0:ffff:ffff:ffff:ffff\t::/0\t2001:db8::/32\n"
       "2001:db8:0:1:0:2:ffff:ffff\t::/0\t2001:db8::/32\t2001:db8:0:1::/64\t"
       "2001:db8:0:1:0:2::/96\n"
       "2001:db8:0:1:0:3::\t::/0\t2001:db8::/32\t2001:db8:0:1::/64\n"
       "2001:db8:0:1:0:2:0:3\t::/0\t2001:db8::/32\t2001:db8:0:1::/64\t"
       "2001:db8:0:1:0:2::/96\t2001:db8:0:1:0:2:0:3/128\n"
       "2001:db8:0:1:0:2:0:2\t::/0\t2001:db8::/32\t2001:db8:0:1::/64\t"
       "2001:db8:0:1:0:2::/96\n"},
      {"IPv4 /32 and its neighbour", "--ip " + net + " net", "10.1.2.3\n10.1.2.4\n", 0,
       "10.1.2.3\t10.1.2.3/16\t10.1.0.0/16\t10.1.2.3/32\n"
       "10.1.2.4\t10.1.2.3/16\t10.1.0.0/16\n"},
      {"networks a hand-made file holds", "--ip " + net + " net",
       "::ffff:10.1.9.9\n::ffff:10.0.0.1\n2001:db8::1\n2001:db8::1ff\n10.0.0.1\n", 0,
       "::ffff:10.1.9.9\t10.1.2.3/16\t10.1.0.0/16\n"
       "::ffff:10.0.0.1\t-\n"
       "2001:db8::1\t2001:db8::/32\t::/0\n"
       "2001:db8::1ff\t2001:db8::/32\t::/0\t2001:db8::100/120\n"
       "10.0.0.1\t-\n"},
      {"an empty attribute name", site + " cn@", "", 2,
       "geodat: bad selector \"cn@\": empty attr\n"},
      {"an empty attribute name inside", site + " cn@@ads", "", 2,
       "geodat: bad selector \"cn@@ads\": empty attr\n"},
      {"an empty code", site + " @ads", "", 2,
       "geodat: bad selector \"@ads\": empty code\n"},
      {"standard input as FILE", "- CN", "", 2,
       "geodat: match reads names from standard input; give FILE\n"},
      {"a filter on an IP list", "--ip " + ip + " CN@x", "", 2,
       "geodat: IP-list entries take no attribute filter: CN@x\n"},
      {"no such entry", site + " nope", "", 2, "geodat: no entry NOPE in " + site + "\n"},
      {"an IP list as a site list", ip + " private", "a.com\n", 2,
       "geodat: " + ip + " is an IP list, not a site list\n"},
      {"a site list as an IP list", "--ip " + site + " cn", "1.2.3.4\n", 2,
       "geodat: " + site + " is a site list, not an IP list\n"},
      {"not a rule-data file", src + " cn", "a.com\n", 2,
       "geodat: " + src + ": not a rule-data file (unexpected EOF)\n"},
  };
  // Input goes through a file because the names hold quotes' worth of odd bytes, carriage returns
  // and tabs that would be hard to pass on a command line. The file is rewritten for each case,
  // and an empty one stands for no names at all.
  for (const Case& c : cases) {
    const std::string in = put("in.txt", c.in);
    ran r = geodat("match " + c.args + " < " + in);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// The tool's answer for a name is the route evaluator's: a rule of
// geosite:cn decides for the names the tool finds records for, and only for
// them; a refused name fails the query.
TEST_F(GeodatTool, MatchAgreesWithTheRouteEvaluator) {
  // Nothing is taken for granted about what the demo list holds: the tool's answer for each name
  // chooses which verdict of the evaluator is expected. The test therefore still works when
  // records are added to that list.
  const std::string bin = std::string(VORN_BUILD_BIN);
  const std::vector<std::string> names = {
      "www.example.com.cn", "Shop3.Example.NET.", "mail.baidu.com",
      "ads.example.cn",     "example.org",        "1.2.3.4",
      "bad_name.cn",        "cn",                 "localhost"};
  std::string list;
  for (const std::string& n : names) list += n + "\n";
  // One run answers all the names, while the evaluator below is started once for each name.
  ran tool = geodat("match " + bin + "/geosite.dat cn < " +
                    put("names.txt", list));
  ASSERT_EQ(tool.status, 0);
  std::vector<std::string> lines;
  // Splits at line feeds; the answers pair with the names by position, so the count is asserted
  // before they are used.
  for (size_t at = 0, nl; (nl = tool.out.find('\n', at)) != std::string::npos;
       at = nl + 1) {
    lines.push_back(tool.out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Takes what follows the first tab, which may be several records parted by further tabs. Only
    // the special answers "!invalid", "!ip" and "-" are told apart; anything else counts as a
    // match.
    std::string answer = lines[i].substr(lines[i].find('\t') + 1);
    // The name is put into the JSON without escaping, so the list above must stay free of quotes
    // and backslashes. The first rule blocks geosite:cn and the second has no condition, so it
    // takes whatever the first lets pass and the default "vpn" is not reached.
    std::string query = put(
        "q.json", "{\"Address\":\"" + names[i] +
                      "\",\"Network\":\"tcp\",\"Port\":443,\"Default\":"
                      "\"vpn\",\"Rules\":[{\"Type\":\"field\",\"Domain\":["
                      "\"geosite:cn\"],\"OutboundTag\":\"blocked\"},{"
                      "\"Type\":\"field\",\"OutboundTag\":\"direct\"}]}");
    // The geodat helper runs only the one binary, so the same steps are repeated here for wayvane.
    // Standard error is not captured, which is why a refused name is checked by its status alone.
    ran verdict{-1, ""};
    std::string cmd = shellQuoted(bin + "/wayvane") + " < " + query;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::array<char, 256> buf;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), p)) > 0) {
      verdict.out.append(buf.data(), got);
    }
    int st = pclose(p);
    verdict.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (answer == "!invalid") {
      EXPECT_EQ(verdict.status, 1) << names[i];
    } else if (answer == "-" || answer == "!ip") {
      // An IP literal ends in the same place as a name without a record, since a domain condition
      // does not apply to it. The bytes C2 B7 are the middle dot in UTF-8.
      EXPECT_EQ(verdict.out, "Direct \xC2\xB7 #2 (fallback)\n") << names[i];
    } else {
      EXPECT_EQ(verdict.out, "Block \xC2\xB7 #1 (domain/geosite)\n")
          << names[i] << ": " << answer;
    }
  }
}

// One top-level record of a rule-data file.
std::string topLevel(const std::string& body) {
  // 0x0A is field 1 with wire type 2 (1 << 3 | 2). The length follows in groups of seven bits,
  // lowest first, with the high bit set on each byte but the last: 300 becomes AC 02. A body of
  // length 0 still gets its one zero byte.
  std::string out(1, '\x0A');
  for (size_t n = body.size(); ; n >>= 7) {
    out += static_cast<char>(n < 0x80 ? n : (n & 0x7F) | 0x80);
    if (n < 0x80) break;
  }
  return out + body;
}

// Record numbers in the findings start at 0 and count within an entry, so the expected text
// depends on the order of the source lines. Records 0, 11 and 14 are sound and must stay
// unmentioned; 0 and 11 are named only as the cover of others.
TEST_F(GeodatTool, LintFindsEveryKindOnce) {
  std::string src = put("lint.txt",
                        "[CN]\n"
                        "domain:example.cn\n"
                        "regexp:(\n"
                        "7:odd\n"
                        "keyword:\n"
                        "keyword:a_b\n"
                        "full:example.com.\n"
                        "domain:a..b\n"
                        "domain:bad_label.cn\n"
                        "full:1.2.3.4\n"
                        "full:www.example.cn\n"
                        "domain:example.cn\n"
                        "domain:.sub.example.org\n"
                        "domain:x.sub.example.org\n"
                        "domain:fine.example.net @Ads\n"
                        "full:.ok.example\n"
                        "[lower]\n"
                        "domain:lower.example\n");
  // Most of these records draw warnings from the builder too, but without --strict they are
  // written as they stand, which is what lets lint find them.
  ASSERT_EQ(geodat("site " + src + " " + path("a.dat")).status, 0);
  // The same code again, an entry without a code field first, and one whose
  // domain record is cut short.
  geodata::GeoSiteList again;
  // Appending a second serialised list to a file is valid, because a list is just a run of
  // top-level entry records. The appended entries become #2 and #3, after CN as #0 and lower as
  // #1.
  again.add_entry()->set_code("CN");
  // With no code set, the serialised entry starts with its domain field, which is the case that
  // lint reports as never found.
  geodata::GeoSite* nameless = again.add_entry();
  nameless->add_domain()->set_value("x.example");
  std::string bytes;
  {
    std::ifstream in(path("a.dat"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes += again.SerializeAsString();
  // The literal is split after \x03 because the C of CUT is a hex digit and would be drawn into
  // the escape. The domain record claims two bytes, FF FF, which form a varint that never ends, so
  // the outer framing holds while the record inside does not decode.
  bytes += topLevel(std::string("\x0A\x03" "CUT" "\x12\x02\xFF\xFF", 9));
  put("site.dat", bytes);

  // One error among the findings is enough for status 1. Findings about single records come first
  // within an entry, and an entry-level finding shows "-" in place of a record number.
  ran r = geodat("lint " + path("site.dat"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "CN\t1\terror\tinvalid regex, skipped: missing ): (\tregexp:(\n"
            "CN\t2\terror\tunknown domain type 7, skipped\t7:odd\n"
            "CN\t3\twarn\tempty keyword: matches every name\tkeyword:\n"
            "CN\t4\terror\tkeyword never matches: a byte no destination holds "
            "(only a-z, 0-9, \"-\", \".\")\tkeyword:a_b\n"
            "CN\t5\terror\tnever matches: trailing dot: destinations lose "
            "theirs\tfull:example.com.\n"
            "CN\t6\terror\tnever matches: empty label: no destination has "
            "one\tdomain:a..b\n"
            "CN\t7\terror\tnever matches: a label the destination check "
            "refuses\tdomain:bad_label.cn\n"
            "CN\t8\terror\tnever matches: an IP literal: domain conditions "
            "never see one\tfull:1.2.3.4\n"
            "CN\t9\twarn\tcovered by record 0 (domain:example.cn)\t"
            "full:www.example.cn\n"
            "CN\t10\twarn\tduplicate of record 0 (domain:example.cn)\t"
            "domain:example.cn\n"
            "CN\t12\twarn\tcovered by record 11 (domain:.sub.example.org)\t"
            "domain:x.sub.example.org\n"
            "CN\t13\terror\tattribute @Ads has upper case: filters are "
            "lower-cased and never select it\tdomain:fine.example.net @Ads\n"
            "lower\t-\terror\tcode is not upper case: rules look codes up in "
            "upper case\t-\n"
            "CN\t-\terror\tcode appears again (entry #2): only entry #0 is "
            "read\t-\n"
            "?\t-\terror\tentry #3 does not start with its code field: never "
            "found\t-\n"
            "CUT\t-\terror\tentry does not decode as domain records: every "
            "rule that references it fails\t-\n");

  // Only the first finding is compared, and only the text: the status here would be that of head.
  ran json = geodat("lint --json " + path("site.dat") + " | head -n 1");
  EXPECT_EQ(json.out,
            "{\"code\":\"CN\",\"index\":1,\"severity\":\"error\","
            "\"message\":\"invalid regex, skipped: missing ): (\","
            "\"record\":\"regexp:(\"}\n");

  // Warnings alone leave the status at 0; a file on standard input. A cover
  // must carry every attribute of what it covers; attribute names count as
  // a set; a keyword of the same value is another record.
  std::string warn = put("warn.txt",
                         "[CN]\ndomain:cn\nfull:www.cn\ndomain:cn @ads\n"
                         "domain:cn @ads @ads\nkeyword:cn\n");
  ASSERT_EQ(geodat("site " + warn + " " + path("warn.dat")).status, 0);
  ran w = geodat("lint - < " + path("warn.dat"));
  EXPECT_EQ(w.status, 0);
  // Record 0 is covered by record 2 because a rule without a filter selects both, and none selects
  // 0 alone. The reverse fails: a rule with @ads selects 2 but not 0, so 2 is not reported. Record
  // 3 repeats @ads, which as a set is the same as once.
  EXPECT_EQ(w.out,
            "CN\t0\twarn\tcovered by record 2 (domain:cn @ads)\tdomain:cn\n"
            "CN\t1\twarn\tcovered by record 0 (domain:cn)\tfull:www.cn\n"
            "CN\t3\twarn\tduplicate of record 2 (domain:cn @ads)\t"
            "domain:cn @ads @ads\n");
}

TEST_F(GeodatTool, LintIPList) {
  geodata::GeoIPList list;
  geodata::GeoIP* e = list.add_entry();
  e->set_code("NET");
  auto add = [&](std::string ip, uint32_t prefix) {
    geodata::CIDR* c = e->add_cidr();
    c->set_ip(std::move(ip));
    c->set_prefix(prefix);
  };
  add(std::string("\x0A\x00\x00\x00", 4), 8);
  add(std::string("\x0A\x00\x00", 3), 8);
  add(std::string("\x0A\x00\x00\x00", 4), 33);
  add(std::string("\x0A\x01\x00\x01", 4), 16);
  // Ten zero bytes, FF FF and four address bytes make up the 16 of a mapped address. It must not
  // be taken for a duplicate of record 0 although it spells the same network.
  add(std::string(10, '\0') + "\xFF\xFF" + std::string("\x0A\x00\x00\x00", 4), 104);
  add(std::string("\x0A\x00\x00\x00", 4), 8);
  std::ofstream(dir_ / "ip.dat", std::ios::binary) << list.SerializeAsString();

  ran r = geodat("lint " + path("ip.dat"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "NET\t1\terror\taddress of 3 bytes, not 4 or 16: skipped\t"
            "# 3-byte address/8\n"
            "NET\t2\terror\tprefix longer than 32 bits: skipped\t10.0.0.0/33\n"
            "NET\t3\twarn\thost bits set: matched as 10.1.0.0/16\t10.1.0.1/16\n"
            "NET\t4\terror\tIPv4-mapped network: such addresses are matched "
            "as IPv4, never against it\t::ffff:a00:0/104\n"
            "NET\t5\twarn\tduplicate of record 0 (10.0.0.0/8)\t10.0.0.0/8\n");
}

TEST_F(GeodatTool, LintOfTheDemoData) {
  // The demo's CN entry keeps two records below its domain:cn on purpose.
  ran site = geodat("lint " + std::string(VORN_BUILD_BIN) + "/geosite.dat");
  // Findings that are only warnings leave the status at 0, so the demo data can be linted in a
  // build without failing it.
  EXPECT_EQ(site.status, 0);
  EXPECT_EQ(site.out,
            "CN\t1\twarn\tcovered by record 0 (domain:cn)\tdomain:example.cn\n"
            "CN\t2\twarn\tcovered by record 0 (domain:cn)\t"
            "full:www.example.com.cn\n");
  ran ip = geodat("lint " + std::string(VORN_BUILD_BIN) + "/geoip.dat");
  EXPECT_EQ(ip.status, 0);
  EXPECT_EQ(ip.out, "");
}

TEST_F(GeodatTool, LintRefusesWhatItCannotRead) {
  std::string src = put("s.txt", "[CN]\ndomain:cn\n");
  ASSERT_EQ(geodat("site " + src + " " + path("s.dat")).status, 0);
  const std::string dat = path("s.dat");
  const std::string none = path("none.dat");
  std::string bytes;
  {
    std::ifstream in(dat, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // With the last byte gone the entry's length claims one byte more than the file holds. That
  // breaks the framing of the file itself, so it ends with status 2 and no findings, unlike an
  // entry whose inside does not decode, which is a finding with status 1.
  const std::string cut = put("cut.dat", bytes.substr(0, bytes.size() - 1));
  struct Case {
    std::string args;
    std::string out;
  };
  const Case cases[] = {
      {"lint " + cut,
       "geodat: " + cut + ": not a rule-data file (unexpected EOF)\n"},
      {"lint " + none,
       "geodat: failed to open " + none + " > open " + none +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // Too few operands, in each form. A trailing blank vanishes in the shell, and a flag does not
  // count as an operand, so "lint --json" still lacks its file.
  for (const char* usage : {"match", "match " , "lint", "lint --json", "match --ip x"}) {
    EXPECT_EQ(geodat(usage).status, 2) << usage;
  }
}

// A varint as protobuf writes it.
std::string varint(uint64_t v) {
  // Append adds to the string it is given, so a fresh one yields the bytes of this number alone.
  std::string out;
  common::varint::Append(out, v);
  return out;
}

// A field of wire type 2.
std::string field(int number, const std::string& payload) {
  // The shift binds tighter than the bar, so the tag is (number << 3) | 2. field(1, "CN") gives 0A
  // 02 43 4E. Nested calls build nested messages, with each length taken from the finished
  // payload.
  return varint(static_cast<uint64_t>(number) << 3 | 2) +
         varint(payload.size()) + payload;
}

// A file of `head`, then `hole` bytes never written (zeros, stored as a
// hole), then `tail`.
void writeSparse(const std::string& path, const std::string& head,
                 uint64_t hole, const std::string& tail = "") {
  {
    // The inner block closes the stream, so the head is on disk before the file is resized. The
    // tail is then opened for appending, which puts it after the hole instead of over the head.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
  }
  fs::resize_file(path, head.size() + hole);
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

// Lengths a damaged or hand-made file can claim, input without end and
// lines without end: each is answered, or refused with one message of the
// tool's own, without reading or holding what it refuses.
TEST_F(GeodatTool, HostileInputEndsCleanly) {
  // The sizes below are derived from the library's own limit, so the cases follow it if it changes
  // within the same varint length.
  const uint64_t limit = geodata::MaxEntryBytes();
  const std::string code = field(1, "CN");
  // A site entry whose one record holds a value just over the limit.
  {
    // The record is declared as the type field, then a value of n bytes of which only the length
    // is written; the hole supplies the rest. With five-byte lengths the entry has 4 + 1 + 5 + 8
    // bytes before the value, so its body is limit + 1 + 18, the limit + 19 of the expected
    // message.
    const uint64_t n = limit + 1;
    const std::string rec = varint(1 << 3) + varint(2) + varint(2 << 3 | 2) + varint(n);
    const std::string body = code + varint(2 << 3 | 2) + varint(rec.size() + n) + rec;
    writeSparse(path("site-record.dat"), "\x0A" + varint(body.size() + n) + body, n);
  }
  // An IP entry whose one network has an address just over the limit.
  {
    const uint64_t n = limit + 1;
    // Here the prefix field comes after the address, so its two bytes are the tail behind the
    // hole. The body is 4 + 1 + 5 + 6 bytes, the address and those 2, again limit + 19.
    const std::string ip = varint(1 << 3 | 2) + varint(n);
    const std::string after = varint(2 << 3) + varint(8);
    const std::string head = code + varint(2 << 3 | 2) +
                             varint(ip.size() + n + after.size()) + ip;
    writeSparse(path("ip-record.dat"),
                "\x0A" + varint(head.size() + n + after.size()) + head, n, after);
  }
  // A first entry of 100 GiB, then one that lint reads.
  {
    // The claimed size is real for the file system but takes next to no space, as long as the
    // directory's file system supports holes. The entry behind it is reached only by skipping the
    // first body, not by reading it.
    const uint64_t n = uint64_t{100} << 30;
    const std::string big = field(1, "BIG");
    const std::string small = field(1, code + field(2, varint(1 << 3) + varint(2) +
                                                   field(2, "example.com")));
    // The code field is part of the claimed n bytes, so the hole is shorter by its size. A hole of
    // n would push the next entry out of place.
    writeSparse(path("entry.dat"), "\x0A" + varint(n) + big, n - big.size(), small);
  }
  std::string site = put("site.txt", "[CN]\ndomain:example.com\n");
  ASSERT_EQ(geodat("site " + site + " " + path("site.dat")).status, 0);
  std::string names = put("names.txt", "www.example.com\n");
  std::string ips = put("ip.txt", "[CN]\n10.0.0.0/8\n");
  ASSERT_EQ(geodat("ip " + ips + " " + path("ip.dat")).status, 0);
  // A line of 1 MiB between two names, and between two addresses.
  put("long.txt", "example.com\n" + std::string(1 << 20, 'a') + "\nwww.example.com");
  // The long line must cost no more than its own answer: the addresses before and after it are
  // still expected to match.
  put("long-ip.txt", "10.1.1.1\n" + std::string(1 << 20, '1') + "\n10.2.2.2\n");
  // The answer for the long line repeats its first 65536 bytes and no more.
  const std::string shown = std::string(64 << 10, 'a');
  // One byte more than standard input may hold. It has to be refused for its size, before its
  // zeros are judged as data.
  writeSparse(path("stdin.bin"), "", limit + 1);

  struct Case {
    std::string name;
    std::string args;
    int status;
    std::string out;
  };
  // The tail shared by the findings for oversized entries; the size claimed by the entry is put in
  // front of it.
  const std::string tooLarge = " bytes, more than the rule engine reads (" +
                               std::to_string(limit) +
                               "): every rule that references it fails\t-\n";
  const Case cases[] = {
      {"site record over the limit", "lint " + path("site-record.dat"), 1,
       "CN\t-\terror\tentry of " + std::to_string(limit + 19) + tooLarge},
      {"match of the same entry", "match " + path("site-record.dat") + " cn < " + names, 2,
       "geodat: entry CN of " + path("site-record.dat") +
           ": entry too large: " + std::to_string(limit + 19) + "\n"},
      {"IP address over the limit", "lint " + path("ip-record.dat"), 1,
       "CN\t-\terror\tentry of " + std::to_string(limit + 19) + tooLarge},
      {"entry of 100 GiB first", "lint " + path("entry.dat"), 1,
       "BIG\t-\terror\tentry of " + std::to_string(uint64_t{100} << 30) + tooLarge},
      {"match past it", "match " + path("entry.dat") + " cn < " + names, 0,
       "www.example.com\tdomain:example.com\n"},
      {"name line of 1 MiB", "match " + path("site.dat") + " cn < " + path("long.txt"), 0,
       "example.com\tdomain:example.com\n" + shown + "\t!invalid\n"
       "www.example.com\tdomain:example.com\n"},
      {"address line of 1 MiB", "match --ip " + path("ip.dat") + " cn < " + path("long-ip.txt"),
       0, "10.1.1.1\t10.0.0.0/8\n" + std::string(64 << 10, '1') + "\t!invalid\n"
       "10.2.2.2\t10.0.0.0/8\n"},
      {"standard input over the limit",
       "lint - < " + path("stdin.bin"), 2,
       "geodat: standard input holds more than " + std::to_string(limit) +
           " bytes, the most geodat reads from it: give the file by its path\n"},
  };
  // A tool that tried to hold one of these bodies would fail here by its message or status, and
  // the exact comparison of the text shows that there is one message and nothing besides.
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Every failure of a build leaves an existing OUT as it was and nothing
// beside it; every command whose output cannot be written fails.
TEST_F(GeodatTool, FailuresLoseNothing) {
  const std::string good = put("good.txt", "[CN]\ndomain:cn\n");
  const std::string goodIP = put("good-ip.txt", "[CN]\n10.0.0.0/8\n");
  const std::string badValue = put("bad-value.txt", "[CN]\ndomain:c\xFFn\n");
  const std::string badCode = put("bad-code.txt", "# fine\n[C\xC3N]\ndomain:cn\n");
  fs::create_directory(dir_ / "src-dir");
  fs::create_directory(dir_ / "out");
  // A directory in the place of OUT makes the write itself fail after a source that is in order.
  fs::create_directory(dir_ / "out" / "taken");
  const std::string out = path("out/site.dat");
  ASSERT_EQ(geodat("site " + good + " " + out).status, 0);
  // The bytes of a good build, held for comparison once all the failing ones have aimed at the
  // same path.
  const std::string before = [&] {
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(geodat("ip " + goodIP + " " + path("ip.dat")).status, 0);
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  const std::string dir = path("src-dir");
  // In "2>&1 >/dev/full" the order counts: standard error is joined to the captured pipe first,
  // and only then does standard output go to the device whose writes fail for lack of space. The
  // other way round the message would be lost there. The helper sees "2>" and adds nothing.
  const Case cases[] = {
      {"site " + dir + " " + out, 1, "geodat: cannot read " + dir + ": Is a directory\n"},
      {"ip " + dir + " " + out, 1, "geodat: cannot read " + dir + ": Is a directory\n"},
      {"site " + badValue + " " + out, 1, "geodat: " + badValue + ":2: not valid UTF-8\n"},
      {"site " + badCode + " " + out, 1, "geodat: " + badCode + ":2: not valid UTF-8\n"},
      {"site " + good + " " + path("out/taken"), 1,
       "geodat: cannot write " + path("out/taken") + ": Is a directory\n"},
      {"list " + out + " 2>&1 >/dev/full", 1, "geodat: write: No space left on device\n"},
      {"dump site " + out + " cn 2>&1 >/dev/full", 1,
       "geodat: write: No space left on device\n"},
      {"dump ip " + path("ip.dat") + " cn 2>&1 >/dev/full", 1,
       "geodat: write: No space left on device\n"},
      {"raw " + out + " cn 2>&1 >/dev/full", 1, "geodat: write: No space left on device\n"},
      // The demo's site list has findings to write.
      {"lint " + std::string(VORN_BUILD_BIN) + "/geosite.dat 2>&1 >/dev/full", 1,
       "geodat: write: No space left on device\n"},
      {"site " + good + " - 2>&1 >/dev/full", 1, "geodat: write: No space left on device\n"},
      {"--help 2>&1 >/dev/full", 1, "geodat: write: No space left on device\n"},
  };
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // Each failing build above left the first output in place byte for byte, so a list in use is not
  // lost to a bad source.
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  std::vector<std::string> left;
  // Lists the directory to catch temporary files left beside OUT. The order of iteration is not
  // specified, hence the sort before the comparison.
  for (const auto& e : fs::directory_iterator(dir_ / "out")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"site.dat", "taken"}));
}

// Each command refuses the other kind of file, and a file of no kind,
// naming what it found; codes are upper-cased as a rule's are.
TEST_F(GeodatTool, KindsCodesAndConventions) {
  // The commands below ask for "ads" and "cn" in lower case, while the codes in the files are
  // upper case, so each lookup also tests the conversion.
  ASSERT_EQ(geodat("site " + put("s.txt", "[ADS]\ndomain:ads.example\n") + " " +
                   path("my.dat")).status, 0);
  ASSERT_EQ(geodat("ip " + put("i.txt", "[CN]\n10.0.0.0/8\n") + " " + path("ip.dat")).status,
            0);
  const std::string site = path("my.dat"), ip = path("ip.dat");
  const std::string text = path("s.txt");
  // Two lists joined: a site list that goes on with an IP entry, and the
  // other way round.
  auto bytes = [](const std::string& p) {
    // Reads in binary up to end of file; the stream iterators do not skip white space, so the copy
    // is exact.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Such a file passes the check of the file's kind, which goes by its start, and the mismatch is
  // found only at the entry asked for. That gives the second wording, which names the entry and
  // not the file.
  const std::string joined = put("joined.dat", bytes(site) + bytes(ip));
  const std::string joinedIP = put("joined_ip.dat", bytes(ip) + bytes(site));
  // The text of --help is the yardstick for the wrong-usage cases, so it is checked first; an
  // empty usage would otherwise equal an empty answer.
  const std::string usage = geodat("--help").out;
  ASSERT_NE(usage.find("usage: geodat"), std::string::npos);
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  // For the one-entry list the body is the file less 2 bytes, one for the tag and one for the
  // length, which fits one byte while the body stays below 128. The 65 in the refusal of a text
  // file is the letter A after the bracket, taken as a length.
  const Case cases[] = {
      {"dump site " + site + " ads", 0, "[ADS]\ndomain:ads.example\n"},
      {"dump site " + site + " nope", 1, "geodat: no entry NOPE in " + site + "\n"},
      {"dump site " + ip + " cn", 1, "geodat: " + ip + " is an IP list, not a site list\n"},
      {"dump ip " + site + " ads", 1, "geodat: " + site + " is a site list, not an IP list\n"},
      {"dump ip - cn < " + ip, 0, "[CN]\n10.0.0.0/8\n"},
      {"dump site " + joined + " ads", 0, "[ADS]\ndomain:ads.example\n"},
      {"dump site " + joined + " cn", 1,
       "geodat: entry CN of " + joined + " is an IP entry, not a site entry\n"},
      {"dump ip " + joinedIP + " ads", 1,
       "geodat: entry ADS of " + joinedIP + " is a site entry, not an IP entry\n"},
      {"match " + joined + " cn < /dev/null", 2,
       "geodat: entry CN of " + joined + " is an IP entry, not a site entry\n"},
      {"match --ip " + joinedIP + " ads < /dev/null", 2,
       "geodat: entry ADS of " + joinedIP + " is a site entry, not an IP entry\n"},
      {"list " + text, 1, "geodat: " + text + ": not a rule-data file (invalid body length: 65)\n"},
      {"list - < " + site, 0, "ADS\t" + std::to_string(fs::file_size(site) - 2) + "\n"},
      {"raw - ads < " + site + " | wc -c", 0,
       std::to_string(fs::file_size(site) - 2) + "\n"},
      {"lint " + text, 2, "geodat: " + text + ": not a rule-data file (invalid body length: 65)\n"},
      {"--help", 0, usage},
      {"-h", 0, usage},
      {"--version", 0, "geodat " + std::string(common::Version()) + "\n"},
      {"dump site", 2, usage},
      {"frobnicate", 2, usage},
      // A flag in an operand's place is wrong usage, not a file to read or
      // to write.
      {"site " + text + " --strict", 2, usage},
      {"ip --strict --strict " + text, 2, usage},
      {"list --version", 2, usage},
      {"dump site --json ads", 2, usage},
      {"raw -x ads", 2, usage},
      {"match --ip --ip cn < /dev/null", 2, usage},
      {"lint --json --json", 2, usage},
      {"explain --json", 2, usage},
  };
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // "-" as SOURCE and as OUT: standard input in, standard output out.
  ran streamed = geodat("site - - < " + text + " > " + path("streamed.dat"));
  // The output is read back by a separate command, since a status of 0 alone would not show that
  // the bytes on standard output form a list.
  EXPECT_EQ(streamed.status, 0) << streamed.out;
  EXPECT_EQ(geodat("dump site " + path("streamed.dat") + " ads").out,
            "[ADS]\ndomain:ads.example\n");
  // An OUT that links to a list is followed, so that the link stays a link;
  // one that is a character device or a pipe (/dev/null, /dev/stdout) is
  // written to as a stream, never replaced. Only links in the test's own
  // directory are at stake should this break.
  const std::string target = path("target.dat"), link = path("link.dat");
  // The target starts as a copy of another list, so finding entry T in it later proves that the
  // build went through the link and replaced its contents.
  fs::copy_file(site, target);
  fs::create_symlink(target, link);
  fs::create_symlink("/dev/null", path("null.dat"));
  fs::create_symlink("/dev/fd/1", path("stdout.dat"));
  // This link points to a file that does not exist yet and is relative, so it has to be resolved
  // from the link's own directory and later.dat created there.
  fs::create_symlink("later.dat", path("ahead.dat"));
  const std::string other = put("t.txt", "[T]\nfull:t.example\n");
  EXPECT_EQ(geodat("site " + other + " " + link).status, 0);
  EXPECT_EQ(geodat("dump site " + target + " t").out, "[T]\nfull:t.example\n");
  EXPECT_EQ(geodat("site " + other + " " + path("null.dat")).status, 0);
  EXPECT_EQ(geodat("site " + other + " " + path("ahead.dat")).status, 0);
  EXPECT_EQ(geodat("dump site " + path("later.dat") + " t").out, "[T]\nfull:t.example\n");
  // /dev/fd/1 is here the pipe to cat. Output that was written to a temporary file and renamed
  // over the link would never reach it.
  ran piped = geodat("site " + text + " " + path("stdout.dat") + " | cat > " +
                     path("piped.dat"));
  EXPECT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(geodat("dump site " + path("piped.dat") + " ads").out,
            "[ADS]\ndomain:ads.example\n");
  // is_symlink looks at the link and not at what it points to, so this fails if a build put a
  // regular file in its place.
  for (const std::string& l : {link, path("null.dat"), path("stdout.dat"), path("ahead.dat")}) {
    EXPECT_TRUE(fs::is_symlink(l)) << l;
  }
  // Usage goes to standard output only when asked for.
  EXPECT_EQ(geodat("--help 2>/dev/null").out, usage);
  // With standard error thrown away nothing may remain, so a script that reads the output of a
  // mistyped command gets no usage text as data.
  EXPECT_EQ(geodat("frobnicate 2>/dev/null").out, "");
}

// A build warns, with file and line, about what lint calls an error, and
// still writes the file unless --strict; an IPv4-mapped network is stored
// as the IPv4 network it means.
TEST_F(GeodatTool, BuildWarnsWhatLintRefuses) {
  const std::string src = put("w.txt",
                              "[x]\n"
                              "domain:fine.example\n"
                              "domain:a.example @Ads\n"
                              "regexp:((\n"
                              "full:a.com.\n"
                              "domain:tab\x01.example\n");
  const std::string w = "geodat: " + src;
  // The control byte in the last record is expected in escaped form, so that a warning stays on
  // one line and shows what is there.
  const std::string warnings =
      w + ":1: warning: code is not upper case: rules look codes up in upper case ([x])\n" +
      w + ":3: warning: attribute @Ads has upper case: filters are lower-cased and never "
          "select it (domain:a.example @Ads)\n" +
      w + ":4: warning: invalid regex, skipped: missing ): (( (regexp:(()\n" +
      w + ":5: warning: never matches: trailing dot: destinations lose theirs (full:a.com.)\n" +
      w + ":6: warning: never matches: a label the destination check refuses "
          "(domain:tab\\x01.example)\n";
  ran built = geodat("site " + src + " " + path("w.dat"));
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(built.out, warnings);
  EXPECT_TRUE(fs::exists(path("w.dat")));
  // The same findings turn into errors and stop the build before anything is written. Only one of
  // them is searched for, as the wording is already compared above.
  ran strict = geodat("site --strict " + src + " " + path("strict.dat"));
  EXPECT_EQ(strict.status, 1);
  EXPECT_NE(strict.out.find(":3: error: attribute @Ads"), std::string::npos) << strict.out;
  EXPECT_FALSE(fs::exists(path("strict.dat")));

  // A code holding a tab keeps lint's line and its columns.
  ASSERT_EQ(geodat("site " + put("t.txt", "[a\tb]\ndomain:cn\n") + " " + path("t.dat") +
                   " 2>/dev/null").status,
            0);
  // A raw tab in the code would add a column to the tab-separated line; escaped as \x09 it keeps
  // the fields countable.
  EXPECT_EQ(geodat("lint " + path("t.dat")).out,
            "a\\x09b\t-\terror\tcode is not upper case: rules look codes up in upper "
            "case\t-\n");

  // A mapped prefix loses 96 bits: /104 becomes /8, and the single address becomes /32. The range
  // holds 512 addresses and becomes a /23. A /95 is wider than the mapped block, which is a /96,
  // so it has no IPv4 form and stays IPv6.
  const std::string ips = put("m.txt",
                              "[M]\n"
                              "::ffff:10.0.0.0/104\n"
                              "::ffff:1.2.3.4\n"
                              "::ffff:192.168.0.0-::ffff:192.168.1.255\n"
                              "::ffff:0.0.0.0/95\n");
  ran ip = geodat("ip " + ips + " " + path("m.dat"));
  EXPECT_EQ(ip.status, 0) << ip.out;
  EXPECT_EQ(geodat("dump ip " + path("m.dat") + " m").out,
            "[M]\n10.0.0.0/8\n1.2.3.4/32\n192.168.0.0/23\n::ffff:0:0/95\n");
}

// Limits at the edge and one past it: standard input for lint, an entry of
// exactly the engine's limit, and a repeated code whose body is never read.
TEST_F(GeodatTool, LimitsAtTheEdge) {
  const uint64_t limit = geodata::MaxEntryBytes();
  // Exactly the limit is accepted as input and then judged by its content, so the expected message
  // speaks of a bad length and not of the size.
  writeSparse(path("at.bin"), "", limit);
  const std::string head = field(1, "CN");
  // The head is part of the limit, so the hole is shorter by its length. The zeros after the code
  // are not valid field tags, which is why the entry passes the size check and then fails to
  // decode.
  writeSparse(path("entry.dat"), "\x0A" + varint(limit) + head, limit - head.size());
  // The second CN's record is invalid UTF-8, which lint would report.
  const std::string good = field(1, field(1, "CN") + field(2, varint(1 << 3) + varint(2) +
                                                        field(2, "example.com")));
  // A protobuf text field must be UTF-8, so reading this body would add a decoding finding. Its
  // absence from the expected output shows that lint stops at the repeated code.
  const std::string bad = field(1, field(1, "CN") + field(2, field(2, "\xFF")));
  std::ofstream(dir_ / "twice.dat", std::ios::binary) << good + bad;
  struct Case {
    std::string name;
    std::string args;
    int status;
    std::string out;
  };
  // The edge cases mirror the ones just past the limit: the same inputs with a byte more or less
  // must change the message, not only the status.
  const Case cases[] = {
      {"standard input of exactly the limit", "lint - < " + path("at.bin"), 2,
       "geodat: standard input: not a rule-data file (invalid body length: 0)\n"},
      {"an entry of exactly the limit", "lint " + path("entry.dat"), 1,
       "CN\t-\terror\tentry does not decode as domain records: every rule that "
       "references it fails\t-\n"},
      {"a repeated code's body stays unread", "lint " + path("twice.dat"), 1,
       "CN\t-\terror\tcode appears again (entry #1): only entry #0 is read\t-\n"},
      {"match reads the first", "match " + path("twice.dat") + " cn < " +
                                    put("n.txt", "www.example.com\n"),
       0, "www.example.com\tdomain:example.com\n"},
  };
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Killed while it reads, lint leaves no file anywhere.
TEST_F(GeodatTool, KilledLintLeavesNothing) {
  // TMPDIR points to this empty directory, so a temporary file that lint made for its input would
  // appear here.
  fs::create_directory(dir_ / "t");
  // TERM could be handled by a cleanup routine but KILL cannot be caught, so only a method that
  // leaves no named file behind passes both.
  for (const char* signal : {"TERM", "KILL"}) {
    // The sleep holds the pipe open without writing, so lint is still waiting for input when the
    // signal arrives after 0.3 of the 0.6 seconds. $! is the last process of the background
    // pipeline, which is geodat, and wait lets it end before the directory is inspected.
    std::string cmd = "(sleep 0.6 | TMPDIR=" + shellQuoted(path("t")) + " " +
                      shellQuoted(std::string(VORN_BUILD_BIN) + "/geodat") +
                      " lint - & sleep 0.3; kill -" + signal + " $!; wait)";
    // Only a failure to start the shell counts here; the status of the command is not tested,
    // since its process is killed on purpose.
    EXPECT_EQ(std::system(cmd.c_str()) == -1, false);
    EXPECT_TRUE(fs::is_empty(dir_ / "t")) << signal;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro and Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse it on the same line as the
// check for its existence.
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif

// An allocation that fails, here the body of an entry of 250 MiB under an
// address-space cap of 200 MiB, ends with the tool's message and status 2.
TEST_F(GeodatTool, AllocationFailureIsReported) {
#ifdef VORN_ASAN
  GTEST_SKIP() << "AddressSanitizer reports failed allocations itself";
#else
  // 250 << 20 is 262144000, which still fits an int before it is widened.
  const uint64_t n = 250 << 20;
  const std::string head = field(1, "CN");
  // The body is sparse, so the test needs memory only in the program that it runs, and there the
  // request must fail under the cap.
  writeSparse(path("big.dat"), "\x0A" + varint(head.size() + n) + head, n);
  // ulimit counts in KiB, and 204800 of them are 200 MiB. The cap must be set in the shell before
  // geodat starts, so the helper cannot be used. The inner redirection drops the body, while the
  // outer one brings the message of the subshell's standard error into the pipe.
  std::string cmd = "(ulimit -v 204800; " +
                    shellQuoted(std::string(VORN_BUILD_BIN) + "/geodat") +
                    " raw " + path("big.dat") + " CN >/dev/null) 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), got);
  int st = pclose(p);
  // Status 2 and the one line of text show that the program ended by its own handler; an abort by
  // the runtime would give another status and another message.
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2);
  EXPECT_EQ(out, "geodat: out of memory\n");
#endif
}

}  // namespace
