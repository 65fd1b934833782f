// Reading JSON text (RFC 8259) one value at a time.
//
// A Reader is a cursor over a byte buffer it borrows. The caller asks for
// the kind of the next value and then reads it: a scalar whole, an array or
// an object by entering it and stepping through its elements or keys, any
// value at all by skipping it. Whatever is read, skipped or stepped over is
// checked against the grammar as it goes, so a text whose every value was
// read or skipped, followed by a successful Finish(), is exactly one JSON
// value surrounded by white space:
//   - no leading zeros, no "+", no "1." or ".5", no NaN or Infinity, no
//     trailing commas, no comments; white space is space, tab, LF and CR;
//   - strings hold no raw bytes below 0x20; the escapes are \" \\ \/ \b \f
//     \n \r \t and \uXXXX (hex digits of either case); a surrogate pair
//     becomes one code point, a surrogate escape outside a pair is an error;
//     the text must be well-formed UTF-8 (no overlong forms, no encoded
//     surrogates, nothing above U+10FFFF);
//   - at most kMaxDepth arrays and objects are open at once.
// A text that ends or breaks before the reader gets there is not seen as
// broken: callers that refuse a document on their own grounds stop early.
//
// Errors are plain errors whose message begins "json: " and names the byte
// offset. The first error sticks: every later call returns it again.
// Calling an operation where the grammar leaves no room for it (reading a
// value where a key must come, stepping an array while inside an object,
// Finish() inside a container) is a broken precondition and aborts.
//
// Cost: every operation is linear in the bytes it passes over; the reader
// keeps a fixed-size state, allocates nothing and recurses into nothing.
// Only ReadString() and NextKey() grow the string they are given, by at most
// the length of the literal.
//
// REQUIRES: external synchronization; the buffer outlives the reader.
#ifndef COMMON_JSON_JSON_READER_H_
#define COMMON_JSON_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/errors/result.h"

namespace common::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

class Reader {
 public:
  // More open arrays and objects than this is an error.
  static constexpr int kMaxDepth = 1024;

  explicit Reader(std::string_view text);

  // The byte offset the reader has reached, for a caller's own errors.
  size_t Offset() const { return pos_; }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the value that comes next, judged by its first byte; the
  // value itself is checked when it is read. An error at the end of the text
  // or at a byte that begins no value.
  Result<Kind> Peek();

  Error ReadNull();
  Result<bool> ReadBool();

  // A number that is an integer in the range of int64_t: no fraction, no
  // exponent. "-0" reads as 0.
  Result<int64_t> ReadInt64();

  // Any number, as its text in the document (checked against the grammar).
  Result<std::string_view> ReadNumberText();

  // A string, unescaped into `out` (replacing what `out` held).
  Error ReadString(std::string& out);

  // Enters an array; NextElement() then reports whether another element
  // follows (true: read or skip it next) or the array ended (false: the
  // reader is back in the enclosing value).
  Error EnterArray();
  Result<bool> NextElement();

  // Enters an object; NextKey() then reads the next key, unescaped, into
  // `key` and returns true (read or skip its value next), or returns false
  // when the object ended. Keys come in document order, repeats included.
  Error EnterObject();
  Result<bool> NextKey(std::string& key);

  // Passes over the next value, whatever it is, checking it.
  Error Skip();

  // Succeeds when only white space follows the value read.
  // REQUIRES: one whole value was read or skipped.
  Error Finish();

 private:
  // What the cursor stands before, as the grammar sees it.
  enum class Expect {
    kValue,      // a value: at the start, after a key, after NextElement
    kElement,    // the first element of an array or its end
    kKey,        // the first key of an object or its end
    kSeparator,  // a comma or the end of the open container; or, with no
                 // container open, the end of the text
  };

  Error fail(std::string_view why);
  Error fail(std::string_view why, size_t at);
  void require(Expect e, const char* op) const;
  void skipSpace();
  // Reads a string literal at pos_ into `out`, or checks it when `out` is
  // null.
  Error scanString(std::string* out);
  Error scanNumber(bool* integral);
  Error scanLiteral(std::string_view word);
  // A key and its colon; the key goes to `out` unless it is null.
  Error scanKey(std::string* out);
  // Opens an array, or an object when `object`, at pos_.
  Error push(bool object);
  // After a value inside a container: true past a comma, false past the
  // container's end (which is then closed).
  Result<bool> step(bool object);
  bool innermostIsObject() const {
    return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;  // open containers
  Expect expect_ = Expect::kValue;
  uint64_t kinds_[kMaxDepth / 64] = {};  // bit d: container d+1 is an object
  Error err_;
};

}  // namespace common::json

#endif  // COMMON_JSON_JSON_READER_H_
