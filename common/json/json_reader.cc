/*
 * Reads JSON from a text in memory, one value or container step per call, checking the grammar on
 * the way. Each public call first returns any earlier error, then checks that expect_ allows the
 * operation, and then moves pos_ past what it consumed. Bad input is kept in err_ and ends the
 * reading, while a call out of order stops the process. Open containers are a stack of single bits
 * in kinds_, with depth_ as its height. The caller enters containers, loops on NextElement or
 * NextKey, reads or skips each value, and calls Finish last.
 */
#include "common/json/json_reader.h"

#include "common/utf8/hex.h"
#include "common/utf8/utf8.h"

namespace common::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }


// A negative value, which stands for a missing or malformed escape, falls in neither surrogate
// range.
bool isHighSurrogate(int32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(int32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

Reader::Reader(std::string_view text) : text_(text) {}

Error Reader::fail(std::string_view why) { return fail(why, pos_); }

// Public calls return early once err_ is set, so the first failure is the one that stays. `at`
// lets a caller point to where a token began instead of where scanning stopped.
Error Reader::fail(std::string_view why, size_t at) {
  err_ = Error::Plain(Concat("json: ", why, " at offset ", at));
  return err_;
}

// Guards against misuse by the caller, not against bad input, hence Fatal and not fail. Asking for
// an element or a key also requires the innermost container to be of the matching kind.
void Reader::require(Expect e, const char* op) const {
  bool ok = expect_ == e;
  if (ok && (e == Expect::kElement || e == Expect::kKey)) {
    ok = depth_ > 0 && innermostIsObject() == (e == Expect::kKey);
  }
  if (!ok) {
    Fatal(
        Concat("json::Reader: ", op, " where the grammar has no room for it"));
  }
}

void Reader::skipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

// Judges by the first character alone, so "nul" peeks as kNull and fails only in ReadNull. expect_
// stays at kValue: the value must still be read or skipped.
Result<Kind> Reader::Peek() {
  if (!err_.ok()) return Fail(err_);
  require(Expect::kValue, "Peek");
  skipSpace();
  if (pos_ == text_.size()) return Fail(fail("unexpected end of input"));
  switch (text_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (text_[pos_] == '-' || isDigit(text_[pos_])) return Kind::kNumber;
      return Fail(fail("unexpected character"));
  }
}

// At the end of input substr yields an empty view, which fails the comparison. What follows the
// word is not examined: in "truex" the x is rejected by the next step or by Finish.
Error Reader::scanLiteral(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return {};
}

// Moves pos_ only on success. `integral` reflects the spelling, not the value: 1.0 and 1e2 both
// clear it. "-0" is accepted, "01" is not.
Error Reader::scanNumber(bool* integral) {
  const size_t start = pos_;
  const size_t n = text_.size();
  size_t i = pos_;
  if (i < n && text_[i] == '-') ++i;
  if (i == n || !isDigit(text_[i])) return fail("invalid number", start);
  if (text_[i] == '0') {
    ++i;
    if (i < n && isDigit(text_[i])) {
      return fail("leading zero in number", start);
    }
  } else {
    while (i < n && isDigit(text_[i])) ++i;
  }
  *integral = true;
  if (i < n && text_[i] == '.') {
    *integral = false;
    ++i;
    if (i == n || !isDigit(text_[i])) return fail("invalid number", start);
    while (i < n && isDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    *integral = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i == n || !isDigit(text_[i])) return fail("invalid number", start);
    while (i < n && isDigit(text_[i])) ++i;
  }
  pos_ = i;
  return {};
}

// Expects pos_ on the opening quote, which callers check first. With a null `out` the string is
// validated but not stored. On failure `out` may hold the part decoded so far, and pos_ has not
// moved.
Error Reader::scanString(std::string* out) {
  const size_t start = pos_;
  const size_t n = text_.size();
  const char* p = text_.data();
  size_t i = pos_ + 1;  // past the opening quote
  if (out != nullptr) out->clear();
  for (;;) {
    const size_t run = i;
    while (i < n) {
      auto c = static_cast<unsigned char>(p[i]);
      // Plain ASCII runs on and is copied in one append; the loop stops just at bytes that end the
      // string, start an escape, are forbidden or need UTF-8 decoding.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (out != nullptr) out->append(p + run, i - run);
    if (i == n) return fail("unterminated string", start);
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      pos_ = i + 1;
      return {};
    }
    if (c < 0x20) return fail("control character in string", i);
    if (c >= 0x80) {
      size_t len;
      if (utf8::DecodeRune(text_, i, &len) < 0) return fail("invalid UTF-8", i);
      if (out != nullptr) out->append(p + i, len);
      i += len;
      continue;
    }
    // A backslash.
    if (i + 1 == n) return fail("unterminated string", start);
    char plain;
    switch (p[i + 1]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        const size_t at = i;
        int32_t cp = utf8::HexValue(text_, i + 2, 4);
        if (cp < 0) return fail("invalid \\u escape", at);
        i += 6;
        if (isHighSurrogate(cp)) {
          int32_t low = -1;
          if (i + 1 < n && p[i] == '\\' && p[i + 1] == 'u') {
            low = utf8::HexValue(text_, i + 2, 4);
          }
          if (!isLowSurrogate(low)) {
            return fail("unpaired surrogate escape", at);
          }
          // Joins the two halves, ten bits each: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        } else if (isLowSurrogate(cp)) {
          return fail("unpaired surrogate escape", at);
        }
        if (out != nullptr) utf8::AppendRune(*out, static_cast<char32_t>(cp));
        // i already stands past the escape, 6 or 12 bytes on, so the two-byte advance below must
        // not run.
        continue;
      }
      default: return fail("invalid escape", i);
    }
    if (out != nullptr) out->push_back(plain);
    i += 2;
  }
}

// Expects pos_ on the opening bracket and steps over it. The depth check comes before the write
// into kinds_. At depth 70 the new bit is bit 6 of word 1.
Error Reader::push(bool object) {
  if (depth_ == kMaxDepth) return fail("nesting too deep");
  uint64_t bit = uint64_t{1} << (depth_ % 64);
  if (object) {
    kinds_[depth_ / 64] |= bit;
  } else {
    // A container closed earlier at this depth may have left its bit set, so an array has to clear
    // it.
    kinds_[depth_ / 64] &= ~bit;
  }
  ++depth_;
  ++pos_;
  return {};
}

// Handles what may follow a finished value: a comma gives true, the matching closer pops the
// container and gives false. Setting expect_ is left to the caller. A comma before a closer passes
// here and fails when the next value or key is read.
Result<bool> Reader::step(bool object) {
  skipSpace();
  if (pos_ == text_.size()) return Fail(fail("unexpected end of input"));
  char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == (object ? '}' : ']')) {
    ++pos_;
    --depth_;
    return false;
  }
  return Fail(fail(object ? "expected ',' or '}'" : "expected ',' or ']'"));
}

