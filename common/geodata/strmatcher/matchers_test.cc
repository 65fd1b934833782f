#include "common/geodata/strmatcher/matchers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "common/geodata/strmatcher/matchergroup_simple.h"

namespace strmatcher {
namespace {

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

TEST(MatchersTest, SimpleKinds) {
  const matchCase cases[] = {
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "mail.example.com", true},
      {Type::Domain, "example.com", "a.b.example.com", true},
      {Type::Domain, "example.com", "myexample.com", false},
      {Type::Domain, "example.com", "example.com.cn", false},
      {Type::Domain, "example.com", "EXAMPLE.COM", false},
      {Type::Domain, "example.com", "com", false},
      {Type::Domain, "", "", true},
      {Type::Domain, "", "com.", true},
      {Type::Domain, "", "com", false},
      {Type::Full, "", "", true},
      {Type::Full, "", "a", false},
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "mail.example.com", false},
      {Type::Substr, "", "", true},
      {Type::Substr, "", "anything", true},
      {Type::Substr, "oogl", "google.com", true},
      {Type::Substr, "oogl", "gogle.com", false},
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
  EXPECT_EQ(make(Type::Full, "a")->String(), "full:a");
  EXPECT_EQ(make(Type::Domain, "a")->String(), "domain:a");
  EXPECT_EQ(make(Type::Substr, "a")->String(), "keyword:a");
  MatcherPtr re = make(Type::Regex, "^a$");
  EXPECT_EQ(re->String(), "regexp:^a$");
  EXPECT_EQ(re->Pattern(), "^a$");
  EXPECT_EQ(re->Type(), Type::Regex);
}

TEST(MatchersTest, NewFailures) {
  auto unknown = New(static_cast<Type>(4), "a");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown matcher type");

  // The compile error is RE2's own text, unchanged.
  RE2 bad("(", RE2::Quiet);
  auto paren = New(Type::Regex, "(");
  ASSERT_FALSE(paren);
  EXPECT_EQ(paren.error().Text(), bad.error());
  EXPECT_EQ(paren.error().origin(), "");
}

// The options RE2 compiles under: Perl classes and escapes, \p{...},
// anchors at the text's ends only, "." without newline, negated classes
// with it, folding only on request.
TEST(MatchersTest, RegexSyntaxOptions) {
  const matchCase cases[] = {
      {Type::Regex, "[A-Z]+", "example", false},
      {Type::Regex, "(?i)[A-Z]+", "example", true},
      {Type::Regex, "^b$", "a\nb", false},
      {Type::Regex, "^a$", "a\n", false},
      {Type::Regex, "(?m)^b$", "a\nb", true},
      {Type::Regex, "a.b", "a\nb", false},
      {Type::Regex, "(?s)a.b", "a\nb", true},
      {Type::Regex, "a[^x]b", "a\nb", true},
      {Type::Regex, "a\\Db", "a\nb", true},
      {Type::Regex, "^\\d+\\.\\w+$", "12.ab_c", true},
      {Type::Regex, "\\bcn\\b", "a.cn", true},
      {Type::Regex, "\\p{Greek}", "\xCE\xB1", true},
      {Type::Regex, "\\pL", "123", false},
      {Type::Regex, "(?:ab)+\\z", "xabab", true},
      {Type::Regex, "(?P<tld>cn|jp)$", "a.jp", true},
      {Type::Regex, "\\x{41}\\x42", "AB", true},
      {Type::Regex, "[[:digit:]]{3}", "a12b", false},
  };
  for (const matchCase& c : cases) {
    MatcherPtr m = make(c.type, c.pattern);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Match(c.text), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(MatchersTest, RegexMatchesInvalidUTF8AsRE2Does) {
  for (const char* pattern : {"\\xff", "^.$", "[^a]$", "a"}) {
    MatcherPtr m = make(Type::Regex, pattern);
    RE2 re(pattern, RE2::Quiet);
    for (const std::string text : {"\xff", "a\xff", "\xff\xfe", "\xc3"}) {
      EXPECT_EQ(m->Match(text), RE2::PartialMatch(text, re))
          << pattern << " on " << text;
    }
  }
}

TEST(SimpleMatcherGroupTest, MatchAny) {
  SimpleMatcherGroup empty;
  EXPECT_FALSE(empty.MatchAny(""));
  EXPECT_FALSE(empty.MatchAny("example.com"));

  SimpleMatcherGroup g;
  g.AddMatcher(make(Type::Regex, "\\.cn$"), 0);
  g.AddMatcher(make(Type::Regex, "^ads?\\."), 1);
  g.AddMatcher(make(Type::Full, "localhost"), 2);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_TRUE(g.MatchAny("shop.example.cn"));
  EXPECT_TRUE(g.MatchAny("ad.example.com"));
  EXPECT_TRUE(g.MatchAny("localhost"));
  EXPECT_FALSE(g.MatchAny("example.com"));
  EXPECT_FALSE(g.MatchAny(""));
}

}  // namespace
}  // namespace strmatcher
