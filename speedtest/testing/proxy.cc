/*
 * Plays the proxy's side of SOCKS5 for each client, connects to the loopback port its table gives
 * for the requested name, then relays bytes until one side ends or the listener stops. Each client
 * is served on its own listener thread: the byte counters are atomic, the recorded names and ports
 * are guarded by mu_, and the table is read without a lock because it does not change after
 * construction.
 */
#include "speedtest/testing/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/errors/errors.h"
#include "common/platform/descriptor.h"

namespace speedtest::testing {

namespace {

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = common::platform::SendNoSignal(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Proxy::Proxy(std::map<std::string, uint16_t> names)
    : table_(std::move(names)), listener_("test proxy") {
  listener_.Start([this](int fd) { serve(fd); });
}

Proxy::~Proxy() { listener_.Stop(); }

std::set<uint16_t> Proxy::upstreamPorts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return upstream_;
}

std::vector<std::string> Proxy::names() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

void Proxy::serve(int fd) {
  auto count = [&](int64_t in, int64_t out) {
    fromClients_ += in;
    toClients_ += out;
  };
  auto reply = [&](uint8_t code) {
    uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    if (sendAll(fd, r, sizeof r)) count(0, sizeof r);
  };
  uint8_t hello[2];
  if (!readFull(fd, hello, 2) || hello[0] != 5) return;
  uint8_t methods[255];
  if (!readFull(fd, methods, hello[1])) return;
  // A greeting of 5, 1, 0 counts as 3 bytes.
  count(2 + hello[1], 0);
  bool noAuth = false;
  for (int i = 0; i < hello[1]; i++) noAuth = noAuth || methods[i] == 0;
  // 0xff tells the client that none of its methods is acceptable.
  uint8_t choice[2] = {5, static_cast<uint8_t>(noAuth ? 0 : 0xff)};
  if (!sendAll(fd, choice, 2) || !noAuth) return;
  count(0, 2);
  uint8_t head[4];
  if (!readFull(fd, head, 4) || head[0] != 5 || head[1] != 1 || head[3] != 3) {
    return;
  }
  uint8_t len;
  if (!readFull(fd, &len, 1)) return;
  std::string name(len, '\0');
  uint8_t port[2];
  if (!readFull(fd, reinterpret_cast<uint8_t*>(name.data()), len) ||
      !readFull(fd, port, 2)) {
    return;
  }
  // An 11-byte name makes a request of 4 + 1 + 11 + 2 = 18 bytes.
  count(4 + 1 + len + 2, 0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the checks below, so names() lists refused and unknown names too.
    asked_.push_back(name);
  }
  auto it = table_.find(name);
  if (refuse_) return reply(2);
  // The port bytes 1 and 187 make 443, the one port accepted here. The port really connected to
  // comes from the table.
  if (it == table_.end() || ((port[0] << 8) | port[1]) != 443) return reply(4);

  int up = common::platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(it->second);
  if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(up);
    return reply(5);
  }
  {
    sockaddr_in local{};
    socklen_t l = sizeof local;
    ::getsockname(up, reinterpret_cast<sockaddr*>(&local), &l);
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the success reply, so a client that has seen the reply will find the port in
    // upstreamPorts().
    upstream_.insert(ntohs(local.sin_port));
  }
  listener_.Adopt(up);
  reply(0);
  // Relay both ways until either side ends.
  pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  uint8_t buf[65536];
  while (!listener_.stopping()) {
    // The time-out bounds how long an idle relay goes before it looks at stopping() again.
    if (::poll(p, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      // A hang-up also leads to recv, so bytes still queued are relayed before the 0 that ends the
      // loop.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (r <= 0 || !sendAll(p[1 - i].fd, buf, static_cast<size_t>(r))) {
        done = true;
        break;
      }
      if (i == 0) {
        count(r, 0);
      } else {
        count(0, r);
      }
    }
    if (done) break;
  }
  ::shutdown(up, SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace speedtest::testing
