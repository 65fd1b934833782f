/*
 * Implements a byte budget, a socket connection that charges it, and the dialer that makes such
 * connections. Read and Write both reserve bytes from the budget first, move data on the socket,
 * then refund what did not move, so threads sharing one budget cannot overspend it together.
 * Ending a wait works through a flag: Abort sets it, and the socket loops test it between short
 * timed calls. The dialer ties this to the run by hooking Abort to the end of the run context.
 */
#include "speedtest/metered_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/platform/descriptor.h"

namespace speedtest {

using common::Error;

const Error& errDialRefused() {
  // Allocated once and not deleted, so the reference stays valid even while static objects are
  // being destroyed.
  static const Error* e = new Error(Error::Plain("speedtest: dial refused"));
  return *e;
}

const Error& errTransferLimit() {
  static const Error* e = new Error(Error::Plain("speedtest: transfer limit"));
  return *e;
}

const Error& errClosedConn() {
  static const Error* e =
      new Error(Error::Plain("use of closed network connection"));
  return *e;
}

namespace {

Error sysError(std::string_view op, int err) {
  return Error::Plain(common::Concat(op, ": ", std::strerror(err)));
}

}  // namespace

// ---------------------------------------------------------------------------
// budget

int64_t budget::take(int64_t n) {
  // A negative count would otherwise raise the balance. With 10 left, take(4) grants 4 and a
  // following take(10) grants the remaining 6.
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t g = std::min(n, left_);
  left_ -= g;
  return g;
}

void budget::refund(int64_t n) {
  if (n <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  left_ += n;
}

int64_t budget::remaining() const {
  std::lock_guard<std::mutex> lock(mu_);
  return left_;
}

// ---------------------------------------------------------------------------
// meteredConn

meteredConn::meteredConn(int fd, budget* b) : fd_(fd), b_(b) {
  // A blocking call that only shutdown could end is never made: every
  // receive and send gives up after a slice, and the loops below look at
  // the abort flag before they wait again.
  int flags = ::fcntl(fd, F_GETFL);
  // On a non-blocking socket the time-outs below have no effect: an idle receive would fail with
  // EAGAIN at once and the loop in Read would spin.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // 20 ms becomes 20000 in tv_usec, with tv_sec left at 0; a slice of a second or more would not
  // fit this form.
  timeval slice{0, static_cast<decltype(timeval::tv_usec)>(
                       std::chrono::microseconds(kAbortSlice).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

// A destructor has no one to report to; a caller that cares closes first.
meteredConn::~meteredConn() { (void)Close(); }

std::pair<size_t, Error> meteredConn::Read(void* buf, size_t size) {
  if (size == 0) return {0, Error()};
  // The grant, not the caller's size, bounds the receive below, so the kernel cannot hand over
  // more bytes than were paid for.
  int64_t g = b_->take(static_cast<int64_t>(size));
  if (g == 0) return {0, errTransferLimit()};
  ssize_t r;
  int err = 0;
  for (;;) {
    if (aborted_.load(std::memory_order_acquire)) {
      b_->refund(g);
      return {0, errClosedConn()};
    }
    r = ::recv(fd_, buf, static_cast<size_t>(g), 0);
    if (r >= 0) break;
    err = errno;
    // A slice that ended without data, or a signal: look again.
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) break;
  }
  // With 10 bytes granted and 4 received, 6 go back; on an error r is -1 and the max turns that
  // into a full refund.
  b_->refund(g - std::max<ssize_t>(r, 0));
  if (r > 0) {
    read_.fetch_add(r, std::memory_order_relaxed);
    return {static_cast<size_t>(r), Error()};
  }
  // What an abort cut short must not pass for the peer's orderly end.
  if (aborted_.load(std::memory_order_acquire)) return {0, errClosedConn()};
  if (r == 0) return {0, common::ErrEOF()};
  return {0, sysError("read", err)};
}

std::pair<size_t, Error> meteredConn::Write(const void* buf, size_t size) {
  if (size == 0) return {0, Error()};
  int64_t want = static_cast<int64_t>(size);
  int64_t g = b_->take(want);
  // A partial grant is returned whole: asking for 20 with 10 left takes 10, puts 10 back and sends
  // nothing.
  if (g < want) {
    b_->refund(g);
    return {0, errTransferLimit()};
  }
  size_t w = 0;
  int err = 0;
  const char* p = static_cast<const char*>(buf);
  // One send may accept only part of the data, so the loop goes on from p + w. An abort can
  // therefore stop a write midway, and the count returned then tells how much was sent.
  while (w < size && !aborted_.load(std::memory_order_acquire)) {
    ssize_t r = common::platform::SendNoSignal(fd_, p + w, size - w);
    if (r >= 0) {
      w += static_cast<size_t>(r);
      continue;
    }
    err = errno;
    if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) break;
  }
  b_->refund(g - static_cast<int64_t>(w));
  written_.fetch_add(static_cast<int64_t>(w), std::memory_order_relaxed);
  if (w < size) {
    if (aborted_.load(std::memory_order_acquire)) return {w, errClosedConn()};
    return {w, sysError("write", err)};
  }
  return {w, Error()};
}

void meteredConn::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the flag changes here; the descriptor stays open for threads still using it. After Close
  // the flag is already set, so a late call does nothing.
  if (fd_ >= 0) aborted_.store(true, std::memory_order_release);
}

Error meteredConn::Close() {
  // Unregistering comes before the lock because the hook runs Abort, which takes the same mutex.
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A second call, such as the destructor's after an explicit Close, finds -1 and reports success.
  if (fd_ < 0) return Error();
  int r = ::close(fd_);
  int err = errno;
  fd_ = -1;
  aborted_.store(true, std::memory_order_release);
  return r == 0 ? Error() : sysError("close", err);
}

// ---------------------------------------------------------------------------
// dialer

common::Result<std::unique_ptr<meteredConn>> dialer::dial(
    const ContextPtr& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp" || address != socks_ || run_->Done()) {
    return common::Fail(errDialRefused());
  }
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host(
      address.substr(0, colon == std::string_view::npos ? 0 : colon));
  unsigned port = 0;
  bool ok = colon != std::string_view::npos &&
            inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
  // Testing port before multiplying keeps it at or below 655359, so long digit strings cannot
  // wrap. "65536" passes the loop and is caught by the range check after it; an empty port stays 0
  // and is refused there too.
  for (size_t i = colon + 1; ok && i < address.size(); i++) {
    ok = address[i] >= '0' && address[i] <= '9' && port <= 65535;
    port = port * 10 + (address[i] - '0');
  }
  if (!ok || port == 0 || port > 65535) {
    return common::Fail(Error::Plain(
        common::Concat("dial tcp4 ", address, ": invalid address")));
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));

