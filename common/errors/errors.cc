/*
 * Builds and walks chains of immutable, reference-counted records. An empty handle stands for
 * success; any other handle points to a record that holds its cause as a further handle, so every
 * chain ends in an empty one. Text and Is follow a chain from the outermost error inwards.
 * Wrapping an error shares its record instead of copying it, which is why Is can find a sentinel
 * by pointer at any depth.
 */
#include "common/errors/errors.h"

#include <unistd.h>

#include <cstdlib>

namespace common {

struct Error::Rep {
  std::string message;
  std::string origin;
  Error cause;
};

namespace {
// Allocated once and never deleted, so the returned reference stays valid even while other statics
// are destroyed at exit.
const std::string& emptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
const Error& emptyError() {
  static const Error* empty = new Error();
  return *empty;
}
}  // namespace

Error Error::Plain(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), {}, {}}));
}

Error Error::Chained(std::string_view origin, std::string message,
                     Error cause) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::string(origin), std::move(cause)}));
}

const std::string& Error::message() const {
  return rep_ ? rep_->message : emptyString();
}

const std::string& Error::origin() const {
  return rep_ ? rep_->origin : emptyString();
}

const Error& Error::cause() const { return rep_ ? rep_->cause : emptyError(); }

Error Error::WithCause(Error cause) const {
  // Without a record there is no message to attach a cause to, so the cause itself becomes the
  // result.
  if (!rep_) return cause;
  return Error(std::make_shared<const Rep>(
      Rep{rep_->message, rep_->origin, std::move(cause)}));
}

std::string Error::Text() const {
  std::string out;
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (!out.empty()) out.append(" > ");
    if (!e->rep_->origin.empty()) {
      out.append(e->rep_->origin);
      out.append(": ");
    }
    out.append(e->rep_->message);
  }
  return out;
}

bool Is(const Error& err, const Error& target) {
  // The loop below stops before the empty end of a chain, so an empty target has to be settled
  // here.
  if (target.ok()) return err.ok();
  for (const Error* e = &err; !e->ok(); e = &e->cause()) {
    if (*e == target) return true;
  }
  return false;
}

// Sentinels live for the whole process; their identity is what Is compares.
const Error& ErrEOF() {
  static const Error* e = new Error(Error::Plain("EOF"));
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(Error::Plain("unexpected EOF"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::Plain("context deadline exceeded"));
  return *e;
}

const Error& ErrCanceled() {
  static const Error* e = new Error(Error::Plain("context canceled"));
  return *e;
}

void Fatal(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    // write may take only part of the line, so the loop resumes at the first unwritten byte. A
    // failure merely ends the output; the abort still follows.
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace common
