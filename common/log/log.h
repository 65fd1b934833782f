// The rule engine's process-wide log sink.
//
// Records carry one of four severities and a text. The sink starts as a
// handler that writes records to standard error; a program replaces it once at
// start-up (wayvane installs one that drops everything). Producers call
// Record, which hands the message to the current handler. A handler states
// which severities it keeps; producers whose message costs something to
// format ask Enabled first, so a dropped record costs one atomic load.
//
// Safe for concurrent use. Replacing the handler while other threads log is
// allowed; each record goes to either the old or the new handler.
#ifndef COMMON_LOG_LOG_H_
#define COMMON_LOG_LOG_H_

#include <memory>
#include <string>
#include <string_view>

namespace common::log {

enum class Severity : int { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

// "Error", "Warning", "Info" or "Debug".
std::string_view SeverityName(Severity s);

struct Message {
  Severity severity;
  std::string text;
};

// The sink interface: one operation.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const Message& message) = 0;
  // Whether records of this severity reach Handle at all. Read once, when
  // the handler is installed.
  virtual bool Keeps(Severity) const { return true; }
};

// Installs `handler` as the process-wide sink (null restores the default).
void SetHandler(std::shared_ptr<Handler> handler);

// Whether the current sink keeps records of `severity`.
bool Enabled(Severity severity);

// Passes one record to the current sink (nothing, when it does not keep that
// severity).
void Record(Severity severity, std::string text);

}  // namespace common::log

#endif  // COMMON_LOG_LOG_H_
