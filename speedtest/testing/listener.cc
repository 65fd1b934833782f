/*
 * Accepts loopback connections on one thread, runs the callback for each on a thread of its own,
 * and takes everything down in Stop. Descriptors are closed only there, after the threads are
 * joined, so the system cannot reuse a number that a serving thread still holds.
 */
#include "speedtest/testing/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/errors/errors.h"
#include "common/platform/descriptor.h"

namespace speedtest::testing {

LoopbackListener::LoopbackListener(std::string_view who) {
  listen_ = common::platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the system picks a free port, which getsockname reads back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_, 64) != 0) {
    common::Fatal(common::Concat(who, ": cannot listen"));
  }
  socklen_t len = sizeof sa;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

LoopbackListener::~LoopbackListener() { Stop(); }

void LoopbackListener::Start(std::function<void(int fd)> serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackListener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Set before the shutdown, so that an accept failing because of it finds the flag and ends the
  // loop instead of trying again.
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, since a serving thread may be waiting for it in Adopt. The acceptor has
  // ended by now, so threads_ no longer grows.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_);
}

void LoopbackListener::Adopt(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fds_.push_back(fd);
}

std::set<uint16_t> LoopbackListener::peers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_;
}

void LoopbackListener::acceptLoop() {
  while (!stop_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = common::platform::AcceptSocket(
        listen_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    connections_++;
    std::lock_guard<std::mutex> lock(mu_);
    peers_.insert(ntohs(peer.sin_port));
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve_(fd); });
  }
}

}  // namespace speedtest::testing
