#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/geodata/strmatcher/regex_prefilter.h"
#include "common/geodata/strmatcher/regex_prefilter_internal.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/regex_syntax.h"

namespace strmatcher {
namespace {

// A byteSet of the given bytes; "\x7f" stands for 127 and everything above.
byteSet set(std::string_view bytes) {
  byteSet s;
  for (char c : bytes) s.add(static_cast<uint8_t>(c));
  return s;
}

std::shared_ptr<const RegexMatcher> compile(std::string_view pattern) {
  auto m = newRegexMatcher(pattern);
  EXPECT_TRUE(m.has_value()) << pattern;
  return m ? *m : nullptr;
}

TEST(ByteSetTest, HighBytesShareOneClass) {
  byteSet s;
  s.add(0xC3);
  EXPECT_TRUE(s.has(127));
  EXPECT_TRUE(s.has(0x80));
  EXPECT_TRUE(s.has(0xFF));
  EXPECT_FALSE(s.has(126));
  byteSet t = set("a");
  t.orWith(s);
  EXPECT_TRUE(t.has('a'));
  EXPECT_TRUE(t.has(0x90));
  EXPECT_TRUE(byteSet::all().has(0));
  EXPECT_TRUE(byteSet().empty());
}

struct guardCase {
  const char* pattern;
  std::vector<byteSet> tail;
  std::optional<byteSet> rest;
  std::vector<std::string> literals;
};

TEST(RegexPrefilterTest, DerivedGuardsAndLiterals) {
  const byteSet word = set("-0123456789abcdefghijklmnopqrstuvwxyz");
  const guardCase cases[] = {
      {"\\.cn$", {set("n"), set("c"), set(".")}, std::nullopt, {".cn"}},
      {"^[a-z0-9-]+$", {}, word, {}},
      {"^abc$", {set("c"), set("b"), set("a")}, byteSet(), {"abc"}},
      {"cn", {}, std::nullopt, {"cn"}},
      {"a$|b", {}, std::nullopt, {}},
      {"(?m)a$", {}, std::nullopt, {"a"}},
      {"^.*$", {}, std::nullopt, {}},
      {"(?i)k$", {set("Kk\x7f")}, std::nullopt, {}},
      {"ab+c", {}, std::nullopt, {"a", "b", "c"}},
      {"(foo|bar)baz", {}, std::nullopt, {"baz"}},
      {"(?i)abc", {}, std::nullopt, {}},
      {"a{0,3}b", {}, std::nullopt, {"b"}},
      // Longest first; equal lengths keep their order of discovery.
      {"x(yz)+w(uv){2}", {}, std::nullopt, {"yz", "uv", "x", "w"}},
      // A non-ASCII character may take up to four bytes, all of class 127.
      {"\xC3\xA9$", {set("\x7f")}, std::nullopt, {"\xC3\xA9"}},
      {"^a\\x{212A}?$",
       {set("a\x7f"), set("a\x7f"), set("a\x7f"), set("a\x7f"), set("a")},
       byteSet(),
       {"a"}},
      // U+FFFD gives no literal: the text may carry it in any form.
      {"a\\x{FFFD}$", {set("\x7f"), set("a\x7f")}, std::nullopt, {}},
      {"(?:\\.jp|\\.cn)\\z", {set("pn"), set("jc"), set(".")}, std::nullopt,
       {}},
      {"^$", {}, byteSet(), {}},
      {"$a$", {set("a")}, byteSet(), {"a"}},
      {"a^b$", {set("b")}, byteSet(), {"a", "b"}},
  };
  for (const guardCase& c : cases) {
    auto m = compile(c.pattern);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::vector<byteSet>(m->tail().begin(), m->tail().end()), c.tail)
        << c.pattern;
    EXPECT_EQ(m->rest(), c.rest) << c.pattern;
    EXPECT_EQ(m->literals(), c.literals) << c.pattern;
  }
}

struct applyCase {
  const char* pattern;
  const char* text;
  bool mayMatch;
  bool match;
};

TEST(RegexPrefilterTest, GuardAppliedToTexts) {
  const applyCase cases[] = {
      {"\\.cn$", "a.com", false, false},
      {"\\.cn$", "a.cn", true, true},
      {"\\.cn$", "cn", true, false},  // the guard passes, the engine refuses
      {"^[a-z0-9-]+$", "a_b.com", false, false},
      {"^[a-z0-9-]+$", "", true, false},
      {"^[a-z0-9-]+$", "abc-1", true, true},
      {"^abc$", "xabc", false, false},
      {"^abc$", "abc", true, true},
      {"(?i)k$", "boo\xE2\x84\xAA", true, true},
      {"(?i)k$", "bOOK", true, true},
      {"(?i)k$", "book.", false, false},
      {"\xC3\xA9$", "caf\xC3\xA9", true, true},
      {"\xC3\xA9$", "cafe", false, false},
  };
  for (const applyCase& c : cases) {
    auto m = compile(c.pattern);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mayMatch(c.text), c.mayMatch) << c.pattern << " / " << c.text;
    EXPECT_EQ(m->Match(c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(RegexPrefilterTest, UnparsedExpressionKeepsNoPrefilter) {
  // RE2 takes \Q...\E; the tree parser does not, so nothing is derived and
  // the engine alone decides.
  auto m = compile("\\Qa.b\\E$");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->literals().empty());
  EXPECT_TRUE(m->tail().empty());
  EXPECT_FALSE(m->rest().has_value());
  EXPECT_TRUE(m->Match("xa.b"));
  EXPECT_FALSE(m->Match("xaxb"));
}

TEST(RegexPrefilterTest, ExpressionPastTheParseBudgetRunsWithoutPrefilter) {
  // One class of many letter groups: small for RE2, which merges them, and
  // past the budget for the parse, which reads every group.
  std::string pattern = "[";
  for (int i = 0; i < 2000; ++i) pattern += "\\p{L}";
  pattern += "]x$";
  auto m = compile(pattern);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->literals().empty());
  EXPECT_TRUE(m->tail().empty());
  EXPECT_FALSE(m->rest().has_value());
  EXPECT_TRUE(m->Match("a.\xCE\xB1x"));  // U+03B1
  EXPECT_FALSE(m->Match("\xCE\xB1y"));
  EXPECT_FALSE(m->Match("x"));
  EXPECT_FALSE(m->Match("1x"));
}

TEST(TailBuilderTest, ChargeLimitAbandonsTheGuard) {
  tailBuilder b;
  for (int i = 0; i < tailBuilder::kMaxCharge; ++i) b.charge();
  EXPECT_FALSE(b.stopped);
  b.charge();
  EXPECT_TRUE(b.stopped);

  // Every round of a counted repetition is charged: 101 groups of a
  // thousand rounds each pass the limit, and the guard the expression would
  // otherwise have ({z} then seven {x}) is dropped.
  std::string many;
  for (int i = 0; i < 101; ++i) many += "(?:x{1000})";
  many += "z$";
  auto tree = parseRegex(many);
  ASSERT_TRUE(tree) << tree.error().Text();
  tailGuardResult g = tailGuard(**tree);
  EXPECT_TRUE(g.tail.empty());
  EXPECT_FALSE(g.rest.has_value());

  auto fewer = parseRegex(many.substr(std::string("(?:x{1000})").size() * 2));
  ASSERT_TRUE(fewer);
  tailGuardResult kept = tailGuard(**fewer);
  ASSERT_EQ(kept.tail.size(), 8u);
  EXPECT_EQ(kept.tail[0], set("z"));
  EXPECT_EQ(kept.tail[7], set("x"));
  EXPECT_FALSE(kept.rest.has_value());
}

TEST(TailBuilderTest, StepCarriesMultiByteCharacters) {
  tailBuilder b;
  tailWalk s{1u, false, false};
  s = b.step(s, set("\x7f"));
  // One non-ASCII character ends 1 to 4 bytes before the end; the bytes it
  // covers before its last are of class 127.
  EXPECT_EQ(s.mask, 0b11110u);
  EXPECT_EQ(b.positions[0], set("\x7f"));
  EXPECT_EQ(b.positions[1], set("\x7f"));
  EXPECT_EQ(b.positions[3], set("\x7f"));
  EXPECT_TRUE(b.positions[4].empty());

  tailBuilder far;
  tailWalk t{1u << 6, false, false};
  t = far.step(t, set("\x7f"));
  EXPECT_EQ(t.mask, 1u << 7);
  EXPECT_TRUE(t.overflow);
  EXPECT_TRUE(far.rest.has(127));
  t = far.step(t, set("q"));
  EXPECT_TRUE(far.rest.has('q'));
}

// The prefilter only turns true into false where RE2 says false too.
TEST(RegexPrefilterTest, AgreesWithRE2) {
  const char* patterns[] = {
      "\\.cn$",           "^[a-z0-9-]+\\.com$", "(?i)^WWW\\.",
      "(^|\\.)ads?\\d*\\.", "^(?:[^.]+\\.)?example\\.(?:com|net)$",
      "(?i)k[a-z]{2,4}$", "[^\\x00-\\x7F]$",     "\\p{Han}+\\.cn$",
      "\\bcn$",           "^.{3,}\\.org$",      "(?s).\\z",
      "(?m)^a$|b$",       "x{2}y?$",            "(?i)stra\xC3\x9F" "e$",
  };
  const char* texts[] = {
      "",           "cn",          "a.cn",        "a.cn.",  "www.x.com",
      "WWW.X.COM",  "ads1.x.com",  "x.ads.y",     "example.com",
      "a.example.net", "b.a.example.com", "kelvin", "\xE2\x84\xAA" "ab",
      "caf\xC3\xA9", "\xE4\xB8\xAD.cn", "abc.org",  "ab.org", "a\nb",
      "xxy",        "xx",          "STRASSE",     "stra\xE1\xBA\x9E" "e",
      "\xff",       "a\xff.cn",
  };
  for (const char* p : patterns) {
    auto m = compile(p);
    ASSERT_NE(m, nullptr);
    for (const char* t : texts) {
      const bool engine = RE2::PartialMatch(t, m->regexp());
      EXPECT_EQ(m->Match(t), engine) << p << " / " << t;
      if (engine) {
        EXPECT_TRUE(m->mayMatch(t)) << p << " / " << t;
      }
    }
  }
}

// Judged without compiling, an expression is refused only for texts it
// cannot match: over expressions of the shapes lists use and of shapes the
// source-text reading must give up on (flags, alternation at the top,
// quoting, escapes, classes holding "]", quantified escapes), and texts
// around their literals.
TEST(RegexPrefilterTest, AdmissionIsASupersetOfMatching) {
  const char* patterns[] = {
      "^ad[sv]?[0-9]*\\.monthly\\.", "petworld-[a-z]+\\.",
      "^(.+\\.)?exam[0-9]*\\.(com|net)$", "(^|\\.)exact(cdn|img)[0-9]?\\.",
      "ab|cd", "(?i)AB", "(?i:AB)c", "a\\Q+b\\E", "\\x61b", "\\p{L}b",
      "[]a]b", "[^]x]yz", "ab*c", "ab+c", "ab?c", "ab{0,2}c", "a\\.?b",
      "a\\.b", "a.b", "\\bab\\b", "(ab", "a)b", "[ab", "ab{", "a b",
      "caf\xC3\xA9", "A", "x-y_z", "(?:ab)*cd", "a\\-b",
  };
  const char* texts[] = {
      "", "ad.monthly.com", "ads12.monthly.x", "petworld-abc.com",
      "exam1.com", "x.exam.net", "a.exactimg1.b", "ab", "cd", "AB", "abc",
      "ABc", "a+b", "aab", "xb", "]b", "ab", "yz", "xyz", "ac", "abbc",
      "a.b", "axb", "a b", "caf\xC3\xA9", "A", "x-y_z", "ababcd", "cd",
      "a-b", "www.example.com",
  };
  for (const char* p : patterns) {
    RE2 re(p, RE2::Quiet);
    for (const char* t : texts) {
      const std::string text = t;
      if (re.ok() && RE2::PartialMatch(text, re)) {
        EXPECT_TRUE(RegexPrefilterAdmits(p, std::span(&text, 1)))
            << p << " / " << t;
      }
    }
  }
  const std::string name = "www.example.com";
  EXPECT_FALSE(RegexPrefilterAdmits("^ad[sv]?[0-9]*\\.monthly\\.",
                                    std::span(&name, 1)));
  EXPECT_FALSE(RegexPrefilterAdmits("\\.cn$", std::span(&name, 1)));
  EXPECT_TRUE(RegexPrefilterAdmits("(", std::span(&name, 1)));
}

// An expression written together with a text it matches, from a small
// grammar of the constructs the prefilter reasons about: literals, classes,
// the dot, every quantifier, groups, alternation inside a group and at the
// top, anchors and (?i).
struct regexSample {
  std::string pattern;
  std::string text;
};

class regexGrammar {
 public:
  explicit regexGrammar(uint32_t seed) : rng_(seed) {}

  regexSample expression() {
    regexSample out = sequence(2);
    if (pick(5) == 0) {  // alternation at the top
      regexSample other = sequence(2);
      if (pick(2) == 0) out.text = other.text;
      out.pattern += "|" + other.pattern;
    }
    if (pick(4) == 0) {
      out.pattern = "(?i)" + out.pattern;
      for (char& c : out.text) {
        if (pick(2) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      }
    }
    return out;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  regexSample sequence(int depth) {
    regexSample out;
    if (pick(6) == 0) out.pattern = "^";
    const size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; ++i) {
      regexSample a = quantified(depth);
      out.pattern += a.pattern;
      out.text += a.text;
    }
    if (pick(6) == 0) out.pattern += "$";
    return out;
  }

  regexSample quantified(int depth) {
    regexSample a = atom(depth);
    const char* quantifiers[] = {"*", "+", "?", "{2}", "{0,2}", "{1,}", "*?"};
    const size_t q = pick(12);
    if (q >= 7) return a;
    // The atom is grouped so that the quantifier takes all of it.
    const std::string group = "(?:" + a.pattern + ")" + quantifiers[q];
    const size_t repeats[] = {pick(3), 1 + pick(2), pick(2), 2, pick(3), 1 + pick(2), pick(2)};
    std::string text;
    for (size_t i = 0; i < repeats[q]; ++i) text += a.text;
    return {group, text};
  }

  regexSample atom(int depth) {
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0:
      case 1: {
        const char c = "abcxyz"[pick(6)];
        return {std::string(1, c), std::string(1, c)};
      }
      case 2:
        return {"\\.", "."};
      case 3: {
        const char* classes[] = {"[a-c]", "[^a]", "[0-9]", ".", "\\d", "[x-z.]"};
        const char* texts[] = {"b", "q", "7", "k", "3", "."};
        const size_t k = pick(6);
        return {classes[k], texts[k]};
      }
      case 4:
        return {"-", "-"};
      case 5: {
        regexSample a = sequence(depth - 1), b = sequence(depth - 1);
        // A group's anchors are not what the text is built around.
        for (auto* s : {&a, &b}) {
          std::erase(s->pattern, '^');
          std::erase(s->pattern, '$');
        }
        return {"(?:" + a.pattern + "|" + b.pattern + ")",
                pick(2) == 0 ? a.text : b.text};
      }
      default: {
        regexSample a = sequence(depth - 1);
        std::erase(a.pattern, '^');
        std::erase(a.pattern, '$');
        return {"(" + a.pattern + ")", a.text};
      }
    }
  }

  std::mt19937 rng_;
};

// Generated expressions, each over the text built to match it, that text
// inside others, cut, and the texts of other expressions: wherever RE2
// finds a match, the prefilter (the compiled one and the judgement without
// compiling, over one text and over several) must let the text through,
// and the compiled matcher must answer as RE2.
TEST(RegexPrefilterTest, GeneratedExpressionsAgainstRE2) {
  regexGrammar grammar(3);
  std::vector<regexSample> samples;
  for (int i = 0; i < 400; ++i) samples.push_back(grammar.expression());
  for (size_t i = 0; i < samples.size(); ++i) {
    const regexSample& s = samples[i];
    RE2 re(s.pattern, RE2::Quiet);
    ASSERT_TRUE(re.ok()) << s.pattern;
    std::vector<std::string> texts = {s.text, "w." + s.text + ".com",
                                      s.text.substr(0, s.text.size() / 2),
                                      s.text.empty() ? "" : s.text.substr(1),
                                      samples[(i + 1) % samples.size()].text,
                                      "www.example.com"};
    auto m = compile(s.pattern);
    ASSERT_NE(m, nullptr);
    for (const std::string& t : texts) {
      const bool engine = RE2::PartialMatch(t, re);
      EXPECT_EQ(m->Match(t), engine) << s.pattern << " / " << t;
      if (!engine) continue;
      EXPECT_TRUE(m->mayMatch(t)) << s.pattern << " / " << t;
      EXPECT_TRUE(RegexPrefilterAdmits(s.pattern, std::span(&t, 1)))
          << s.pattern << " / " << t;
      const std::string pair[] = {"unrelated.example", t};
      EXPECT_TRUE(RegexPrefilterAdmits(s.pattern, pair))
          << s.pattern << " / " << t << " second of two";
    }
  }
}

}  // namespace
}  // namespace strmatcher
