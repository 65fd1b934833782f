/*
 * Pins the helper's pure rules with literal inputs: who counts as the enrolled user, how a route
 * line decodes, and which networks are acceptable. Most cases sit in tables run by one loop, which
 * streams the input into the assertion so that a failing row can be found. parseRoutes applies
 * validNetwork to the entries it decoded, so the error table shows which of the two messages wins,
 * while the last table exercises the network rule by itself.
 */
#include "burrowd/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "burrowd/testing.h"

namespace burrowd {
namespace {

// The record is a std::string because one row holds an embedded NUL, which a C string would cut
// off. The 2^64 + 501 row would equal 501 if the sum wrapped in 64 bits; parsing stops at its
// eleventh digit, where 18446744073 exceeds UINT32_MAX. At the length bound, 3 digits and 61
// blanks make 64 bytes and pass, while 62 blanks make 65 and fail.
TEST(EnrolledUserTest, Record) {
  struct Case {
    std::string record;
    uint32_t peer, console;
    bool want;
  } cases[] = {
      {"  501\n", 501, 501, true},
      {"501", 501, 501, true},
      {"\t501\r\n", 501, 501, true},
      // White space is Unicode's, whole sequences only.
      {"\xc2\xa0" "501\xe3\x80\x80", 501, 501, true},   // U+00A0, U+3000
      {"\v\f501\xc2\x85", 501, 501, true},              // U+0085
      {"501\x85", 501, 501, false},                     // a lone byte
      {"\xa0" "501", 501, 501, false},
      {"\xe2\x80\x8b" "501", 501, 501, false},            // zero width space
      {"500", 500, 500, true},
      {"4294967295", 4294967295u, 4294967295u, true},
      {"4294967296", 0, 0, false},
      {"18446744073709552117", 501, 501, false},  // 2^64 + 501: no wrapping
      {"501a", 501, 501, false},
      {"+501", 501, 501, false},
      {"-501", 501, 501, false},
      {"0x1f5", 501, 501, false},
      {"5 01", 501, 501, false},
      {"499", 499, 499, false},
      {"0", 0, 0, false},
      {"", 0, 0, false},
      {" \n", 0, 0, false},
      {"501", 502, 502, false},  // another user
      {"501", 501, 502, false},  // console belongs to someone else
      {std::string("501\0", 4), 501, 501, false},
      // Blanks around the uid count towards the bound.
      {"501" + std::string(kMaxRecordBytes - 3, ' '), 501, 501, true},
      {"501" + std::string(kMaxRecordBytes - 2, ' '), 501, 501, false},
      {std::string(kMaxRecordBytes, '0') + "501", 501, 501, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enrolledUser(c.record, c.peer, c.console), c.want)
        << "record '" << c.record << "' peer " << c.peer;
  }
}

TEST(ParseRoutesTest, Errors) {
  struct Case {
    std::string line;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"[\"0.0.0.0/1\",\"128.0.0.0/1\",\"::/1\",\"8000::/1\"]\n", nullptr},
      {"  [ \"10.0.0.0/8\" ] \r\n", nullptr},
      {"[\"\\u0031\\u0030.0.0.0/8\"]", nullptr},  // JSON escapes decode first
      {"[]\n", "invalid route list"},
      {"null\n", "invalid route list"},
      {"", "invalid route list"},
      {"{}", "invalid route list"},
      {"\"10.0.0.0/8\"", "invalid route list"},
      {"[\"10.0.0.0/8\"] x", "invalid route list"},
      {"[\"10.0.0.0/8\"][]", "invalid route list"},
      {"[\"10.0.0.0/8\",]", "invalid route list"},
      {"[10]", "invalid route list"},
      {"[[\"10.0.0.0/8\"]]", "invalid route list"},
      {"[\"10.0.0.0\"]", "invalid route list"},
      {"[\"10.0.0.0/33\"]", "invalid route list"},
      {"[\"010.0.0.0/8\"]", "invalid route list"},
      {"[\"10.0.0.0/08\"]", "invalid route list"},
      {"[\"fe80::%eth0/1\"]", "invalid route list"},
      {"[\" 10.0.0.0/8\"]", "invalid route list"},
      // A decoding failure anywhere wins over an invalid network before it.
      {"[\"10.0.0.1/8\", 5]", "invalid route list"},
      {"[\"10.0.0.1/8\"]", "invalid network"},
      {"[\"0.0.0.0/0\"]", "invalid network"},
      {"[\"::/0\"]", "invalid network"},
      {"[\"2000::/3\"]", "invalid network"},
      {"[\"::/2\"]", "invalid network"},
      {"[\"8000::1/1\"]", "invalid network"},
      {"[\"::ffff:0.0.0.0/1\"]", "invalid network"},  // mapped counts as IPv6
      // route shifts a network number whose first byte is 0 up a byte, so
      // only 0.0.0.0 itself may stand in 0.0.0.0/8.
      {"[\"0.0.0.0/8\",\"0.0.0.0/16\",\"0.0.0.0/32\"]", nullptr},
      {"[\"0.128.0.0/9\"]", "invalid network"},
      {"[\"0.0.0.1/32\"]", "invalid network"},
      {"[\"0.0.1.0/24\"]", "invalid network"},
      {"[\"0.255.255.255/32\"]", "invalid network"},
      {"[\"1.0.0.0/8\"]", nullptr},
      {"[\"\"]", "invalid network"},
      {"[null]", "invalid network"},
      {"[\"10.0.0.0/8\", null]", "invalid network"},
  };
  for (const Case& c : cases) {
    auto got = parseRoutes(c.line);
    if (c.err == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, so an accepted line
      // does not reach it.
      EXPECT_TRUE(got.has_value()) << c.line << ": " << got.error().message();
    } else {
      // ASSERT leaves the test here, because the next line reads an error that an accepted line
      // does not have.
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error().message(), c.err) << c.line;
    }
  }
}

