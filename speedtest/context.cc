/*
 * Builds contexts into a tree in which an end travels from parent to child through hooks.
 * Cancel(), the timer thread and the parent's hook all end a context through finish(): the first
 * caller sets the error and takes the hook list under mu_, then runs the hooks unlocked. A child
 * registers its hook with AfterFunc on the parent and keeps the returned stop function, which
 * finish() or the destructor calls to detach. One condition variable wakes waiters, the timer
 * thread and stop functions that wait for a running hook.
 */
#include "speedtest/context.h"

#include <utility>

#include "speedtest/steady_wait.h"

namespace speedtest {

Context::Context(ContextPtr parent) : parent_(std::move(parent)) {}

Context::~Context() {
  StopFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer_quit_ = true;
    stop = std::move(parent_stop_);
  }
  cv_.notify_all();
  if (timer_.joinable()) {
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();
    } else {
      timer_.join();
    }
  }
  if (stop) stop();
}

ContextPtr Context::Background() {
  // Never ends and carries nothing, so one instance serves every caller.
  static const ContextPtr background(new Context(nullptr));
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context(parent));
  if (parent == nullptr) return child;
  child->deadline_ = parent->deadline_;
  // The hook holds the child weakly, so the parent's hook list does not keep it alive. The raw
  // pointer is enough because the child's parent_ holds the parent.
  std::weak_ptr<Context> weak = child;
  Context* p = parent.get();
  StopFunc stop = parent->AfterFunc([weak, p] {
    if (ContextPtr c = weak.lock()) c->finish(p->Err());
  });
  std::lock_guard<std::mutex> lock(child->mu_);
  // The parent may have ended since the hook was registered. finish() has then already run, and
  // nothing is left to detach from.
  if (!child->done_.load()) child->parent_stop_ = std::move(stop);
  return child;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent,
                                 Clock::time_point deadline) {
  ContextPtr child = WithCancel(parent);
  // A parent deadline that is no later already covers the child through the hook, so no timer
  // thread is started. With 30 ms on the parent and 10 s asked for, the child keeps the 30 ms.
  if (child->deadline_ && *child->deadline_ <= deadline) return child;
  child->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    child->finish(common::ErrDeadlineExceeded());
    return child;
  }
  child->startTimer();
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent,
                                Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::startTimer() {
  // The thread holds no reference: the destructor stops and joins it.
  timer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    Clock::time_point when = *deadline_;
    waitUntilSteady(cv_, lock, when,
                    [this] { return timer_quit_ || done_.load(); });
    // The wait returns both at the deadline and on an early end, so the flags tell which it was.
    // The lock must go before finish(), which takes mu_ itself.
    bool fire = !timer_quit_ && !done_.load();
    lock.unlock();
    if (fire) finish(common::ErrDeadlineExceeded());
  });
}

common::Error Context::Err() const {
  if (!Done()) return common::Error();
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mu_);
  waitUntilSteady(cv_, lock, until, [this] { return done_.load(); });
  return done_.load();
}

void Context::finish(common::Error why) {
  HookList run;
  StopFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.load()) return;
    err_ = std::move(why);
    done_.store(true, std::memory_order_release);
    // Marked under the same lock that ends the context, so a stop function either removes a hook
    // before this point or sees it running and waits.
    for (auto& h : hooks_) {
      h->running = true;
      h->runner = std::this_thread::get_id();
    }
    run.swap(hooks_);
    stop = std::move(parent_stop_);
  }
  cv_.notify_all();
  for (auto& h : run) {
    // Runs without mu_, since the hook of WithCancel calls Err() on this very context, which locks
    // it.
    h->fn();
    {
      std::lock_guard<std::mutex> lock(mu_);
      h->finished = true;
      h->fn = nullptr;
    }
    cv_.notify_all();
  }
  // Detach from the parent so that long-lived parents do not collect the
  // hooks of children that ended long ago.
  if (stop) stop();
}

Context::StopFunc Context::AfterFunc(std::function<void()> fn) {
  auto hook = std::make_shared<Hook>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_.load()) {
      hook->fn = std::move(fn);
      hooks_.push_back(hook);
      std::weak_ptr<Context> weak = weak_from_this();
      return [weak, hook]() -> bool {
        ContextPtr self = weak.lock();
        if (self == nullptr) return false;
        std::unique_lock<std::mutex> lock(self->mu_);
        if (!hook->running && !hook->finished) {
          self->hooks_.remove(hook);
          hook->finished = true;
          hook->fn = nullptr;
          return true;
        }
        // The thread that runs the hooks must not wait here, as it would wait for itself.
        if (hook->running && hook->runner != std::this_thread::get_id()) {
          self->cv_.wait(lock, [&] { return hook->finished; });
        }
        return false;
      };
    }
  }
  fn();
  return [] { return false; };
}

}  // namespace speedtest
