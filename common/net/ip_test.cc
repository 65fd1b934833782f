/*
 * Runs tables of accepted and refused literals through the parsers and compares the canonical
 * text, the mapped form and prefix matching. Accepted addresses are checked by formatting them
 * again, so those rows exercise String as well as ParseAddr.
 */
#include "common/net/ip.h"

#include <gtest/gtest.h>

namespace common::net {
namespace {

TEST(ParseAddrTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    bool is4;
    // Differs from text where the form is not canonical: "1:2:3:4:5:6:7::" comes back ending in
    // ":7:0", because a single zero group is not shortened.
    const char* canonical;
  } cases[] = {
      {"1.2.3.4", true, true, "1.2.3.4"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"01.2.3.4", false},
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"1.2.3.4%eth0", false},
      {"::", true, false, "::"},
      {"::1", true, false, "::1"},
      {"1::", true, false, "1::"},
      {"2001:db8::1", true, false, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", true, false, "2001:db8::1"},
      {"1:2:3:4:5:6:7::", true, false, "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4:5:6:7:8", true, false, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7", false},
      {"1::2::3", false},
      {":1::", false},
      {"1:", false},
      {"12345::", false},
      {"::ffff:10.0.0.1", true, false, "::ffff:a00:1"},
      {"::ffff:010.0.0.1", false},
      {"1:2:3:4:5:6:1.2.3.4", true, false, "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"::1.2.3.4:5", false},
      {"fe80::1%en0", true, false, "fe80::1%en0"},
      {"fe80::1%", false},
      {"[::1]", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.text);
    // Fatal on mismatch, since the checks below dereference a.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // Refused rows leave is4 false and canonical null, so they must not reach the comparisons.
    if (!c.ok) continue;
    EXPECT_EQ(a->Is4(), c.is4) << c.text;
    EXPECT_EQ(a->String(), c.canonical) << c.text;
  }
}

TEST(ParseAddrTest, MappedAndSixteenByteForm) {
  auto m = ParseAddr("::ffff:10.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Is4In6());
  EXPECT_TRUE(m->Unmap().Is4());
  EXPECT_EQ(m->Unmap().String(), "10.0.0.1");
  auto v4 = ParseAddr("10.0.0.1");
  // The bytes agree although the two addresses are unequal, as operator== also compares the
  // family.
  EXPECT_EQ(v4->As16(), m->As16());
  // The explicit length is needed because the expected bytes contain zeros.
  EXPECT_EQ(v4->Bytes(), std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(m->Bytes().size(), 16u);
  // Only the twelve bytes of the mapped prefix, each of them, make an
  // address IPv4-mapped.
  const struct {
    // The unmapped rows depart from the prefix at different bytes: "::fffe:" at byte 11, "::feff:"
    // at byte 10, "::1:ffff:" at byte 9 and "1::ffff:" at byte 1.
    const char* text;
    bool mapped;
  } rows[] = {
      {"::ffff:0.0.0.0", true},    {"::ffff:255.255.255.255", true},
      {"::fffe:10.0.0.1", false},  {"::feff:10.0.0.1", false},
      {"::1:ffff:10.0.0.1", false}, {"1::ffff:10.0.0.1", false},
      {"::10.0.0.1", false},
  };
  for (const auto& row : rows) {
    auto a = ParseAddr(row.text);
    ASSERT_TRUE(a) << row.text;
    EXPECT_EQ(a->Is4In6(), row.mapped) << row.text;
    // Unmap returns an unmapped address unchanged, so it stays IPv6.
    EXPECT_EQ(a->Unmap().Is4(), row.mapped) << row.text;
  }
}

TEST(PrefixTest, ParseMaskContain) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*ParseAddr("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("::ffff:10.0.0.1")));  // other family
  EXPECT_TRUE(ParsePrefix("8000::/1"));
  EXPECT_TRUE(ParsePrefix("::1/128"));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0"));
  // Covers lengths over the family's limit, a leading zero, an empty length, a missing slash and a
  // sign. "fe80::/10%x" fails on its four-character length, while "fe80::%x/10" has a valid
  // address that is refused for its zone.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "10.0.0.0",
                          "10.0.0.0/+8", "fe80::/10%x", "fe80::%x/10",
                          "::/129"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace common::net
