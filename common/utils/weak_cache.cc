#include "common/utils/weak_cache.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

namespace utils {
namespace internal {
namespace {

// The removal task. It is made on first use and never destroyed: handles may
// be released by static destructors at process exit, after any object with a
// destructor of its own could already be gone. Its thread is detached and
// only ever waits on this object, so exit never has to stop it.
class RemovalQueue {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (!started_) {
      try {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread now: the task stays queued and the next Post retries.
        // An entry whose removal waits only looks dead to Load meanwhile.
        return;
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Destroy what the task captured before taking the lock again: a
      // capture may own the last reference to some other handle.
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
};

RemovalQueue& Queue() {
  static RemovalQueue* q = new RemovalQueue();
  return *q;
}

}  // namespace

void PostRemoval(std::function<void()> task) { Queue().Post(std::move(task)); }

}  // namespace internal

void DrainRemovals() {
  std::promise<void> done;
  std::future<void> f = done.get_future();
  internal::PostRemoval([&done] { done.set_value(); });
  f.wait();
}

}  // namespace utils
