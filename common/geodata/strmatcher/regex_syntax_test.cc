/*
 * Checks the parser from several sides: the exact tree it builds, compared as text; its verdict
 * beside that of the linked RE2 on the same pattern; and its limits on tree size and nesting.
 * Unicode classes and fold orbits are checked at chosen code points. Most tests loop over a table
 * of cases with EXPECT, so one bad row does not hide the rest.
 */
#include "common/geodata/strmatcher/regex_syntax.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

namespace strmatcher {
namespace {

// A compact rendering of a tree: ops by name, literals as code points,
// classes as ranges.
std::string dump(const regexNode& n) {
  // Indexed by the number of the op, so the order must follow regexOp: an op added in the middle
  // of the enum shifts the names after it.
  static const char* kNames[] = {
      "nomatch", "empty", "lit",  "class", "dotnl", "dot",   "bol",
      "eol",     "bot",   "eot",  "wb",    "nwb",   "cap",   "star",
      "plus",    "quest", "rep",  "cat",   "alt",
  };
  std::string out = kNames[static_cast<int>(n.op)];
  if (n.op == regexOp::kLiteral) {
    out += n.foldCase ? "/i{" : "{";
    for (char32_t c : n.runes) {
      // Code points outside printable ASCII are written in decimal between angle brackets, so
      // U+1F600 shows as <128512> and a newline as <10>.
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        out += "<" + std::to_string(static_cast<uint32_t>(c)) + ">";
      }
    }
    return out + "}";
  }
  if (n.op == regexOp::kCharClass) {
    out += "{";
    for (const runeRange& r : n.ranges) {
      // Bounds are decimal code points, which is why classes that reach the last one end in
      // 1114111, that is 0x10FFFF.
      out += std::to_string(static_cast<uint32_t>(r.lo));
      if (r.hi != r.lo) out += "-" + std::to_string(static_cast<uint32_t>(r.hi));
      out += " ";
    }
    // Drops the space after the last range; a class without ranges has none, and popping would eat
    // the brace.
    if (!n.ranges.empty()) out.pop_back();
    return out + "}";
  }
  // An open upper bound prints as -1, so d{3,} reads rep3,-1.
  if (n.op == regexOp::kRepeat) {
    out += std::to_string(n.min) + "," + std::to_string(n.max);
  }
  if (!n.subs.empty()) {
    out += "{";
    for (const auto& s : n.subs) out += dump(*s) + " ";
    // Each child left a space behind it, and the last of these becomes the closing brace.
    out.back() = '}';
  }
  return out;
}

std::string parsed(std::string_view pattern) {
  auto tree = parseRegex(pattern);
  // A failed parse turns into text that equals no expected tree, so the mismatch shows the
  // parser's reason.
  if (!tree) return "error: " + tree.error().Text();
  return dump(**tree);
}

TEST(RegexSyntaxTest, Trees) {
  const struct {
    const char* pattern;
    const char* tree;
  } cases[] = {
      {"", "empty"},
      {"abc", "lit{abc}"},
      {"ab+c", "cat{lit{a} plus{lit{b}} lit{c}}"},
      {"x[.]y\\.z", "lit{x.y.z}"},
      {"a(?:bc)d", "lit{abcd}"},
      {"a(b)c", "cat{lit{a} cap{lit{b}} lit{c}}"},
      {"(?i)ab1", "lit/i{ab1}"},
      {"a(?i)b|c", "alt{cat{lit{a} lit/i{b}} lit/i{c}}"},
      {"(?i:a)b", "cat{lit/i{a} lit{b}}"},
      {"a|", "alt{lit{a} empty}"},
      {"(?P<tld>cn)", "cap{lit{cn}}"},
      {"(?P<a>x)(?P<a>y)", "cat{cap{lit{x}} cap{lit{y}}}"},
      {"a*?b??c{2,5}d{3,}e{0}", "cat{star{lit{a}} quest{lit{b}} rep2,5{lit{c}} "
                                "rep3,-1{lit{d}} rep0,0{lit{e}}}"},
      {"a{,2}", "lit{a{,2}}"},
      {"^*", "star{bot}"},
      {"^a$", "cat{bot lit{a} eot}"},
      {"\\Aa\\z", "cat{bot lit{a} eot}"},
      {"(?m)^a$", "cat{bol lit{a} eol}"},
      {"\\ba\\B", "cat{wb lit{a} nwb}"},
      {".(?s:.)", "cat{dotnl dot}"},
      {"\\d", "class{48-57}"},
      {"\\s", "class{9-10 12-13 32}"},
      {"\\W", "class{0-47 58-64 91-94 96 123-1114111}"},
      {"[^a]", "class{0-96 98-1114111}"},
      {"[]a]", "class{93 97}"},
      {"[a-]", "class{45 97}"},
      {"[\\d-z]", "class{45 48-57 122}"},
      {"[[:xdigit:]]", "class{48-57 65-70 97-102}"},
      {"[[:^alpha:]]", "class{0-64 91-96 123-1114111}"},
      {"(?i)k", "lit/i{k}"},
      {"(?i)[k]", "class{75 107 8490}"},
      {"(?i)[^k]", "class{0-74 76-106 108-8489 8491-1114111}"},
      {"(?i)[\\x{212A}]", "class{75 107 8490}"},
      {"(?i)[a-c]", "class{65-67 97-99}"},
      {"\\x41\\x{1F600}\\n\\t", "lit{A<128512><10><9>}"},
      {"\\p{Any}", "class{0-1114111}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.pattern), c.tree) << c.pattern;
  }
}

// Looks up single code points instead of comparing the whole set, because the ranges of a script
// can grow with the Unicode version of the installed ICU.
TEST(RegexSyntaxTest, UnicodeClassesFromICU) {
  auto greek = parseRegex("\\p{Greek}");
  ASSERT_TRUE(greek);
  const auto& r = (*greek)->ranges;
  auto has = [&](char32_t c) {
    return std::any_of(r.begin(), r.end(), [&](const runeRange& x) {
      return x.lo <= c && c <= x.hi;
    });
  };
  EXPECT_TRUE(has(0x03B1));
  EXPECT_TRUE(has(0x03A3));
  EXPECT_FALSE(has('a'));

  auto notLetter = parseRegex("\\PL");
  ASSERT_TRUE(notLetter);
  // No code point below A is a letter, so the complement must open with the range from 0 to @, the
  // one just before A.
  EXPECT_EQ((*notLetter)->ranges.front(), (runeRange{0, '@'}));
}

// The orbit leaves out the code point asked about, so '1', which has no other case, gives an empty
// list. The rows for k, K and U+212A check that each member leads to the other two.
TEST(RegexSyntaxTest, FoldOrbit) {
  const struct {
    char32_t c;
    std::vector<char32_t> orbit;
  } cases[] = {
      {'k', {'K', 0x212A}},
      {'K', {'k', 0x212A}},
      {0x212A, {'K', 'k'}},
      {'s', {'S', 0x017F}},
      {'a', {'A'}},
      {'1', {}},
      {0x03A3, {0x03C2, 0x03C3}},
      {'i', {'I'}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    appendFoldOrbit(c.c, got);
    // Sorted because the order of the orbit is not promised; the expected lists are in ascending
    // order for the same reason.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.orbit) << static_cast<uint32_t>(c.c);
  }
}

// The parser never accepts what RE2 refuses, and refuses what it cannot
// read exactly.
TEST(RegexSyntaxTest, AcceptsWhatRE2Accepts) {
  // `re2` is whether RE2 compiles the pattern and `parses` whether this parser does. True with
  // false is allowed and only costs the prefilter; false with true would break the parser's
  // contract.
  const struct {
    const char* pattern;
    bool re2;
    bool parses;
  } cases[] = {
      // Valid, and read.
      {"", true, true},
      {"a|b|", true, true},
      {"()", true, true},
      {"(|a)", true, true},
      {"(?)", true, true},
      {"(?i-s:a)", true, true},
      {"(?U)a*", true, true},
      {"a{", true, true},
      {"{", true, true},
      {"a{,2}", true, true},
      {"x{2,1000}", true, true},
      {"(?:a{10}){100}", true, true},
      {"[^]a]", true, true},
      {"[-a]", true, true},
      {"\\P{^Lu}", true, true},
      {"\\pN+", true, true},
      {"\\.\\*\\$\\{\\}\\[\\]\\(\\)\\|\\^\\?\\+\\\\", true, true},
      {"\\b+", true, true},
      {"\\_\\ \\-\\/", true, true},
      {"\xC3\xA9.", true, true},
      {"\\x{10FFFF}", true, true},
      // Valid, but left to RE2 alone.
      {"\\Qa.b\\E", true, false},
      {"\\C", true, false},
      {"\\01", true, false},
      {"a{01}", true, false},
      {"a(?i)*", true, false},
      // Refused by RE2.
      {"(", false, false},
      {")", false, false},
      {"a)", false, false},
      {"[a", false, false},
      {"[]", false, false},
      {"[z-a]", false, false},
      {"[a-\\d]", false, false},
      {"*", false, false},
      {"a|*", false, false},
      {"(*)", false, false},
      {"{2}", false, false},
      {"a**", false, false},
      {"a*+", false, false},
      {"a??*", false, false},
      {"a{2}{3}", false, false},
      {"a{2}*", false, false},
      {"a{1001}", false, false},
      {"a{5,2}", false, false},
      {"((a{100}){100})", false, false},
      {"(?i", false, false},
      {"(?x)", false, false},
      {"(?-)", false, false},
      {"(?i-)", false, false},
      {"(?i--s)", false, false},
      {"(?P<>a)", false, false},
      {"(?P=a)", false, false},
      {"(?P<a-b>x)", false, false},
      {"\\1", false, false},
      {"\\8", false, false},
      {"\\Z", false, false},
      {"\\y", false, false},
      {"\\", false, false},
      {"a\\", false, false},
      {"\\p{Foo}", false, false},
      {"\\p{greek}", false, false},
      {"\\pX", false, false},
      {"\\p{Greek", false, false},
      {"[[:foo:]]", false, false},
      {"\\x{110000}", false, false},
      {"\\x{}", false, false},
      {"\\xZZ", false, false},
      {"\\x4", false, false},
      {"\xFF", false, false},
      {"a\xC3", false, false},
  };
  for (const auto& c : cases) {
    // Quiet keeps RE2 from logging an error for each row it is meant to refuse.
    RE2 re(c.pattern, RE2::Quiet);
    EXPECT_EQ(re.ok(), c.re2) << c.pattern << ": " << re.error();
    const bool parses = parseRegex(c.pattern).has_value();
    EXPECT_EQ(parses, c.parses) << c.pattern;
    // Holds whatever the table says: a row that wrongly listed a pattern as refused by RE2 but
    // parsed would still fail here.
    if (parses) {
      EXPECT_TRUE(re.ok()) << c.pattern;
    }
  }
}

// The tree a parse may build is bounded: big classes, many lookups and long
// literals past the budget fail the parse (and leave the matcher without a
// prefilter); expressions far beyond real ones still parse.
TEST(RegexSyntaxTest, ParseBudget) {
  auto times = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Puts all the pieces into one class, so they share a single node and the budget goes on ranges
  // and lookups instead.
  auto inClass = [](std::string s) {
    s.insert(s.begin(), '[');
    s.push_back(']');
    return s;
  };
  // Some sums against the 16,777,216 bytes allowed: 20,000 lookups at 4096 make 81,920,000, and
  // 3,000,000 class members at 8 bytes make 24,000,000. The folded Greek rows pay twice per piece,
  // for the lookup and for the closure, so 3,000 of them make 24,576,000 before any range is
  // counted.
  const struct {
    std::string pattern;
    bool parses;
  } cases[] = {
      {times("\\p{L}", 100), true},
      {times("\\p{L}", 4000), false},
      {inClass(times("\\p{Lu}", 3000)), false},
      {times("\\p{Braille}", 2000), true},
      {times("\\p{Braille}", 20000), false},
      {times("(?i)\\p{Greek}", 3000), false},
      {std::string(10000, 'a'), true},
      {std::string(300000, 'a'), false},
      {inClass(std::string(3000000, 'a')), false},
  };
  for (const auto& c : cases) {
    // The patterns run to millions of bytes, so only their start goes into the message.
    EXPECT_EQ(parseRegex(c.pattern).has_value(), c.parses) << c.pattern.substr(0, 40);
  }
}

// The depth limit stops the parse after some 500 opening parentheses, long before the recursion
// could use up the stack, and the closing ones are never read.
TEST(RegexSyntaxTest, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '(');
  deep += std::string(100000, ')');
  EXPECT_FALSE(parseRegex(deep).has_value());
}

}  // namespace
}  // namespace strmatcher
