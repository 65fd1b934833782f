// The metered transport: the one HTTP client of a speed-test run.
//
// Every byte the client sends or receives travels over a TCP connection to
// the local SOCKS5 proxy and is charged to the run's wire budget, the SOCKS5
// exchange and the TLS handshake included. Any other connection is refused,
// and every connection is shut down the moment the run context ends.
//
// Layers of one connection, bottom up: meteredConn (TCP to the proxy, charged)
// -> SOCKS5 CONNECT to the backend name, port 443 -> TLS (OpenSSL reading and
// writing through meteredConn) -> HTTP/1.1 (Beast's parser and serializer).
//
// Thread safety: budget, dialer and Client are safe for concurrent use. A
// Response belongs to the thread that received it.
#ifndef SPEEDTEST_TRANSPORT_H_
#define SPEEDTEST_TRANSPORT_H_

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/errors/result.h"
#include "speedtest/context.h"
#include "speedtest/roots.h"

namespace speedtest {

const common::Error& errDialRefused();    // "speedtest: dial refused"
const common::Error& errTransferLimit();  // "speedtest: transfer limit"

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
class meteredConn {
 public:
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
  bool aborted_ = false;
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

// SOCKS5 CONNECT without authentication to `host`:`port` by name (the proxy
// resolves it), over `conn`, bounded by `ctx`.
common::Error socksConnect(const ContextPtr& ctx, meteredConn& conn,
                           std::string_view host, uint16_t port);

class tlsConn;
class Client;

// One HTTP request. The body, if any, is borrowed and must outlive the call.
struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string host;    // backend name; the URL is https://host + target
  std::string target;  // path and query
  std::string_view body;
  bool hasBody = false;
  // Header fields, each replacing any value set before.
  std::vector<std::pair<boost::beast::http::field, std::string>> headers;
  // Request-written notification: set to whether the whole request (headers
  // and body) was written without error.
  std::atomic<bool>* wrote = nullptr;
};

// A response whose body has not been read yet. Closing it (or destroying
// it) returns the connection to the pool when the body was read to its end.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  unsigned status() const;
  // Every value of the field, in order.
  std::vector<std::string> values(boost::beast::http::field f) const;
  // The declared Content-Length, or -1 when none was declared.
  int64_t contentLength() const;

  // Reads and discards at most `max` body bytes. Returns the count and an
  // error; reaching the end of the body is no error. When the request's
  // context ended, the error is the context's.
  std::pair<int64_t, common::Error> discard(int64_t max);
  void close();

 private:
  friend class Client;
  struct State;
  explicit Response(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The metered HTTPS client. HTTP/1.1 only; at most 3 connections per host,
// active and idle together, of which at most 3 idle, each for at most 5 s; a
// 16,384-byte response header limit; a TLS handshake time-out; TLS 1.2 or
// later verified against `roots` only, with the backend name as server name;
// no redirects followed and no compression.
class Client {
 public:
  Client(ContextPtr run, std::string socks, std::shared_ptr<const Roots> roots,
         budget* wire, Clock::duration handshakeTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` bound to `ctx`: its end aborts the exchange, reading the
  // body included.
  common::Result<std::unique_ptr<Response>> Do(const ContextPtr& ctx,
                                               const Request& req);
  void CloseIdleConnections();

  dialer& dial() { return dialer_; }

  static constexpr int kMaxConnsPerHost = 3;
  static constexpr size_t kMaxIdlePerHost = 3;
  static constexpr Clock::duration kIdleTimeout = std::chrono::seconds(5);
  static constexpr uint32_t kMaxHeaderBytes = 16384;

 private:
  friend class Response;
  struct hostPool {
    int total = 0;
    std::deque<std::unique_ptr<tlsConn>> idle;
  };

  common::Result<std::pair<std::unique_ptr<tlsConn>, bool>> acquire(
      const ContextPtr& ctx, const std::string& host);
  common::Result<std::unique_ptr<tlsConn>> connect(const ContextPtr& ctx,
                                                   const std::string& host);
  void release(const std::string& host, std::unique_ptr<tlsConn> conn,
               bool reusable);

  ContextPtr run_;
  std::shared_ptr<const Roots> roots_;
  Clock::duration handshakeTimeout_;
  dialer dialer_;
  SSL_CTX* ssl_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, hostPool> pools_;
};

// Builds the run's client: every request goes through the proxy at `socks`.
std::unique_ptr<Client> newClient(ContextPtr run, const std::string& socks,
                                  std::shared_ptr<const Roots> roots,
                                  budget* wire,
                                  Clock::duration handshakeTimeout);

}  // namespace speedtest

#endif  // SPEEDTEST_TRANSPORT_H_
