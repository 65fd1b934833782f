// Runs the built program through its standard streams.
#include <gtest/gtest.h>

#include <string>

#include "wayvane/testing.h"

namespace {

using wayvane::testing::RunWayvane;

TEST(WayvaneBinaryTest, TextVerdict) {
  auto r = RunWayvane(
      R"({"Address":"Example.COM.","Network":"tcp","Port":443,"Rules":[)"
      R"({"Type":"field","Network":"udp","OutboundTag":"direct"},)"
      R"({"Type":"field","Network":"tcp","OutboundTag":"vpn"}]})"
      "\n");
  EXPECT_EQ(r.status, 0);
  // The bytes C2 B7 are a middle dot in UTF-8. Rules are counted from 1, and the first is passed
  // over because it asks for udp while the query is tcp.
  EXPECT_EQ(r.out, "Proxy \xC2\xB7 #2 (fallback)\n");
  EXPECT_EQ(r.err, "");
}

TEST(WayvaneBinaryTest, DiagnosticDecision) {
  auto r = RunWayvane(
      R"({"Mode":"diagnostic","Address":"example.com","Network":"udp","Port":53,)"
      R"("Default":"vpn","Rules":[{"Type":"field","IP":["10.0.0.0/8"],"OutboundTag":"direct"}]})");
  EXPECT_EQ(r.status, 0);
  // The only rule needs an IP and the query has a name, so the decision rests on Default: rule 0
  // stands for no rule, and needsIP tells that an address could have changed the answer.
  EXPECT_EQ(r.out, R"({"action":"Proxy","rule":0,"reason":"fallback","needsIP":true})" "\n");
  EXPECT_EQ(r.err, "");
}

TEST(WayvaneBinaryTest, FailuresAreSilent) {
  // Valid on its own, so the inputs built from it fail only for what is added: a second object, or
  // blanks that bring the total to exactly 8 MiB. The last input differs in having a name where
  // this has an IP address, and that alone makes it fail.
  const std::string body = R"({"Address":"1.2.3.4","Network":"tcp","Port":443})";
  for (const std::string& input : {
           std::string("{\"Address\":"),
           std::string("not json"),
           body + body,
           std::string(""),
           body + std::string(8'388'608 - body.size(), ' '),
           "{\"Address\":\"" + std::string(8'000'000, 'a') + "\"}",
           std::string(100000, '['),
           std::string(R"({"Address":"example.com","Network":"tcp","Port":443})"),
       }) {
    auto r = RunWayvane(input);
    // Some inputs run to megabytes, so only the first 60 bytes go into a failure message.
    EXPECT_EQ(r.status, 1) << input.substr(0, 60);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Hostile queries at a scale that shows their faults: answers, statuses and
// silence. bench/hostile.sh runs the large ones under a memory cap.
TEST(WayvaneBinaryTest, HostileQueries) {
  // Joins the entries without the surrounding brackets. An entry goes in unescaped, so it must
  // already be valid inside a JSON string: four backslashes in the C++ literal are two in the JSON
  // and one in the expression.
  auto repeated = [](const std::string& entry, int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? ",\"" : "\"") + entry + "\"";
    return list;
  };
  auto query = [](const std::string& address, const std::string& rules) {
    return R"({"Address":")" + address + R"(","Network":"tcp","Port":443,"Rules":[)" +
           rules + "]}";
  };
  // Has no condition, so it takes whatever the rule before it leaves. An answer of "#2" thus shows
  // that the first rule was weighed and did not match, rather than making the query fail.
  const std::string catchAll = R"({"Type":"field","OutboundTag":"direct"})";
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string out;
  };
  // In the last case the raw string keeps \n as a JSON escape, which becomes a real line feed only
  // once parsed. It would break the one-line answer, so the query must fail with nothing printed.
  const Case cases[] = {
      {"one full pattern in every entry",
       query("example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":[)" +
                                repeated("full:example.com", 30000) + "]}"),
       0, "Proxy \xC2\xB7 #1 (domain/geosite)\n"},
      {"one domain pattern in every entry",
       query("a.example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":[)" +
                                  repeated("domain:example.com", 30000) + "]}"),
       0, "Proxy \xC2\xB7 #1 (domain/geosite)\n"},
      {"the same expression in every entry",
       query("www.example.cn", R"({"Type":"field","OutboundTag":"vpn","Domain":[)" +
                                   repeated("regexp:\\\\.cn$", 20000) + "]}"),
       0, "Proxy \xC2\xB7 #1 (domain/geosite)\n"},
      {"a keyword longer than any name",
       query("www.example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":["keyword:)" +
                                    std::string(1 << 18, 'a') + R"("]},)" + catchAll),
       0, "Direct \xC2\xB7 #2 (fallback)\n"},
      {"an expression of many classes",
       query("www.example.com", R"({"Type":"field","OutboundTag":"vpn","Domain":["regexp:)" +
                                    [] {
                                      std::string s;
                                      // Each class asks for one Braille character, so a plain
                                      // ASCII name cannot match and the second rule has to answer.
                                      for (int i = 0; i < 3000; ++i) s += "\\\\p{Braille}";
                                      return s;
                                    }() + R"("]},)" + catchAll),
       0, "Direct \xC2\xB7 #2 (fallback)\n"},
      {"a line feed in the action",
       query("1.2.3.4", R"({"Type":"field","OutboundTag":"vpn\nX"})"), 1, ""},
  };
  for (const Case& c : cases) {
    auto r = RunWayvane(c.input);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(WayvaneBinaryTest, InputJustUnderTheLimit) {
  const std::string body = R"({"Address":"1.2.3.4","Network":"tcp","Port":443})";
  // The blanks bring the input to 8,388,607 bytes, one less than the size refused in
  // FailuresAreSilent, so the two tests fix the limit from both sides.
  auto r = RunWayvane(body + std::string(8'388'607 - body.size(), ' '));
  EXPECT_EQ(r.status, 0);
  // With neither rules nor a Default the action is empty, which is why the line starts with a
  // blank.
  EXPECT_EQ(r.out, " \xC2\xB7 fallback\n");
}

TEST(WayvaneBinaryTest, UnwritableOutputIsAFailure) {
  // The same query succeeds in InputJustUnderTheLimit, so status 1 comes from the output alone.
  auto r = RunWayvane(R"({"Address":"1.2.3.4","Network":"tcp","Port":443})", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// A reader that went away ends neither mode by SIGPIPE: the text verdict's
// failed write is ignored, the diagnostic decision's is a failure.
TEST(WayvaneBinaryTest, ReaderGoneBeforeTheAnswer) {
  struct {
    const char* query;
    int status;
  } cases[] = {
      {R"({"Address":"1.2.3.4","Network":"tcp","Port":443})", 0},
      {R"({"Mode":"diagnostic","Address":"1.2.3.4","Network":"tcp","Port":443,"Default":"vpn"})",
       1},
  };
  for (const auto& c : cases) {
    // The output is not compared, since nobody is left to read it; only the status tells the two
    // modes apart.
    auto r = RunWayvane(c.query, false, true);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.err, "") << c.query;
  }
}

}  // namespace