Error Reader::ReadNull() {
  if (!err_.ok()) return err_;
  require(Expect::kValue, "ReadNull");
  skipSpace();
  if (Error e = scanLiteral("null"); !e.ok()) return e;
  expect_ = Expect::kSeparator;
  return {};
}

Result<bool> Reader::ReadBool() {
  if (!err_.ok()) return Fail(err_);
  require(Expect::kValue, "ReadBool");
  skipSpace();
  // Whatever does not start with 't' is held against "false", so null or a number ends as an
  // invalid literal.
  bool value = pos_ < text_.size() && text_[pos_] == 't';
  if (Error e = scanLiteral(value ? "true" : "false"); !e.ok()) return Fail(e);
  expect_ = Expect::kSeparator;
  return value;
}

// Returns the number exactly as spelled, without converting it, so no digits are lost.
Result<std::string_view> Reader::ReadNumberText() {
  if (!err_.ok()) return Fail(err_);
  require(Expect::kValue, "ReadNumberText");
  skipSpace();
  const size_t start = pos_;
  bool integral;
  if (Error e = scanNumber(&integral); !e.ok()) return Fail(e);
  expect_ = Expect::kSeparator;
  return text_.substr(start, pos_ - start);
}

Result<int64_t> Reader::ReadInt64() {
  if (!err_.ok()) return Fail(err_);
  require(Expect::kValue, "ReadInt64");
  skipSpace();
  const size_t start = pos_;
  bool integral;
  if (Error e = scanNumber(&integral); !e.ok()) return Fail(e);
  if (!integral) return Fail(fail("not an integer", start));
  // Summed as a negative number, whose range holds INT64_MIN.
  std::string_view digits = text_.substr(start, pos_ - start);
  bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // The division truncates toward zero, which makes this the exact bound for v * 10 - d. With v
    // at -922337203685477580, a digit 8 gives INT64_MIN and passes, while a 9 has the bound
    // -922337203685477579 and fails.
    if (v < (INT64_MIN + d) / 10) {
      return Fail(fail("integer out of range", start));
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a sign arrives here as INT64_MIN, whose negation would overflow.
    if (v == INT64_MIN) return Fail(fail("integer out of range", start));
    v = -v;
  }
  expect_ = Expect::kSeparator;
  return v;
}

// `out` is replaced, not appended to. It stays untouched when the next character is not a quote.
Error Reader::ReadString(std::string& out) {
  if (!err_.ok()) return err_;
  require(Expect::kValue, "ReadString");
  skipSpace();
  if (pos_ == text_.size() || text_[pos_] != '"') {
    return fail("expected a string");
  }
  if (Error e = scanString(&out); !e.ok()) return e;
  expect_ = Expect::kSeparator;
  return {};
}

Error Reader::EnterArray() {
  if (!err_.ok()) return err_;
  require(Expect::kValue, "EnterArray");
  skipSpace();
  if (pos_ == text_.size() || text_[pos_] != '[') {
    return fail("expected an array");
  }
  if (Error e = push(false); !e.ok()) return e;
  expect_ = Expect::kElement;
  return {};
}