// The first entry is spelled with redundant zero groups to show that the result holds the parsed
// address, not the client's text.
TEST(ParseRoutesTest, KeepsOrderAndCanonicalForm) {
  auto got = parseRoutes("[\"8000:0:0::/1\",\"192.168.0.0/16\",\"::/1\"]\n");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].String(), "8000::/1");
  EXPECT_EQ((*got)[1].String(), "192.168.0.0/16");
  EXPECT_EQ((*got)[2].String(), "::/1");
  EXPECT_TRUE((*got)[1].addr.Is4());
}

TEST(ParseRoutesTest, ListSizeBounds) {
  EXPECT_TRUE(parseRoutes(testing::RouteList(1)).has_value());
  auto full = parseRoutes(testing::RouteList(kMaxRoutes));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kMaxRoutes);
  // With 4096 entries stored, the loop in parseRoutes refuses as soon as it sees another element,
  // before decoding it.
  auto over = parseRoutes(testing::RouteList(kMaxRoutes + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "invalid route list");
}

TEST(ValidNetworkTest, Table) {
  struct Case {
    const char* prefix;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", true},     {"10.0.0.1/32", true},
      {"128.0.0.0/1", true},    {"0.0.0.0/1", true},
      {"::/1", true},           {"8000::/1", true},
      {"10.0.0.1/8", false},    {"0.0.0.0/0", false},
      {"::/0", false},          {"::/128", false},
      {"2001:db8::/32", false}, {"::ffff:10.0.0.0/104", false},
      {"255.255.255.255/32", true}, {"255.255.255.254/31", true},
      {"255.255.255.255/31", false}, {"11.0.0.0/7", false},
      {"8000::1/1", false},     {"::1/1", false},
  };
  for (const Case& c : cases) {
    auto p = common::net::ParsePrefix(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(validNetwork(*p), c.want) << c.prefix;
  }
  // parseRoutes stores nullopt for a null or empty entry and relies on this answer before it
  // dereferences the entry.
  EXPECT_FALSE(validNetwork(std::nullopt));
}

}  // namespace
}  // namespace burrowd
