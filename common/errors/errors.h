// Error values shared by every part of the three programs.
//
// An Error is a cheap-to-copy handle to an immutable record holding a
// message, an origin and an optional cause. A default-constructed Error is
// empty and means success. Two kinds exist:
//   - plain errors: a fixed message, no origin, no cause;
//   - chained errors: a message, the origin (the source directory that made
//     it, such as "common/geodata") and an optional cause.
// The text of an error is its origin, ": ", its message and, when there is a
// cause, " > " followed by the cause's text.
//
// Conditions that callers test for are sentinel errors, compared by identity:
// Is(err, ErrEOF()) walks err's cause chain looking for that very record.
//
// Safe for concurrent use: records are never modified after construction.
#ifndef COMMON_ERRORS_ERRORS_H_
#define COMMON_ERRORS_ERRORS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace common {

// Must-use: an Error a function returns is a failure its caller acts on; a
// caller that means to drop one says why beside a (void) cast.
class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A plain error carrying only `message`.
  static Error Plain(std::string message);

  // A chained error made in `origin`, optionally wrapping `cause`.
  static Error Chained(std::string_view origin, std::string message,
                       Error cause = Error());

  // True when no error is set. There is deliberately no conversion to bool:
  // an Error's truth would read opposite to a Result's.
  bool ok() const { return rep_ == nullptr; }

  // Accessors; empty strings and an empty cause for the empty error.
  const std::string& message() const;
  const std::string& origin() const;
  const Error& cause() const;

  // A new error with the same origin and message and `cause` as its cause.
  Error WithCause(Error cause) const;

  // The rendered text: origin, ": ", message, then " > " and the cause's text.
  std::string Text() const;

  // Identity: the same record (or both empty).
  friend bool operator==(const Error& a, const Error& b) {
    return a.rep_ == b.rep_;
  }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error in its cause chain is `target`.
bool Is(const Error& err, const Error& target);

// Sentinels.
const Error& ErrEOF();               // "EOF": input ended where it may end
const Error& ErrUnexpectedEOF();     // "unexpected EOF": input ended early
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrCanceled();          // "context canceled"

// Writes `text` and a line feed to standard error, then aborts. For broken
// internal preconditions only.
[[noreturn]] void Fatal(std::string_view text);

namespace internal {
inline void AppendPart(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPart(std::string& out, const char* s) { out.append(s); }
inline void AppendPart(std::string& out, const std::string& s) {
  out.append(s);
}
inline void AppendPart(std::string& out, char c) { out.push_back(c); }
inline void AppendPart(std::string& out, const Error& e) {
  out.append(e.Text());
}
inline void AppendPart(std::string& out, bool b) {
  out.append(b ? "true" : "false");
}
template <typename T>
  requires std::is_integral_v<T>
void AppendPart(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace internal

// Concatenates texts as they are, integers in decimal and errors by their
// text.
template <typename... Parts>
std::string Concat(const Parts&... parts) {
  std::string out;
  (internal::AppendPart(out, parts), ...);
  return out;
}

}  // namespace common

#endif  // COMMON_ERRORS_ERRORS_H_
