// A stack of clean-up actions, run in reverse order of registration when the
// stack is destroyed: register each action as soon as its resource exists,
// and every way out of the scope releases exactly what was acquired.
//
// REQUIRES: external synchronization.
#ifndef BURROWD_CLEANUP_H_
#define BURROWD_CLEANUP_H_

#include <functional>
#include <utility>
#include <vector>

namespace burrowd {

class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { RunAll(); }

  void Push(std::function<void()> action) {
    actions_.push_back(std::move(action));
  }

  // Runs and drops every action, latest first. An action that throws does
  // not keep the others from running; it may run while an exception
  // unwinds the scope, where a second one would end the process.
  void RunAll() noexcept {
    while (!actions_.empty()) {
      std::function<void()> action = std::move(actions_.back());
      actions_.pop_back();
      try {
        action();
      } catch (...) {
      }
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace burrowd

#endif  // BURROWD_CLEANUP_H_