// Called in two states: right after EnterArray, or after an element, where step must find a comma
// or the closer. On true the caller has to read or skip one value before calling again.
Result<bool> Reader::NextElement() {
  if (!err_.ok()) return Fail(err_);
  if (expect_ == Expect::kSeparator && depth_ > 0 && !innermostIsObject()) {
    auto more = step(false);
    if (!more) return more;
    // Once closed, the array is itself a finished value of its parent, so a separator is due next
    // in either case of false.
    expect_ = *more ? Expect::kValue : Expect::kSeparator;
    return more;
  }
  require(Expect::kElement, "NextElement");
  skipSpace();
  // An empty array. A closer without a value before it is accepted just here, not after a comma.
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    expect_ = Expect::kSeparator;
    return false;
  }
  expect_ = Expect::kValue;
  return true;
}

Error Reader::EnterObject() {
  if (!err_.ok()) return err_;
  require(Expect::kValue, "EnterObject");
  skipSpace();
  if (pos_ == text_.size() || text_[pos_] != '{') {
    return fail("expected an object");
  }
  if (Error e = push(true); !e.ok()) return e;
  expect_ = Expect::kKey;
  return {};
}

// Consumes the key and its colon, leaving pos_ where the value may begin. Skip passes null to
// check the key without storing it.
Error Reader::scanKey(std::string* out) {
  skipSpace();
  if (pos_ == text_.size() || text_[pos_] != '"') return fail("expected a key");
  if (Error e = scanString(out); !e.ok()) return e;
  skipSpace();
  if (pos_ == text_.size() || text_[pos_] != ':') return fail("expected ':'");
  ++pos_;
  return {};
}

// Works like NextElement, but also reads the key, so on true the value comes next. `key` is
// unchanged when the object ends. Duplicate keys are not detected; each is handed out as it comes.
Result<bool> Reader::NextKey(std::string& key) {
  if (!err_.ok()) return Fail(err_);
  if (expect_ == Expect::kSeparator && depth_ > 0 && innermostIsObject()) {
    auto more = step(true);
    if (!more) return more;
    if (!*more) return false;  // still after a value, one level up
  } else {
    require(Expect::kKey, "NextKey");
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      --depth_;
      expect_ = Expect::kSeparator;
      return false;
    }
  }
  if (Error e = scanKey(&key); !e.ok()) return Fail(e);
  expect_ = Expect::kValue;
  return true;
}

// Checks the skipped value as strictly as reading it would. It loops instead of recursing, so deep
// nesting uses the bit stack and not the call stack.
Error Reader::Skip() {
  if (!err_.ok()) return err_;
  require(Expect::kValue, "Skip");
  // Containers above this depth were opened here and must be closed here; those at or below it
  // belong to the caller.
  const int base = depth_;
  for (;;) {
    // A value begins here.
    skipSpace();
    if (pos_ == text_.size()) return fail("unexpected end of input");
    const char c = text_[pos_];
    Error e;
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      if (!(e = push(object)).ok()) return e;
      skipSpace();
      // An empty container is complete at once and falls through to the closing loop, like a
      // scalar.
      if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        --depth_;
      } else {
        // An object's first key is taken now, so that the next round starts at a value, as it does
        // for an array.
        if (object && !(e = scanKey(nullptr)).ok()) return e;
        continue;
      }
    } else if (c == '"') {
      e = scanString(nullptr);
    } else if (c == 't') {
      e = scanLiteral("true");
    } else if (c == 'f') {
      e = scanLiteral("false");
    } else if (c == 'n') {
      e = scanLiteral("null");
    } else if (c == '-' || isDigit(c)) {
      bool integral;
      e = scanNumber(&integral);
    } else {
      return fail("unexpected character");
    }
    if (!e.ok()) return e;
    // A value ended: close what ends with it, up to the first container
    // that goes on.
    bool more = false;
    // In [1,{"a":2}] the 2 ends the object and then the array, two steps in one run of this loop.
    // A scalar at the base depth never enters it, which leaves the following comma to the caller's
    // NextElement or NextKey.
    while (!more && depth_ > base) {
      const bool object = innermostIsObject();
      auto r = step(object);
      if (!r) return r.error();
      more = *r;
      if (more && object && !(e = scanKey(nullptr)).ok()) return e;
    }
    if (!more) break;
  }
  expect_ = Expect::kSeparator;
  return {};
}

// Needed to catch trailing text: for "1 2" the read of 1 succeeds and the 2 is rejected here.
// Trailing whitespace is accepted.
Error Reader::Finish() {
  if (!err_.ok()) return err_;
  if (expect_ != Expect::kSeparator || depth_ != 0) {
    Fatal("json::Reader: Finish before the value was read");
  }
  skipSpace();
  if (pos_ != text_.size()) return fail("text after the value");
  return {};
}

}  // namespace common::json
