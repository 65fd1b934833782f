// The reader against a reference decode: a plain recursive parser written
// from the grammar in json_reader.h, slow and obvious, over generated
// documents and their damaged forms. Both write what they accept in the same
// compact form; both must accept exactly the same texts.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/json/json_reader.h"
#include "common/json/json_string.h"
#include "common/json/testing.h"

namespace common::json {
namespace {

// Recursive descent with one method per grammar rule. Each returns false at the first violation,
// and callers pass that straight up, so a cursor or output left half done by a failure is never
// used again.
class referenceDecoder {
 public:
  explicit referenceDecoder(std::string_view s) : s_(s) {}

  std::optional<std::string> document() {
    std::string out;
    // Depth counts the containers already open, none at the top; value() adds one before it enters
    // an array or object.
    if (!value(out, 0)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  bool more() const { return i_ < s_.size(); }
  // REQUIRES: more(). The callers test for the end of the text first.
  char at() const { return s_[i_]; }
  void space() {
    while (more() && (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r')) ++i_;
  }
  bool digit() const { return more() && at() >= '0' && at() <= '9'; }

  bool value(std::string& out, int depth) {
    space();
    if (!more()) return false;
    switch (at()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        AppendString(out, text);
        return true;
      }
    }
    // Matches a prefix only. For "nulll" this takes four letters and succeeds; the leftover "l" is
    // then refused by whoever expects a comma, a closing bracket or the end.
    for (std::string_view word : {"null", "true", "false"}) {
      if (s_.substr(i_).starts_with(word)) {
        i_ += word.size();
        out += word;
        return true;
      }
    }
    // Whatever begins no other value ends up here and is refused for want of a digit.
    return number(out);
  }

  bool number(std::string& out) {
    const size_t start = i_;
    if (more() && at() == '-') ++i_;
    if (!digit()) return false;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller refuses the
    // 1 that follows.
    if (at() == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (more() && at() == '.') {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (more() && (at() == 'e' || at() == 'E')) {
      ++i_;
      if (more() && (at() == '+' || at() == '-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    // Copied as written and never converted, so neither range nor precision can affect the
    // comparison.
    out += s_.substr(start, i_ - start);
    return true;
  }

  // REQUIRES: c is at most 0x10FFFF and no surrogate, which string() ensures. Each byte after the
  // first carries six bits: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  static void appendUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // Reads exactly four digits into `v` and leaves the cursor after them; a fifth hex digit is
  // ordinary text.
  bool hex4(uint32_t* v) {
    *v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (!more()) return false;
      const char c = at();
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      *v = *v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // One well-formed UTF-8 character of raw text, appended whole.
  bool rawCharacter(std::string& out) {
    // Unsigned, because char may be signed and bytes from 0x80 up would then compare as negative.
    const uint8_t b = static_cast<uint8_t>(at());
    int len;
    uint32_t c, min;
    if (b < 0x80) {
      out += at();
      ++i_;
      return true;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // `c` starts with the payload bits of the first byte, and `min` is the smallest code point
      // that needs this length. C0 and C1 are left out of the range because they could only begin
      // overlong forms.
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s_.size() - i_ < static_cast<size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
      const uint8_t t = static_cast<uint8_t>(s_[i_ + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    // Judged on the decoded value: E0 80 AF gives 0x2F, below the 0x800 a three-byte form needs;
    // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out += s_.substr(i_, static_cast<size_t>(len));
    i_ += static_cast<size_t>(len);
    return true;
  }

  // REQUIRES: the cursor is at the opening quote. Appends the unescaped text to `out` and stops
  // after the closing quote.
  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (true) {
      if (!more()) return false;
      const char c = at();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<uint8_t>(c) < 0x20) return false;
      if (c != '\\') {
        if (!rawCharacter(out)) return false;
        continue;
      }
      ++i_;
      if (!more()) return false;
      const char e = at();
      ++i_;
      // The two strings run in parallel: the position of the escape letter in `plain` is the
      // position of its character in `means`.
      const char* plain = "\"\\/bfnrt";
      const char* means = "\"\\/\b\f\n\r\t";
      // strchr() also finds the terminating NUL, so a NUL byte after the backslash has to be ruled
      // out separately.
      if (const char* p = std::strchr(plain, e); p != nullptr && e != '\0') {
        out += means[p - plain];
        continue;
      }
      if (e != 'u') return false;
      uint32_t v;
      if (!hex4(&v)) return false;
      // A low half is legal only straight after a high one, where it is read below; met here
      // first, it is alone or reversed.
      if (v >= 0xDC00 && v <= 0xDFFF) return false;
      if (v >= 0xD800 && v <= 0xDBFF) {
        uint32_t low;
        // At the end of the text substr() yields fewer than two characters, which compare unequal,
        // so no separate end check is needed.
        if (s_.substr(i_, 2) != "\\u") return false;
        i_ += 2;
        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      }
      appendUTF8(out, v);
    }
  }

  bool array(std::string& out, int depth) {
    // `depth` already includes this array, so exactly kMaxDepth open containers pass. The check
    // also bounds the recursion.
    if (depth > Reader::kMaxDepth) return false;
    ++i_;
    out += '[';
    space();
    // The empty array is accepted only here. After a comma the loop insists on a value, which is
    // what refuses "[1,]".
    if (more() && at() == ']') {
      ++i_;
      out += ']';
      return true;
    }
    while (true) {
      if (!value(out, depth)) return false;
      space();
      if (!more()) return false;
      if (at() == ']') {
        ++i_;
        out += ']';
        return true;
      }
      if (at() != ',') return false;
      ++i_;
      out += ',';
    }
  }

  bool object(std::string& out, int depth) {
    if (depth > Reader::kMaxDepth) return false;
    ++i_;
    out += '{';
    space();
    if (more() && at() == '}') {
      ++i_;
      out += '}';
      return true;
    }
    while (true) {
      // Needed for the rounds after a comma; in the first round the space is already gone.
      space();
      if (!more() || at() != '"') return false;
      std::string key;
      if (!string(key)) return false;
      AppendString(out, key);
      space();
      if (!more() || at() != ':') return false;
      ++i_;
      out += ':';
      if (!value(out, depth)) return false;
      space();
      if (!more()) return false;
      if (at() == '}') {
        ++i_;
        out += '}';
        return true;
      }
      if (at() != ',') return false;
      ++i_;
      out += ',';
    }
  }

  std::string_view s_;
  // Only moves forward and never passes s_.size(), which keeps the substr() calls within range and
  // the subtraction in rawCharacter() from wrapping.
  size_t i_ = 0;
};

std::optional<std::string> reference(std::string_view text) {
  return referenceDecoder(text).document();
}

// Documents of every value kind, with the white space, escapes, numbers and
// characters the grammar singles out.
class documentWriter {
 public:
  explicit documentWriter(uint32_t seed) : rng_(seed) {}
  std::string document() { return space() + value(4) + space(); }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string space() {
    const char* spaces[] = {"", "", " ", "\t", "\n", "\r\n ", "  "};
    return spaces[pick(7)];
  }
  std::string value(int depth) {
    // At depth 0 the draw stops at 4, which leaves only scalars and ends the recursion; value(4)
    // therefore nests at most four containers.
    switch (pick(depth > 0 ? 8 : 5)) {
      case 0: {
        const char* numbers[] = {"0", "-0", "12", "-7", "3.25", "1e9", "2E-3",
                                 "1.5e+10", "9223372036854775807",
                                 "-9223372036854775808", "18446744073709551616",
                                 "0.000001"};
        return numbers[pick(12)];
      }
      case 1:
        return pick(2) ? "true" : "false";
      case 2:
        return "null";
      case 3:
      case 4:
        return string();
      case 5:
      case 6: {
        std::string out = "[" + space();
        const size_t n = pick(4);
        for (size_t k = 0; k < n; ++k) {
          if (k) out += "," + space();
          out += value(depth - 1) + space();
        }
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        const size_t n = pick(4);
        for (size_t k = 0; k < n; ++k) {
          if (k) out += "," + space();
          // Keys are drawn independently, so an object may repeat one; both decoders must keep the
          // repeats in order.
          out += string() + space() + ":" + space() + value(depth - 1) + space();
        }
        return out + "}";
      }
    }
  }
  std::string string() {
    const char* parts[] = {"a", "key", "\\\"", "\\\\", "\\/", "\\b", "\\f",
                           "\\n", "\\r", "\\t", "\\u0041", "\\u00e9", "\\u00E9",
                           "\\u20ac", "\\ud83d\\ude00", "\\u0000", "\xc3\xa9",
                           "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "\x7f",
                           // the ends of the surrogate ranges, and the
                           // characters on either side of them
                           "\\ud800\\udc00", "\\udbff\\udfff", "\\ud7ff",
                           "\\ue000", "\xed\x9f\xbf", "\xee\x80\x80",
                           "\xf4\x8f\xbf\xbf"};
    std::string out = "\"";
    const size_t n = pick(4);
    for (size_t k = 0; k < n; ++k) out += parts[pick(std::size(parts))];
    return out + "\"";
  }
  std::mt19937 rng_;
};

// Damage of the kinds the grammar refuses, or nearly refuses, spliced in.
const char* const kDamage[] = {
    "", ",", "]", "}", ":", "\"", "\\", "01", "1.", ".5", "+1", "-", "1e",
    "NaN", "tru", "nul", "\x01", "\x1f", "\v", "\\x", "\\u12", "\\ud800",
    "\\udc00", "\\udfff", "\\ud800\\u0041", "\\udbff\\ue000", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    "\xc3", "\xff", "\xe2\x82", "//", "[", "{", "\"\":", ",]", "1 2",
};

TEST(ReaderReference, SameTextsAcceptedAndSameValues) {
  documentWriter writer(9);
  // Separate from the writer's generator, so the draws for damage do not change which documents
  // are written.
  std::mt19937 rng(13);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = writer.document();
    std::vector<std::string> texts = {doc};
    for (int k = 0; k < 4; ++k) {
      std::string damaged = doc;
      // May equal doc.size(): an insertion then appends, while an erasure or a cut leaves the
      // document whole.
      const size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0:
          damaged.insert(at, kDamage[rng() % std::size(kDamage)]);
          break;
        case 1:
          damaged.erase(at, 1 + rng() % 3);
          break;
        default:
          damaged = damaged.substr(0, at);
          break;
      }
      texts.push_back(damaged);
    }
    for (const std::string& t : texts) {
      const auto want = reference(t);
      // Compares two optionals, so a differing verdict fails as well as differing output.
      EXPECT_EQ(testing::Rewrite(t), want) << t;
      want ? ++accepted : ++refused;
    }
  }
  // Both sides of the grammar were reached.
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 3000);
}

TEST(ReaderReference, NestingUpToTheLimit) {
  for (int depth : {Reader::kMaxDepth - 1, Reader::kMaxDepth,
                    Reader::kMaxDepth + 1}) {
    for (const char* pair : {"[]", "{}"}) {
      std::string text;
      for (int k = 0; k < depth; ++k) {
        // Each object but the innermost needs a key to hold the next one. Depth 2 gives {"k":{}},
        // with the innermost left empty.
        text += pair[0] == '[' ? "[" : (k + 1 < depth ? "{\"k\":" : "{");
      }
      for (int k = 0; k < depth; ++k) text += pair[1];
      EXPECT_EQ(testing::Rewrite(text), reference(text))
          << depth << " " << pair;
    }
  }
}

}  // namespace
}  // namespace common::json
