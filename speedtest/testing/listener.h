// A TCP listener on 127.0.0.1 for the speed test's loopback peers: it
// accepts on a thread of its own, serves each connection on another, and
// when stopped shuts every connection down and waits for its thread.
//
// Thread safety: all members may be called from any thread; Start once.
#ifndef SPEEDTEST_TESTING_LISTENER_H_
#define SPEEDTEST_TESTING_LISTENER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace speedtest::testing {

class LoopbackListener {
 public:
  // Binds and listens on an ephemeral port; stops the process with a
  // message naming `who` when it cannot.
  explicit LoopbackListener(std::string_view who);
  // Stop().
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Starts accepting; `serve` runs on a thread of its own for each accepted
  // descriptor, which the listener closes once stopped.
  void Start(std::function<void(int fd)> serve);
  // Stops accepting, shuts down every connection (adopted ones included)
  // and waits for the serving threads. Call it before anything `serve`
  // uses goes away. Idempotent.
  void Stop();
  bool stopping() const { return stop_; }

  // Another descriptor to shut down and close with the connections, such
  // as a proxy's upstream connection.
  void Adopt(int fd);

  uint16_t port() const { return port_; }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return connections_.load(); }
  // Remote ports of every connection accepted, for checking who connected.
  std::set<uint16_t> peers() const;

 private:
  void acceptLoop();

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::function<void(int)> serve_;
  mutable std::mutex mu_;
  std::set<uint16_t> peers_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace speedtest::testing

#endif  // SPEEDTEST_TESTING_LISTENER_H_
