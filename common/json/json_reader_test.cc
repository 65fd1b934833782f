/*
 * Feeds short JSON texts to a Reader and checks what it returns, what it refuses and how it
 * reports errors. The grammar and nesting tests take two routes over the same text, one through
 * testing::Rewrite() and one through Skip() and Finish(), and want the same verdict from both.
 * Other tests step a Reader by hand in the order the grammar demands: enter a container, ask for
 * the next key or element, then consume its value before asking again. A Reader borrows its text,
 * so the string it was built from has to outlive its use.
 */
#include "common/json/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/testing.h"

namespace common::json {
namespace {

using namespace std::string_literals;

// The document read value by value and written out compactly; nullopt when
// it is refused.
std::optional<std::string> walk(std::string_view text) {
  return testing::Rewrite(text);
}

// The verdict of the skipping route. Finish() runs only once Skip() has succeeded, which meets its
// precondition that a whole value was passed over; it then catches what trails the value, as in "1
// 2".
bool skips(std::string_view text) {
  Reader r(text);
  return r.Skip().ok() && r.Finish().ok();
}

TEST(JSONReaderTest, Grammar) {
  struct Case {
    // A std::string rather than a C string, so that the case with a NUL inside its literal reaches
    // the reader whole instead of ending at that byte.
    std::string text;
    std::optional<std::string> want;  // as walk() writes it; nullopt: refused
  } cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -2.5e+3 , true , false , null ] }\n ",
       R"({"a":[1,-2.5e+3,true,false,null]})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{},[[]]]", "[[],{},[[]]]"},
      {"0", "0"},
      {"-0", "-0"},
      {"\"x\"", "\"x\""},
      {"1E400", "1E400"},  // beyond double's range, yet in the grammar
      {"-0.0e-0", "-0.0e-0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"", std::nullopt},
      {" \n\t\r", std::nullopt},
      {"\f1", std::nullopt},
      {"1\v", std::nullopt},
      {"\xC2\xA0" "1", std::nullopt},       // no-break space
      {"\xEF\xBB\xBF{}", std::nullopt},     // byte order mark
      {"01", std::nullopt},
      {"-01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"NaN", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nul", std::nullopt},
      {"True", std::nullopt},
      {"nulll", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{\"a\":}", std::nullopt},
      {"{1:1}", std::nullopt},
      {"{'a':1}", std::nullopt},
      {"[1]]", std::nullopt},
      {"[1}", std::nullopt},
      {"{\"a\":1]", std::nullopt},
      {"[", std::nullopt},
      {"{\"a\"", std::nullopt},
      {"[1] // note", std::nullopt},
      {"/* note */ [1]", std::nullopt},
      {"{} {}", std::nullopt},
      {"1 2", std::nullopt},
      {"\"a", std::nullopt},
      {"\"a\\", std::nullopt},
      {"\"\t\"", std::nullopt},               // raw control byte
      {"\"a\0b\""s, std::nullopt},
      {"\"\x7F\"", "\"\x7F\""},               // DEL is no control byte here
      {"\"\\a\"", std::nullopt},
      {"\"\\'\"", std::nullopt},
      {"\"\\x41\"", std::nullopt},
      {"\"\\U0041\"", std::nullopt},
      {"\"\\u12\"", std::nullopt},
      {"\"\\u12G4\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},          // high surrogate alone
      {"\"\\udc00\"", std::nullopt},          // low surrogate alone
      {"\"\\ude00\\ud83d\"", std::nullopt},   // the pair reversed
      {"\"\\ud83d\\u0041\"", std::nullopt},
      {"\"\\ud83dx\"", std::nullopt},
      {"\"\\ud83dxude00\"", std::nullopt},   // a low half without its backslash
      {"\"\xC0\xAF\"", std::nullopt},         // overlong
      {"\"\xE0\x80\xAF\"", std::nullopt},
      {"\"\xF0\x80\x80\xAF\"", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},     // surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", std::nullopt}, // above U+10FFFF
      {"\"\xF5\x80\x80\x80\"", std::nullopt},
      {"\"\x80\"", std::nullopt},
      {"\"\xE4\xB8\"", std::nullopt},         // cut short
      {"\"\xF4\x8F\xBF\xBF\xE4\xB8\xAD\"", "\"\xF4\x8F\xBF\xBF\xE4\xB8\xAD\""},
      {"[1]\xFF", std::nullopt},
      {"\"a\"\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.text), c.want) << "[" << c.text << "]";
    // Skipping builds no output but must check just as strictly, so its verdict has to match
    // whether a rewritten form is expected.
    EXPECT_EQ(skips(c.text), c.want.has_value()) << "[" << c.text << "]";
  }
}

TEST(JSONReaderTest, StringsUnescaped) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u4E2d")", "A\xC3\xA9\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00|\uD83D\uDE00")", "\xF0\x9F\x98\x80|\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", "a\0b"s},
      {"\"\xC3\xA9\\n\xE2\x80\xA8\"", "\xC3\xA9\n\xE2\x80\xA8"},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    // Starts non-empty to show that ReadString() replaces the old content; if it appended, even
    // the empty literal would come out as "left over".
    std::string got = "left over";
    EXPECT_TRUE(r.ReadString(got).ok()) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_TRUE(r.Finish().ok()) << c.text;
  }
}

