/*
 * Checks the matcher kinds through New, and the group that asks several matchers in turn. Tables
 * of pattern, text and wanted answer cover the plain kinds and the regex options. For invalid
 * UTF-8 and for the compile error, the expected result is taken from RE2 itself at run time, so
 * those tests state agreement with the library and not a fixed outcome.
 */
#include "common/geodata/strmatcher/matchers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/geodata/strmatcher/matchergroup_simple.h"

namespace strmatcher {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. A failed build is recorded and gives
// null, which the table tests stop on before using the matcher.
MatcherPtr make(Type type, std::string_view pattern) {
  auto m = New(type, pattern);
  EXPECT_TRUE(m.has_value()) << pattern;
  return m ? *m : nullptr;
}

struct matchCase {
  Type type;
  const char* pattern;
  const char* text;
  bool want;
};

// The empty domain pattern follows from the dot rule: "com." has a dot at index 4 - 0 - 1 = 3 and
// matches, "com" has "m" at index 2 and does not, and the empty text matches by equal size.
TEST(MatchersTest, SimpleKinds) {
  const matchCase cases[] = {
      {Type::kDomain, "example.com", "example.com", true},
      {Type::kDomain, "example.com", "mail.example.com", true},
      {Type::kDomain, "example.com", "a.b.example.com", true},
      {Type::kDomain, "example.com", "myexample.com", false},
      {Type::kDomain, "example.com", "example.com.cn", false},
      {Type::kDomain, "example.com", "EXAMPLE.COM", false},
      {Type::kDomain, "example.com", "com", false},
      {Type::kDomain, "", "", true},
      {Type::kDomain, "", "com.", true},
      {Type::kDomain, "", "com", false},
      {Type::kFull, "", "", true},
      {Type::kFull, "", "a", false},
      {Type::kFull, "example.com", "example.com", true},
      {Type::kFull, "example.com", "mail.example.com", false},
      {Type::kSubstr, "", "", true},
      {Type::kSubstr, "", "anything", true},
      {Type::kSubstr, "oogl", "google.com", true},
      {Type::kSubstr, "oogl", "gogle.com", false},
  };
  for (const matchCase& c : cases) {
    MatcherPtr m = make(c.type, c.pattern);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Match(c.text), c.want)
        << m->String() << " on \"" << c.text << "\"";
    EXPECT_EQ(m->Pattern(), c.pattern);
    EXPECT_EQ(m->Type(), c.type);
  }
}

TEST(MatchersTest, TextForms) {
  EXPECT_EQ(make(Type::kFull, "a")->String(), "full:a");
  EXPECT_EQ(make(Type::kDomain, "a")->String(), "domain:a");
  EXPECT_EQ(make(Type::kSubstr, "a")->String(), "keyword:a");
  MatcherPtr re = make(Type::kRegex, "^a$");
  EXPECT_EQ(re->String(), "regexp:^a$");
  EXPECT_EQ(re->Pattern(), "^a$");
  EXPECT_EQ(re->Type(), Type::kRegex);
}

TEST(MatchersTest, NewFailures) {
  // The enum has a fixed underlying type, so casting 4, one past kRegex, is well defined and falls
  // through the switch in New.
  auto unknown = New(static_cast<Type>(4), "a");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown matcher type");

  // The compile error is RE2's own text, unchanged.
  RE2 bad("(", RE2::Quiet);
  // Comparing with a live RE2 error keeps the test valid if the library's wording changes.
  auto paren = New(Type::kRegex, "(");
  ASSERT_FALSE(paren);
  EXPECT_EQ(paren.error().Text(), bad.error());
  EXPECT_EQ(paren.error().origin(), "");
}

// The options RE2 compiles under: Perl classes and escapes, \p{...},
// anchors at the text's ends only, "." without newline, negated classes
// with it, folding only on request.
TEST(MatchersTest, RegexSyntaxOptions) {
  // Some rows turn on the search being unanchored: "(?:ab)+\z" matches xabab because only the end
  // is pinned. "[[:digit:]]{3}" fails on a12b, which has just two digits in a row.
  const matchCase cases[] = {
      {Type::kRegex, "[A-Z]+", "example", false},
      {Type::kRegex, "(?i)[A-Z]+", "example", true},
      {Type::kRegex, "^b$", "a\nb", false},
      {Type::kRegex, "^a$", "a\n", false},
      {Type::kRegex, "(?m)^b$", "a\nb", true},
      {Type::kRegex, "a.b", "a\nb", false},
      {Type::kRegex, "(?s)a.b", "a\nb", true},
      {Type::kRegex, "a[^x]b", "a\nb", true},
      {Type::kRegex, "a\\Db", "a\nb", true},
      {Type::kRegex, "^\\d+\\.\\w+$", "12.ab_c", true},
      {Type::kRegex, "\\bcn\\b", "a.cn", true},
      {Type::kRegex, "\\p{Greek}", "\xCE\xB1", true},
      {Type::kRegex, "\\pL", "123", false},
      {Type::kRegex, "(?:ab)+\\z", "xabab", true},
      {Type::kRegex, "(?P<tld>cn|jp)$", "a.jp", true},
      {Type::kRegex, "\\x{41}\\x42", "AB", true},
      {Type::kRegex, "[[:digit:]]{3}", "a12b", false},
  };
  for (const matchCase& c : cases) {
    MatcherPtr m = make(c.type, c.pattern);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Match(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

// Malformed bytes are where a guard that looks at raw bytes could part from RE2, which decodes
// runes. The plain RE2 object has the same syntax options but no prefilter, so a difference points
// at the prefilter.
TEST(MatchersTest, RegexMatchesInvalidUTF8AsRE2Does) {
  for (const char* pattern : {"\\xff", "^.$", "[^a]$", "a"}) {
    MatcherPtr m = make(Type::kRegex, pattern);
    RE2 re(pattern, RE2::Quiet);
    for (const std::string text : {"\xff", "a\xff", "\xff\xfe", "\xc3"}) {
      EXPECT_EQ(m->Match(text), RE2::PartialMatch(text, re))
          << pattern << " on " << text;
    }
  }
}

// Each matching text satisfies exactly one of the three matchers: shop.example.cn the first,
// ad.example.com the second, localhost the third. A group that stopped asking too early would
// therefore fail here.
TEST(SimpleMatcherGroupTest, MatchAny) {
  SimpleMatcherGroup empty;
  EXPECT_FALSE(empty.MatchAny(""));
  EXPECT_FALSE(empty.MatchAny("example.com"));

  SimpleMatcherGroup g;
  g.AddMatcher(make(Type::kRegex, "\\.cn$"), 0);
  g.AddMatcher(make(Type::kRegex, "^ads?\\."), 1);
  // The group only calls Match, so matcher kinds may be mixed.
  g.AddMatcher(make(Type::kFull, "localhost"), 2);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_TRUE(g.MatchAny("shop.example.cn"));
  EXPECT_TRUE(g.MatchAny("ad.example.com"));
  EXPECT_TRUE(g.MatchAny("localhost"));
  EXPECT_FALSE(g.MatchAny("example.com"));
  EXPECT_FALSE(g.MatchAny(""));
}

}  // namespace
}  // namespace strmatcher
