// A complete loopback setting for one test: a test CA, one HTTPS server per
// backend name (each with its own behaviour) and a SOCKS5 proxy that
// resolves the backend names to those servers.
#ifndef SPEEDTEST_TESTING_TESTBED_H_
#define SPEEDTEST_TESTING_TESTBED_H_

#include <map>
#include <memory>
#include <string>

#include "speedtest/engine_internal.h"
#include "speedtest/testing/pki.h"
#include "speedtest/testing/proxy.h"
#include "speedtest/testing/server.h"

namespace speedtest::testing {

inline const std::string kFra(kBackends[0]);
inline const std::string kLon(kBackends[1]);
inline const std::string kNyc(kBackends[2]);

class Testbed {
 public:
  explicit Testbed(const std::map<std::string, Behavior>& behaviors,
                   const TestCA* ca = nullptr,
                   const KeyCert* leaf = nullptr)
      : ca_("Speedtest Test Root") {
    const TestCA& issuer = ca ? *ca : ca_;
    KeyCert cert = leaf ? *leaf : issuer.issue({kFra, kLon, kNyc});
    std::map<std::string, uint16_t> names;
    for (const auto& [host, b] : behaviors) {
      servers_[host] = std::make_unique<Server>(cert, b);
      names[host] = servers_[host]->port();
    }
    proxy_ = std::make_unique<Proxy>(names);
  }

  const TestCA& ca() const { return ca_; }
  std::shared_ptr<const Roots> roots() const { return ca_.pool(); }
  Proxy& proxy() { return *proxy_; }
  Server& server(const std::string& host) { return *servers_.at(host); }

  // True when every connection any server accepted came from the proxy.
  bool onlyProxyConnected() const {
    auto up = proxy_->upstreamPorts();
    for (const auto& [host, s] : servers_) {
      for (uint16_t p : s->peers()) {
        if (!up.count(p)) return false;
      }
    }
    return true;
  }

 private:
  TestCA ca_;
  std::map<std::string, std::unique_ptr<Server>> servers_;
  std::unique_ptr<Proxy> proxy_;
};

// Short limits that keep a test run well under a second or two.
inline limits testLimits() {
  return limits{
      .overall = std::chrono::seconds(8),
      .probe = std::chrono::seconds(2),
      .phase = std::chrono::milliseconds(1500),
      .payload = 3 * 1048576,
      .wire = 100 * 1048576,
  };
}

}  // namespace speedtest::testing

#endif  // SPEEDTEST_TESTING_TESTBED_H_
