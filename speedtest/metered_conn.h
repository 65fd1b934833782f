// The bottom layer of the speed test's transport: the run's byte budget, the
// TCP connection whose every byte is charged to it, and the dialer that opens
// such connections to the local SOCKS5 proxy and to nothing else.
//
// Thread safety: budget and dialer are safe for concurrent use; a
// meteredConn may be read on one thread and written on another while any
// thread aborts it (see the class comment).
#ifndef SPEEDTEST_METERED_CONN_H_
#define SPEEDTEST_METERED_CONN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/result.h"
#include "speedtest/context.h"

namespace speedtest {

const common::Error& errDialRefused();    // "speedtest: dial refused"
const common::Error& errTransferLimit();  // "speedtest: transfer limit"
// "use of closed network connection": the outcome of any operation on a
// connection that was aborted or closed under it.
const common::Error& errClosedConn();

// A byte allowance shared between threads. `left` never goes negative; the
// mutex is never held across input or output.
class budget {
 public:
  explicit budget(int64_t left) : left_(left > 0 ? left : 0) {}
  budget(const budget&) = delete;
  budget& operator=(const budget&) = delete;

  // Grants min(n, left) and deducts it.
  int64_t take(int64_t n);
  void refund(int64_t n);
  int64_t remaining() const;

 private:
  mutable std::mutex mu_;
  int64_t left_;
};

// A TCP connection to the proxy whose reads and writes are charged to `b`.
// Read and Write may run on different threads; Abort may be called from any
// thread and makes pending and later reads and writes fail at once. The
// descriptor itself is released only by Close (or the destructor), so that
// it can never be reused while another thread still operates on it.
//
// No wait relies on shutdown, which on some systems leaves a send blocked
// once the peer has half-closed: every receive and send on the socket gives
// up after kAbortSlice (SO_RCVTIMEO, SO_SNDTIMEO) and is made again unless
// the connection was aborted meanwhile, so an abort ends any wait within a
// slice, on every system and in every state of the connection. While data
// flows this costs nothing (a call that moves bytes returns at once); a
// wait for an idle peer costs one wake-up per slice.
class meteredConn {
 public:
  // How long one receive or send may wait before the abort flag is read.
  static constexpr std::chrono::milliseconds kAbortSlice{20};

  meteredConn(int fd, budget* b);
  ~meteredConn();
  meteredConn(const meteredConn&) = delete;
  meteredConn& operator=(const meteredConn&) = delete;

  // Reads at most `size` bytes, no more than the budget grants. Returns the
  // count and an error; the EOF sentinel at the peer's end of stream.
  std::pair<size_t, common::Error> Read(void* buf, size_t size);
  // Writes all of `buf` or nothing: a write the budget cannot cover in full
  // fails with the transfer-limit error and sends nothing.
  std::pair<size_t, common::Error> Write(const void* buf, size_t size);
  common::Error Close();
  void Abort();

  // Installs the function that unregisters the close-on-run-end hook.
  void setStop(Context::StopFunc stop) { stop_ = std::move(stop); }
  int fd() const { return fd_; }
  // Bytes read and written so far (after refunds).
  int64_t readBytes() const { return read_.load(std::memory_order_relaxed); }
  int64_t writtenBytes() const {
    return written_.load(std::memory_order_relaxed);
  }

 private:
  std::mutex mu_;  // guards fd_ against Abort racing Close
  int fd_;
  std::atomic<bool> aborted_{false};
  budget* b_;
  Context::StopFunc stop_;
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> written_{0};
};

// Opens connections to the proxy, and to nothing else.
class dialer {
 public:
  dialer(ContextPtr run, std::string socks, budget* wire)
      : run_(std::move(run)), socks_(std::move(socks)), wire_(wire) {}

  // Refused unless `network` is exactly "tcp", `address` is the SOCKS
  // address byte for byte and the run has not ended. Connects over IPv4 with
  // a 2 s time-out bounded by `ctx`, and registers a hook on the run context
  // that shuts the connection down when the run ends.
  common::Result<std::unique_ptr<meteredConn>> dial(const ContextPtr& ctx,
                                                    std::string_view network,
                                                    std::string_view address);
  const std::string& socks() const { return socks_; }

 private:
  ContextPtr run_;
  std::string socks_;
  budget* wire_;
};

}  // namespace speedtest

#endif  // SPEEDTEST_METERED_CONN_H_