TEST(JSONReaderTest, Integers) {
  struct Case {
    const char* text;
    // The cases sit on both sides of each int64_t bound. Form matters as well as value: "1e2" is
    // refused although it equals 100, and "01" must fail in ReadInt64() itself, not read as 0 with
    // a digit left behind.
    std::optional<int64_t> want;  // nullopt: an error
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"443", 443},
      {" -17 ", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"-0.0", std::nullopt},
      {"01", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    auto got = r.ReadInt64();
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // The values are compared only when both exist, so a wrong verdict is reported above without
    // dereferencing an empty result.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(JSONReaderTest, ObjectKeysInDocumentOrder) {
  // Raw keys, unescaped, repeats kept; a skipped value of any shape leaves
  // the cursor at the next key.
  Reader r(R"({"b":1, "\u0041":[true,{"x":[]}], "b":"two", "":null, "k\u00e9y":{}})");
  ASSERT_TRUE(r.EnterObject().ok());
  std::vector<std::string> keys;
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    if (!*more) break;
    keys.push_back(key);
    // Both "b" keys look alike, so the count picks the second: it is the third key stored and its
    // value is the string, while the first holds the number 1.
    if (key == "b" && keys.size() == 3) {
      std::string s;
      ASSERT_TRUE(r.ReadString(s).ok());
      EXPECT_EQ(s, "two");
    } else {
      // The value has to be consumed before the next NextKey(), which expects to stand at a comma
      // or the closing brace.
      ASSERT_TRUE(r.Skip().ok());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "A", "b", "", "k\xC3\xA9y"}));
  EXPECT_TRUE(r.Finish().ok());
}

TEST(JSONReaderTest, NestingLimit) {
  // Puts a scalar at the centre, so `depth` counts containers alone: depth 2 with brackets gives
  // "[[1]]".
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    std::string atLimit = nested(Reader::kMaxDepth, open, close);
    std::string over = nested(Reader::kMaxDepth + 1, open, close);
    EXPECT_TRUE(walk(atLimit).has_value()) << open;
    EXPECT_TRUE(skips(atLimit)) << open;
    EXPECT_FALSE(walk(over).has_value()) << open;
    EXPECT_FALSE(skips(over)) << open;
  }
  // Entered and skipped levels count together.
  std::string doc = nested(Reader::kMaxDepth, "[", "]");
  Reader r(doc);
  ASSERT_TRUE(r.EnterArray().ok());
  ASSERT_TRUE(*r.NextElement());
  // One level is open already and Skip() passes the other 1023, which lands exactly on the limit
  // of 1024.
  EXPECT_TRUE(r.Skip().ok());
  // Replaces the bytes that `r` views, so `r` must not be used from here on.
  doc = "[" + doc + "]";
  Reader deeper(doc);
  ASSERT_TRUE(deeper.EnterArray().ok());
  ASSERT_TRUE(*deeper.NextElement());
  Error e = deeper.Skip();
  ASSERT_FALSE(e.ok());
  // The text opens 1025 arrays at offsets 0 to 1024. EnterArray() took the first, so the bracket
  // at offset 1024 is the one that exceeds the limit.
  EXPECT_EQ(e.message(), "json: nesting too deep at offset 1024");
}

TEST(JSONReaderTest, FirstErrorSticks) {
  Reader r("[\"a\", x, 1]");
  ASSERT_TRUE(r.EnterArray().ok());
  ASSERT_TRUE(*r.NextElement());
  std::string s;
  ASSERT_TRUE(r.ReadString(s).ok());
  // Succeeds although "x" begins no value: stepping only passes the comma, and the bad byte is
  // found when the value is skipped.
  ASSERT_TRUE(*r.NextElement());
  Error first = r.Skip();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), "json: unexpected character at offset 6");
  // The stored error comes before the check of call order. Without that, NextElement() with a
  // value still pending and Finish() inside the open array would abort instead of returning the
  // error.
  EXPECT_EQ(r.ReadInt64().error(), first);
  EXPECT_EQ(r.NextElement().error(), first);
  EXPECT_EQ(r.Finish(), first);
}

TEST(JSONReaderDeathTest, OutOfOrderCallsAbort) {
  // EXPECT_DEATH runs the block in a child process and matches the pattern against what it writes
  // to stderr, so the abort does not end the test run.
  EXPECT_DEATH(
      {
        Reader r("{\"a\":1}");
        (void)r.EnterObject();
        (void)r.ReadInt64();  // a key must come first
      },
      "ReadInt64 where the grammar has no room for it");
  EXPECT_DEATH(
      {
        Reader r("[1]");
        (void)r.Finish();
      },
      "Finish before the value was read");
}

}  // namespace
}  // namespace common::json
