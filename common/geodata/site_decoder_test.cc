#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/internal.h"
#include "common/geodata/wire_test_util.h"

namespace geodata {
namespace {

using namespace wiretest;
using Calls = std::vector<std::pair<int32_t, std::string>>;

struct decodeRun {
  Calls calls;
  common::Result<size_t> used = size_t{0};
};

decodeRun decodeWith(std::string_view attrs, std::string_view window,
               bool partial = false) {
  decodeRun run;
  SiteCallback cb = [&](int32_t t, std::string_view v) {
    run.calls.emplace_back(t, std::string(v));
  };
  siteDecoder d = newSiteDecoder(attrs, cb);
  run.used = d.decode(window, partial);
  return run;
}

std::string dom(std::string_view record) { return bytesField(2, record); }

TEST(SiteDecoderTest, AttributeFilter) {
  const std::string falseFlag = bytesField(3, bytesField(1, "ads") +
                                                  varintField(2, 0));
  const std::string body =
      bytesField(1, "CN") +
      dom(domain(2, "both", bytesField(3, attr("cn")) + bytesField(3, attr("ads")))) +
      dom(domain(2, "cn-only", bytesField(3, attr("cn")))) +
      dom(domain(2, "upper", bytesField(3, attr("ADS")))) +
      dom(domain(2, "false-flag", falseFlag)) +
      dom(domain(3, "int", bytesField(3, bytesField(1, "ads") + varintField(3, 9)))) +
      dom(domain(2, "none"));
  struct Case {
    const char* filter;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"", {"both", "cn-only", "upper", "false-flag", "int", "none"}},
      {"ads", {"both", "false-flag", "int"}},
      {"ads@cn", {"both"}},
      {"cn@ads", {"both"}},
      {"gfw", {}},
  };
  for (const Case& c : cases) {
    decodeRun run = decodeWith(c.filter, body);
    ASSERT_TRUE(run.used) << run.used.error().Text();
    EXPECT_EQ(*run.used, body.size());
    std::vector<std::string> got;
    for (auto& [t, v] : run.calls) got.push_back(v);
    EXPECT_EQ(got, c.values) << c.filter;
  }
}

TEST(SiteDecoderTest, RecordFieldsAndSkippedFields) {
  const std::string body =
      dom(bytesField(2, "no-type")) +                      // type 0
      dom(varintField(1, 2)) +                             // no value
      dom(varintField(1, 7) + bytesField(2, "seven")) +    // kept as stored
      dom(varintField(1, 1) + bytesField(2, "a") + varintField(1, 3) +
          bytesField(2, "last")) +                         // later ones win
      dom(varintField(1, 0xFFFFFFFF) + bytesField(2, "neg")) +
      varintField(2, 5) +                                  // domain as varint
      bytesField(5, "other") + tag(6, 5) + "abcd" + tag(7, 1) + "abcdefgh" +
      tag(8, 3) + tag(9, 3) + varintField(1, 1) + tag(9, 4) + tag(8, 4) +
      dom(domain(2, "end"));
  decodeRun run = decodeWith("", body);
  ASSERT_TRUE(run.used) << run.used.error().Text();
  EXPECT_EQ(run.calls, (Calls{{0, "no-type"},
                              {2, ""},
                              {7, "seven"},
                              {3, "last"},
                              {-1, "neg"},
                              {2, "end"}}));
}

TEST(SiteDecoderTest, WindowBoundaries) {
  const std::string a = dom(domain(2, "first"));
  const std::string b = dom(domain(2, "second-record"));
  const std::string both = a + b;
  for (size_t cut = a.size() + 1; cut < both.size(); ++cut) {
    decodeRun partial = decodeWith("", std::string_view(both).substr(0, cut), true);
    ASSERT_TRUE(partial.used);
    EXPECT_EQ(*partial.used, a.size()) << cut;
    EXPECT_EQ(partial.calls, (Calls{{2, "first"}}));

    decodeRun whole = decodeWith("", std::string_view(both).substr(0, cut), false);
    ASSERT_FALSE(whole.used);
    EXPECT_EQ(whole.used.error(), common::ErrUnexpectedEOF()) << cut;
  }
  decodeRun exact = decodeWith("", both, true);
  ASSERT_TRUE(exact.used);
  EXPECT_EQ(*exact.used, both.size());
  EXPECT_EQ(exact.calls.size(), 2u);

  // A cut inside a record's own fields is damage, not a window boundary.
  std::string inner = bytesField(2, bytesField(2, "abc").substr(0, 3));
  decodeRun damaged = decodeWith("", inner, true);
  ASSERT_FALSE(damaged.used);
  EXPECT_EQ(damaged.used.error(), common::ErrUnexpectedEOF());
}

TEST(SiteDecoderTest, Failures) {
  std::string deep;
  for (int i = 0; i < 10001; ++i) deep += tag(5, 3);
  std::string deepOK;
  for (int i = 0; i < 10000; ++i) deepOK += tag(5, 3);
  for (int i = 0; i < 10000; ++i) deepOK += tag(5, 4);
  struct Case {
    const char* what;
    std::string body;
    const char* text;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"invalid code", bytesField(1, "\xc0\x80"),
       "common/geodata: string field contains invalid UTF-8"},
      {"invalid value", dom(domain(2, "\xed\xa0\x80")),
       "common/geodata: string field contains invalid UTF-8"},
      {"invalid key", dom(domain(2, "x", bytesField(3, attr("\xf4\x90\x80\x80")))),
       "common/geodata: string field contains invalid UTF-8"},
      {"field 536870912", bytesField(536870912, "x"),
       "common/geodata: invalid field number 536870912"},
      {"field 536870911", bytesField(536870911, "x"), nullptr},
      {"field 0", varintField(0, 1), "wire format: field number out of range"},
      {"field 2^31", varintField(uint64_t{1} << 31, 1),
       "wire format: field number out of range"},
      {"eleven-byte tag", std::string(10, '\x80') + "\x01",
       "wire format: varint longer than ten bytes"},
      {"overlong varint value", tag(4, 0) + std::string(9, '\xff') + "\x02",
       "wire format: varint longer than ten bytes"},
      {"wire type 6", tag(4, 6), "wire format: reserved wire type"},
      {"wire type 7", tag(4, 7), "wire format: reserved wire type"},
      {"stray end group", tag(4, 4),
       "wire format: end-group marker outside its group"},
      {"mismatched end group", tag(4, 3) + tag(5, 4),
       "wire format: end-group marker outside its group"},
      {"groups too deep", deep, "wire format: groups nested too deeply"},
      {"deep groups within the limit", deepOK, nullptr},
      {"truncated fixed32", tag(4, 5) + "abc", "unexpected EOF"},
      {"length past the end", tag(4, 2) + varint(~uint64_t{0} >> 1) + "x",
       "unexpected EOF"},
      {"bad record inside domain", dom(tag(0, 0)),
       "wire format: field number out of range"},
  };
  for (const Case& c : cases) {
    decodeRun run = decodeWith("", c.body);
    if (c.text) {
      ASSERT_FALSE(run.used) << c.what;
      EXPECT_EQ(run.used.error().Text(), c.text) << c.what;
    } else {
      EXPECT_TRUE(run.used) << c.what << ": " << run.used.error().Text();
    }
  }
}

}  // namespace
}  // namespace geodata
