// A log sink for tests: it keeps the records that reach it, or drops them,
// so that a test can look at what was logged or keep the log quiet. One
// sink for every test that touches the log; programs install their own.
//
// Safe for concurrent use.
#ifndef COMMON_LOG_CAPTURE_H_
#define COMMON_LOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.h"

namespace common::log {

class Capture final : public Handler {
 public:
  enum class Keep {
    kEvery,   // every record, for Take and Texts
    kNone,    // none, though every record is still made and handed over
    kSilent,  // none, and the sink keeps no severity: nothing is even made
  };

  explicit Capture(Keep keep = Keep::kEvery) : keep_(keep) {}

  // A new sink, installed as the process-wide one (SetHandler(nullptr)
  // restores the default).
  static std::shared_ptr<Capture> Install(Keep keep = Keep::kEvery) {
    auto c = std::make_shared<Capture>(keep);
    SetHandler(c);
    return c;
  }

  void Handle(const Message& m) override {
    if (keep_ != Keep::kEvery) return;
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(m);
  }
  bool Keeps(Severity) const override { return keep_ != Keep::kSilent; }

  // The records kept so far, which are then forgotten.
  std::vector<Message> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(records_, {});
  }
  // Their texts, forgotten as by Take.
  std::vector<std::string> TakeTexts() {
    std::vector<std::string> out;
    for (Message& m : Take()) out.push_back(std::move(m.text));
    return out;
  }
  // "Severity text" of each, forgotten as by Take.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> out;
    for (const Message& m : Take()) {
      out.push_back(std::string(SeverityName(m.severity)) + " " + m.text);
    }
    return out;
  }
  // The texts of the records of severity `s` kept so far, kept on.
  std::vector<std::string> Texts(Severity s) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Message& m : records_) {
      if (m.severity == s) out.push_back(m.text);
    }
    return out;
  }
  void Clear() { Take(); }

 private:
  const Keep keep_;
  std::mutex mu_;
  std::vector<Message> records_;
};

}  // namespace common::log

#endif  // COMMON_LOG_CAPTURE_H_
