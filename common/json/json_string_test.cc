#include "common/json/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace common::json {
namespace {

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 0-9 ~", R"("plain text 0-9 ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // One replacement per byte that does not begin a well-formed sequence.
      {"\x80", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong two bytes
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},    // overlong three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8", R"("a\ufffd\ufffd")"},            // cut short at the end
      {"\xe4" "a", R"("\ufffda")"},                   // cut short by ASCII
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},   // U+10FFFF
      {"\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(JSONStringTest, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  AppendString(out, "v");
  EXPECT_EQ(out, "{\"k\":\"v\"");
}

}  // namespace
}  // namespace common::json
