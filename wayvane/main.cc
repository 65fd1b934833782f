// wayvane: reads one JSON query on standard input and writes which outbound
// action the routing rules give its destination. Status 0 after the answer
// was written; status 1, with nothing written anywhere, on any failure.
#include <unistd.h>

#include <cerrno>
#include <signal.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/log/log.h"
#include "common/platform/allocator.h"
#include "wayvane/intake.h"
#include "wayvane/program.h"

namespace wayvane {
namespace {

// The rule engine's log would otherwise mix with the answer; drop it.
struct quietLog final : common::log::Handler {
  void Handle(const common::log::Message&) override {}
  bool Keeps(common::log::Severity) const override { return false; }
};

// 0 when all of `s` was written, else the errno of the write that failed.
int writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads standard input up to `limit` bytes. Returns the byte count, or -1
// when reading failed or the input reached the limit, which no accepted
// query does.
ssize_t readInput(char* buf, size_t limit) {
  size_t used = 0;
  while (used < limit) {
    ssize_t n = ::read(STDIN_FILENO, buf + used, limit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return static_cast<ssize_t>(used);
    used += static_cast<size_t>(n);
  }
  return -1;
}

int run() {
  // A reader that has gone away is a failed write, not the end of the
  // process: the status below still tells the caller what happened.
  ::signal(SIGPIPE, SIG_IGN);
  common::platform::TuneAllocatorForBuilds();
  common::log::SetHandler(std::make_shared<quietLog>());

  std::unique_ptr<char[]> buf(new char[kInputLimit]);
  ssize_t size = readInput(buf.get(), kInputLimit);
  if (size < 0) return 1;
  // Never destroyed: the process ends with _exit, and the kernel takes the
  // matchers back faster than their destructors would.
  auto* keep = new retained();
  std::string_view input(buf.get(), static_cast<size_t>(size));
  bool diagnostic = false;
  auto out = respond(input, keep, nullptr, &diagnostic);
  if (!out) return 1;
  // The caller tells success by the status alone, so a short write is a
  // failure; but a text verdict nobody is left to read (the pipe's reader
  // closed it) is ignored, while a diagnostic decision must have been
  // written whole.
  const int err = writeAll(*out);
  if (err == 0) return 0;
  return err == EPIPE && !diagnostic ? 0 : 1;
}

}  // namespace
}  // namespace wayvane

// Once the answer is written nothing is left to do: static destructors and
// exit handlers would only free what the kernel frees anyway. Whatever
// escapes the engine, an allocation that failed included, is an ordinary
// failure: status 1 and nothing written, rather than the runtime's message
// on standard error and an abort.
int main() {
  int status = 1;
  try {
    status = wayvane::run();
  } catch (...) {
  }
  _exit(status);
}
