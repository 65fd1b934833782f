#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/site_decoder_internal.h"
#include "common/geodata/wire_format_internal.h"
#include "common/geodata/domain_probe_internal.h"
#include "common/geodata/wire_test_util.h"
#include "common/text/text.h"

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

// The word-wide ASCII test the decoder's UTF-8 check starts with, with one
// high byte at each place of strings of every short length.
TEST(SiteDecoderTest, ShortASCIIFindsAHighByteAnywhere) {
  for (size_t n = 0; n <= 24; ++n) {
    const std::string ascii(n, 'a');
    EXPECT_TRUE(shortASCII(reinterpret_cast<const uint8_t*>(ascii.data()), n));
    EXPECT_TRUE(validUTF8(ascii));
    for (size_t at = 0; at < n; ++at) {
      std::string s = ascii;
      s[at] = '\x80';
      EXPECT_FALSE(shortASCII(reinterpret_cast<const uint8_t*>(s.data()), n))
          << n << " bytes, high at " << at;
      EXPECT_FALSE(validUTF8(s)) << n << " bytes, high at " << at;
    }
  }
}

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

// The window walk done field by field with consumeField and decodeDomain,
// as the decoder did before it learnt the usual record shape.
decodeRun referenceWith(std::string_view attrs, std::string_view window,
                        bool partial) {
  decodeRun run;
  std::vector<std::string> want;
  for (std::string_view rest = attrs; !attrs.empty();) {
    size_t at = rest.find('@');
    want.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  std::vector<uint8_t> has(want.size());
  size_t pos = 0;
  while (pos < window.size()) {
    common::Result<field> f = consumeField(window.substr(pos));
    if (!f) {
      if (partial && f.error() == common::ErrUnexpectedEOF()) {
        run.used = pos;
      } else {
        run.used = common::Fail(f.error());
      }
      return run;
    }
    pos += f->length;
    if (f->wireType() != 2) continue;
    if (f->number() == 1 && !common::text::ValidUTF8(f->bytes)) {
      run.used = common::Fail(errInvalidUTF8());
      return run;
    }
    if (f->number() != 2) continue;
    common::Result<domainRecord> d = decodeDomain(f->bytes, want, has);
    if (!d) {
      run.used = common::Fail(d.error());
      return run;
    }
    if (std::all_of(has.begin(), has.end(), [](uint8_t b) { return b; })) {
      run.calls.emplace_back(d->type, std::string(d->value));
    }
  }
  run.used = window.size();
  return run;
}

std::string describe(const decodeRun& run) {
  std::string out = run.used ? "used " + std::to_string(*run.used)
                             : "error " + run.used.error().Text();
  for (auto& [t, v] : run.calls) out += " (" + std::to_string(t) + " " + v + ")";
  return out;
}

// Every record shape, usual or not, between two usual records, decoded at
// every window end, partial and not, with several filters, in an ASCII
// window and in one that is not (a code with a high bit set leads it): the
// decoder and the field-by-field walk must agree on callbacks, bytes used
// and error text.
TEST(SiteDecoderTest, SameAsFieldByFieldWalk) {
  const std::string ads = bytesField(3, attr("ads"));
  const std::string cn = bytesField(3, attr("cn"));
  const std::string longValue(124, 'v');
  struct Case {
    const char* what;
    std::string record;  // the Domain message
  };
  const Case cases[] = {
      {"usual", domain(2, "example.com", ads)},
      {"two attributes", domain(2, "a.cn", ads + cn)},
      {"other attribute only", domain(3, "b.cn", cn)},
      {"same attribute twice", domain(2, "twice", ads + ads)},
      {"no attributes", domain(2, "plain")},
      {"int_value", domain(2, "int", bytesField(3, bytesField(1, "ads") + varintField(3, 9)))},
      {"key only", domain(2, "key", bytesField(3, bytesField(1, "ads")))},
      {"bool and int", domain(2, "both", bytesField(3, attr("ads") + varintField(3, 1)))},
      {"two-byte int_value", domain(2, "big", bytesField(3, bytesField(1, "ads") + varintField(3, 300)))},
      {"attribute field 4", domain(2, "f4", bytesField(3, bytesField(1, "ads") + varintField(4, 1)))},
      {"value before key", domain(2, "vk", bytesField(3, varintField(2, 1) + bytesField(1, "ads")))},
      {"empty attribute", domain(2, "ea", bytesField(3, ""))},
      {"empty key", domain(2, "ek", bytesField(3, attr("")))},
      {"upper-case key", domain(2, "up", bytesField(3, attr("ADS")))},
      {"empty value", domain(2, "", ads)},
      {"no value", varintField(1, 2) + ads},
      {"no type", domain(0, "substr", ads)},
      // Its second byte, read as the value length of a typed record, would
      // end the value where the record ends.
      {"no type, a value byte like a length", domain(0, "x0" + std::string(37, 'k'), ads)},
      {"type 127", domain(127, "t127")},
      {"type 128", domain(128, "t128")},
      {"type 2^32 - 1", varintField(1, 0xFFFFFFFF) + bytesField(2, "neg")},
      // Read as a one-byte type, its varint's second byte is a value tag and
      // the value's tail an attribute.
      {"type whose second byte is a value tag",
       varintField(1, 0x900) + bytesField(2, std::string(17, 'a') + "\x1a\x05\x0a\x03" "ads")},
      {"two-byte record length", domain(2, longValue, ads)},
      {"value of 127 bytes", domain(2, std::string(127, 'w'))},
      {"value then type", bytesField(2, "vt") + varintField(1, 3)},
      {"two values", domain(2, "first") + bytesField(2, "second")},
      {"attribute before value", varintField(1, 2) + ads + bytesField(2, "late")},
      {"unknown varint field", domain(2, "u1") + varintField(9, 1)},
      {"unknown bytes field first", bytesField(9, "zz") + domain(2, "u2", ads)},
      {"group inside", domain(2, "g", tag(9, 3) + varintField(1, 1) + tag(9, 4))},
      {"fixed32 inside", domain(2, "f") + tag(9, 5) + "abcd"},
      {"type as bytes", bytesField(1, "x") + bytesField(2, "tb")},
      {"UTF-8 value", domain(2, "b\xc3\xbc" "cher.de", ads)},
      {"UTF-8 key", domain(2, "k", bytesField(3, attr("\xc3\xa9")))},
      {"invalid value", domain(2, "\xc0\x80", ads)},
      {"invalid middle byte", domain(2, "a\x80z", ads)},
      {"surrogate value", domain(2, "\xed\xa0\x80")},
      {"invalid key", domain(2, "x", bytesField(3, attr("\xff")))},
      {"empty record", ""},
      {"type only", varintField(1, 3)},
      {"type cut", tag(1, 0)},
      {"value cut", tag(2, 2) + "\x05" "ab"},
      {"attribute cut", domain(2, "ac") + tag(3, 2) + "\x09" + bytesField(1, "a")},
      {"key past attribute", domain(2, "kp") + bytesField(3, tag(1, 2) + "\x07" "ads")},
      {"attribute tail cut", domain(2, "tc") + bytesField(3, bytesField(1, "ads") + tag(2, 0))},
      {"attribute field 0", domain(2, "a0", bytesField(3, bytesField(1, "ads") + tag(0, 0) + "\x01"))},
      {"bool then field 0", domain(2, "b0", bytesField(3, attr("ads") + tag(0, 0) + "\x01"))},
      {"attribute end group", domain(2, "ag", bytesField(3, bytesField(1, "ads") + tag(1, 4) + "\x01"))},
      {"field 0 inside", domain(2, "z") + tag(0, 0) + "\x01"},
      {"stray end group", domain(2, "eg") + tag(9, 4)},
  };
  const std::string code = bytesField(1, "ALL");
  const std::string highCode = bytesField(1, "\xc3\x89");
  const std::string before = dom(domain(2, "before.com", ads + cn));
  const std::string after = dom(domain(3, "after.com", cn));
  // 63 and 64 names fill the fast path's mask to its last bit; 65 leave
  // it to the general path.
  std::string names63 = "ads";
  for (int i = 1; i < 63; ++i) names63 += "@ads";
  const std::string names64 = names63 + "@ads";
  const std::string manyNames = names64 + "@ads";
  const char* filters[] = {"",    "ads",           "ads@cn",        "cn@ads",
                           "gfw", names63.c_str(), names64.c_str(), manyNames.c_str()};
  for (const Case& c : cases) {
    for (const std::string* lead : {&code, &highCode}) {
      const std::string body = *lead + before + dom(c.record) + after;
      for (const char* filter : filters) {
        for (size_t cut = 0; cut <= body.size(); ++cut) {
          std::string_view window = std::string_view(body).substr(0, cut);
          for (bool partial : {false, true}) {
            decodeRun want = referenceWith(filter, window, partial);
            decodeRun got = decodeWith(filter, window, partial);
            ASSERT_EQ(describe(got), describe(want))
                << c.what << ", filter " << std::string(filter).substr(0, 10)
                << ", cut " << cut << " of " << body.size()
                << (partial ? ", partial" : "")
                << (lead == &highCode ? ", non-ASCII window" : "");
          }
        }
      }
    }
  }
}

// Runs of records as lists write them, with now and then one of another
// shape, a value above ASCII or a record longer than 127 bytes, decoded
// without a probe and with probes of no name, one name and several, under
// each attribute filter, at every window end, partial and not: what reaches
// the callback is what the field-by-field walk accepts and the probe admits,
// in order, and the probe's count holds exactly the rest.
TEST(SiteDecoderTest, ProbeFilteredRunsSameAsFieldByFieldWalk) {
  const std::vector<std::vector<std::string>> nameSets = {
      {}, {"www.example.com"}, {"shop.example.cn", "a.b", "mail.example.com", "tk"}};
  std::vector<std::string> values = {
      "", "com", "example.com", "EXAMPLE.COM", "www.example.com",
      "xwww.example.com", "ww.example.com", "example.con", "exbmple.com",
      "b", "a.b", "A.B", "example.cn", "shop.example.CN", "mail.example.com",
      "other.org", "cn", "b\xc3\xbc" "cher.de", "\xe2\x84\xaa", "t\xe2\x84\xaa",
      std::string(130, 'm')};
  const std::string ads = bytesField(3, attr("ads"));
  const std::string cn = bytesField(3, attr("cn"));
  const std::string attrShapes[] = {
      "", ads, cn, ads + cn,
      bytesField(3, bytesField(1, "ads") + varintField(3, 9)),
      bytesField(3, bytesField(1, "ads") + varintField(2, 0))};
  // Records spliced in at one place of some rounds, each for a fault it
  // once hid: in rounds `first` to `last`, after record `after` of the
  // round's random ones (-1: before them).
  struct splice {
    int first, last, after;
    std::function<std::string(int round)> record;
  };
  const splice splices[] = {
      // The last rounds are short, each led by a value one byte longer than
      // the round before, so that a lone lead byte further on falls at every
      // place of an 8-byte word.
      {6, 13, -1,
       [](int round) {
         return domain(2, std::string(static_cast<size_t>(round - 6), 'p'));
       }},
      // Values that are not UTF-8, late in a round and in the short ones:
      // the high-bit scan must find them wherever the window's blocks fall.
      {4, 4, 26, [](int) { return domain(2, "bad\xc0\x80.com"); }},
      {5, 5, 25, [](int) { return domain(2, "bad.com\xc3"); }},
      {6, 13, 7, [](int) { return domain(2, "bad.com\xc3"); }},
      // A refused value whose attribute fails the record: it runs past the
      // record's end, or a field 0 stands where a value tag would.
      {0, 0, 30,
       [](int) { return domain(2, "zzz.org") + "\x1a\x09\x0a\x03" "ads"; }},
      {1, 1, 30,
       [](int) {
         return domain(2, "zzz.org",
                       bytesField(3, bytesField(1, "ads") + "\x00\x10"));
       }},
  };
  auto spliced = [&](int round, int after) {
    std::string out;
    for (const splice& s : splices) {
      if (round >= s.first && round <= s.last && after == s.after) {
        out += dom(s.record(round));
      }
    }
    return out;
  };
  std::mt19937 rng(5);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 14; ++round) {
    // Every third entry's code is not ASCII.
    std::string body = bytesField(1, round % 3 == 2 ? "\xc3\x89" : "ALL");
    body += spliced(round, -1);
    for (int i = 0; i < (round < 6 ? 36 : 10); ++i) {
      const std::string& value = values[pick(values.size())];
      const std::string& attrs = attrShapes[pick(4) == 0 ? pick(6) : 0];
      const size_t shape = pick(20);
      std::string record;
      if (shape < 8) {
        record = domain(2, value, attrs);
      } else if (shape < 14) {
        record = domain(3, value, attrs);
      } else if (shape < 16) {
        record = domain(0, value, attrs);  // no type field: a keyword
      } else if (shape == 16) {
        record = varintField(1, 0) + bytesField(2, value) + attrs;
      } else if (shape == 17) {
        record = domain(1, value, attrs);
      } else if (shape == 18) {
        record = domain(2, value, attrs) + varintField(9, 1);
      } else {
        // Types the probe leaves to the receiver: one in the one-byte head
        // the tight walks read, one past it.
        record = domain(i % 2 == 0 ? 4 : 128, value, attrs);
      }
      body += dom(record);
      body += spliced(round, i);
    }
    for (const auto& names : nameSets) {
      domainProbe probe(names);
      for (const char* attrs : {"", "ads", "ads@cn"}) {
        for (size_t cut = 0; cut <= body.size(); ++cut) {
          const std::string_view window = std::string_view(body).substr(0, cut);
          for (bool partial : {false, true}) {
            decodeRun want = referenceWith(attrs, window, partial);
            uint64_t refused = 0;
            std::erase_if(want.calls, [&](const auto& call) {
              const bool out = !probe.admits(call.first, call.second);
              refused += out;
              return out;
            });
            decodeRun got;
            SiteCallback cb = [&](int32_t t, std::string_view v) {
              got.calls.emplace_back(t, std::string(v));
            };
            siteFilter filter{&probe};
            siteDecoder d = newSiteDecoder(attrs, cb, &filter);
            got.used = d.decode(window, partial);
            ASSERT_EQ(describe(got), describe(want))
                << "round " << round << ", " << names.size() << " names"
                << ", filter \"" << attrs << "\", cut " << cut << " of "
                << body.size() << (partial ? ", partial" : "");
            if (want.used) {
              EXPECT_EQ(filter.dropped, refused)
                  << "round " << round << ", " << names.size() << " names"
                  << ", filter \"" << attrs << "\", cut " << cut;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace geodata
