// Cancellation contexts for the speed test.
//
// A Context ends once: when it is cancelled, when its deadline passes, or when
// its parent ends. After that Done() is true and Err() tells why: the
// deadline-exceeded or cancelled sentinel of common/errors (or the parent's
// reason). Work bound to a context watches it with Done(), waits on it with
// WaitFor/WaitUntil, or registers a hook with AfterFunc that runs the moment
// it ends (used to close sockets, which aborts blocked reads and writes).
//
// Safe for concurrent use. Contexts are shared through std::shared_ptr; a
// child holds its parent alive, a parent does not hold its children.
#ifndef SPEEDTEST_CONTEXT_H_
#define SPEEDTEST_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/errors/errors.h"

namespace speedtest {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  // A child that ends when Cancel() is called or `parent` ends.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends with the deadline-exceeded error at `deadline`
  // (or at the parent's deadline, if that is earlier).
  static ContextPtr WithDeadline(const ContextPtr& parent,
                                 Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent,
                                Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Empty while the context is live.
  common::Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Ends the context with the cancelled error; no effect if already ended.
  void Cancel() { finish(common::ErrCanceled()); }

  // Blocks until the context ends or `until` passes; returns Done().
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). Hooks run on the thread that ends the context and must
  // not block. The returned function unregisters the hook: it returns true
  // if the hook had not started, false if it ran or is running, in which
  // case it first waits for the hook to finish (unless called from the hook
  // itself), so that nothing the hook touches is used after stop returns.
  using StopFunc = std::function<bool()>;
  StopFunc AfterFunc(std::function<void()> fn);

 private:
  struct Hook {
    std::function<void()> fn;
    bool running = false;
    bool finished = false;
    std::thread::id runner;
  };
  using HookList = std::list<std::shared_ptr<Hook>>;

  explicit Context(ContextPtr parent);
  void finish(common::Error why);
  void startTimer();

  ContextPtr parent_;
  StopFunc parent_stop_;
  std::optional<Clock::time_point> deadline_;

  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  common::Error err_;
  HookList hooks_;
  bool timer_quit_ = false;
  std::thread timer_;
};

}  // namespace speedtest

#endif  // SPEEDTEST_CONTEXT_H_
