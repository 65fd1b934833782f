// Runs the geodat program on text sources and reads back what it wrote.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"

namespace {

namespace fs = std::filesystem;

struct ran {
  int status;
  std::string out;  // standard output and standard error
};

// The build tree may lie under any path, blanks included.
std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ran geodat(const std::string& args) {
  std::string cmd =
      shellQuoted(std::string(VORN_BUILD_BIN) + "/geodat") + " " + args + " 2>&1";
  ran r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class GeodatTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/geodat_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(GeodatTool, SiteListRoundTrip) {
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
  EXPECT_EQ(listed.out, "CN\t80\nADS\t39\n");

  ran dumped = geodat("dump site " + path("site.dat") + " CN");
  EXPECT_EQ(dumped.out,
            "[CN]\ndomain:cn\nfull:www.example.cn @ads @cn\n"
            "regexp:^a\\x20b$ @cn\n7:odd\n");
  EXPECT_EQ(geodat("dump site " + path("site.dat") + " ADS").out,
            "[ADS]\nkeyword:ad @ads=false @rank=-3\n");

  std::vector<std::pair<int32_t, std::string>> calls;
  common::Error err = geodata::ReadSiteEntry(
      path("site.dat"), "CN", "cn",
      [&](int32_t t, std::string_view v) { calls.emplace_back(t, std::string(v)); });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, std::string>>{
                       {geodata::kFull, "www.example.cn"},
                       {geodata::kRegex, "^a\\x20b$"}}));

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

TEST_F(GeodatTool, Failures) {
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  std::string site = put("bad-site.txt", "[CN]\ncn\n");
  std::string ip = put("bad-ip.txt", "[CN]\n10.0.0.0/33\n");
  std::string outside = put("outside.txt", "domain:cn\n");
  std::string range = put("range.txt", "[R]\n10.0.0.9-10.0.0.1\n");
  const Case cases[] = {
      {"site " + site + " " + path("x.dat"), 1,
       "geodat: " + site + ":2: pattern needs a kind: kind:value\n"},
      {"ip " + ip + " " + path("x.dat"), 1,
       "geodat: " + ip + ":2: bad prefix\n"},
      {"site " + outside + " " + path("x.dat"), 1,
       "geodat: " + outside + ":1: line outside an entry\n"},
      {"ip " + range + " " + path("x.dat"), 1,
       "geodat: " + range + ":2: range ends before it starts\n"},
      {"raw " + path("none.dat") + " CN", 1,
       "geodat: common/geodata: failed to open " + path("none.dat") +
           " > open " + path("none.dat") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ran r = geodat(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  EXPECT_FALSE(fs::exists(path("x.dat")));
  EXPECT_EQ(geodat("frobnicate").status, 2);
}

}  // namespace
