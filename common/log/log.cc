/*
 * Holds one process-wide sink: a handler and a bit mask of the severities it keeps. Record tests
 * the mask without locking, then copies the handler pointer under the mutex and calls the handler
 * after releasing it. SetHandler computes the mask once, at installation.
 */
#include "common/log/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace common::log {
namespace {

class StderrLog final : public Handler {
 public:
  void Handle(const Message& m) override {
    std::string line = "[";
    line.append(SeverityName(m.severity));
    line.append("] ");
    line.append(m.text);
    line.push_back('\n');
    // write may accept only part of the line, so the rest is retried from off; an error or zero
    // drops the remainder.
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

unsigned keptMask(const Handler& h) {
  unsigned mask = 0;
  for (Severity s : {Severity::kError, Severity::kWarning, Severity::kInfo,
                     Severity::kDebug}) {
    // The severity's value is its bit number: keeping only kError (1) and kWarning (2) gives
    // 0b110.
    if (h.Keeps(s)) mask |= 1u << static_cast<int>(s);
  }
  return mask;
}

struct Sink {
  std::mutex mu;
  std::shared_ptr<Handler> handler = std::make_shared<StderrLog>();
  // Initialized from handler, so it must stay declared after it.
  std::atomic<unsigned> kept{keptMask(*handler)};
};

Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}

}  // namespace

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kError:
      return "Error";
    case Severity::kWarning:
      return "Warning";
    case Severity::kInfo:
      return "Info";
    case Severity::kDebug:
      return "Debug";
  }
  return "Unknown";
}

void SetHandler(std::shared_ptr<Handler> handler) {
  if (!handler) handler = std::make_shared<StderrLog>();
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.kept.store(keptMask(*handler), std::memory_order_relaxed);
  s.handler = std::move(handler);
}

bool Enabled(Severity severity) {
  return (sink().kept.load(std::memory_order_relaxed) >>
          static_cast<int>(severity)) & 1u;
}

void Record(Severity severity, std::string text) {
  if (!Enabled(severity)) return;
  std::shared_ptr<Handler> h;
  {
    Sink& s = sink();
    std::lock_guard<std::mutex> lock(s.mu);
    // The copy keeps the handler alive if SetHandler replaces it during the call.
    h = s.handler;
  }
  h->Handle(Message{severity, std::move(text)});
}

}  // namespace common::log
