// The metered transport's top: the one HTTP client of a speed-test run and
// its pool of connections.
//
// Every byte the client sends or receives travels over a TCP connection to
// the local SOCKS5 proxy and is charged to the run's wire budget, the SOCKS5
// exchange and the TLS handshake included. Any other connection is refused,
// and every connection is shut down the moment the run context ends.
//
// Layers of one connection, bottom up, one header each: meteredConn
// (metered_conn.h: TCP to the proxy, charged) -> SOCKS5 CONNECT to the
// backend name, port 443 (socks.h) -> TLS, OpenSSL reading and writing
// through meteredConn (tls_conn.h) -> HTTP/1.1, Beast's parser and serializer
// (here).
//
// Thread safety: Client is safe for concurrent use. A Response belongs to the
// thread that received it.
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
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/errors/result.h"
#include "speedtest/context.h"
#include "speedtest/metered_conn.h"
#include "speedtest/roots.h"

namespace speedtest {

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
