// A SOCKS5 proxy on loopback (no authentication, CONNECT only) that
// resolves backend names through its own table, as a real proxy would
// resolve them remotely. It counts the bytes it exchanges with its clients.
#ifndef SPEEDTEST_TESTING_PROXY_H_
#define SPEEDTEST_TESTING_PROXY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "speedtest/testing/listener.h"

namespace speedtest::testing {

class Proxy {
 public:
  // `names` maps a host name to a port on 127.0.0.1. A name not in the
  // table is answered with "host unreachable".
  explicit Proxy(std::map<std::string, uint16_t> names);
  ~Proxy();

  uint16_t port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }

  // Refuse every CONNECT with "connection not allowed by ruleset".
  void refuseAll(bool v) { refuse_ = v; }

  // Bytes received from and sent to clients, SOCKS exchange included.
  int64_t fromClients() const { return fromClients_.load(); }
  int64_t toClients() const { return toClients_.load(); }
  int connections() const { return listener_.connections(); }
  // Local ports of the proxy's own upstream connections.
  std::set<uint16_t> upstreamPorts() const;
  std::vector<std::string> names() const;

 private:
  void serve(int fd);

  std::map<std::string, uint16_t> table_;
  std::atomic<bool> refuse_{false};
  std::atomic<int64_t> fromClients_{0};
  std::atomic<int64_t> toClients_{0};
  mutable std::mutex mu_;
  std::set<uint16_t> upstream_;
  std::vector<std::string> asked_;
  // Last, so that it is stopped before what its threads use goes away.
  LoopbackListener listener_;
};

}  // namespace speedtest::testing

#endif  // SPEEDTEST_TESTING_PROXY_H_