  int fd = common::platform::OpenSocket(AF_INET, SOCK_STREAM, 0, true);
  if (fd < 0) return common::Fail(sysError("socket", errno));
  // Callers build the error argument first, so errno is read before close can change it.
  auto fail = [&](Error e) {
    ::close(fd);
    return common::Fail(std::move(e));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("dial tcp4", errno));
    // Poll in short slices so that the end of either context interrupts
    // the wait promptly.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (ctx->Done()) return fail(ctx->Err());
      if (run_->Done()) return fail(errDialRefused());
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return fail(Error::Plain(
            common::Concat("dial tcp4 ", address, ": i/o timeout")));
      }
      // The added 1 makes up for rounding down: with 0.4 ms left the wait is 1 ms rather than 0,
      // which would make the loop spin.
      int ms = static_cast<int>(std::min<int64_t>(
          20, std::chrono::duration_cast<std::chrono::milliseconds>(left)
                      .count() + 1));
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) return fail(sysError("poll", errno));
      // A failed connect also wakes poll, so readiness alone proves nothing; SO_ERROR below holds
      // the outcome.
      if (r > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(sysError("dial tcp4", soerr));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // From here conn owns the descriptor, so `fail` must not be used any more.
  auto conn = std::make_unique<meteredConn>(fd, wire_);
  meteredConn* raw = conn.get();
  conn->setStop(run_->AfterFunc([raw] { raw->Abort(); }));
  return conn;
}

}  // namespace speedtest
