/*
 * Sends HTTP/1.1 requests over pooled TLS connections and hands back responses whose body is still
 * to be read. Do takes a connection from acquire, which reuses an idle one, dials through connect
 * or waits for a slot, then writes the request and reads the header. From there the Response owns
 * the connection until close() passes it to release, which parks or drops it. mu_ guards the
 * pools, and total in each pool counts idle, busy and connecting ones alike.
 */
#include "speedtest/transport.h"

#include <algorithm>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "speedtest/socks.h"
#include "speedtest/tls_conn.h"

namespace speedtest {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using common::Error;

namespace {

// A body that counts the bytes it is given and keeps none of them.
struct discardBody {
  struct value_type {
    uint64_t count = 0;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& v) : v_(v) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) {
      ec = {};
    }
    template <class ConstBuffers>
    size_t put(const ConstBuffers& buffers, boost::system::error_code& ec) {
      size_t n = asio::buffer_size(buffers);
      v_.count += n;
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    // Refers to the body inside the parser's message, so discard can watch count grow while Beast
    // is parsing.
    value_type& v_;
  };
};

using responseParser = http::response_parser<discardBody>;

}  // namespace

// ---------------------------------------------------------------------------
// Response

struct Response::State {
  // Not owned: a Response must be gone before its Client, as close() calls back into it.
  Client* client;
  ContextPtr ctx;
  // Null once close() has handed it to release; discard and a second close() test for that.
  std::unique_ptr<tlsConn> conn;
  std::unique_ptr<responseParser> parser;
  Context::StopFunc stop;
};

Response::Response(std::unique_ptr<State> s) : s_(std::move(s)) {}

Response::~Response() { close(); }

unsigned Response::status() const {
  return s_->parser->get().result_int();
}

std::vector<std::string> Response::values(http::field f) const {
  std::vector<std::string> out;
  auto range = s_->parser->get().equal_range(f);
  for (auto it = range.first; it != range.second; ++it) {
    out.emplace_back(it->value());
  }
  return out;
}

int64_t Response::contentLength() const {
  auto len = s_->parser->content_length();
  return len ? static_cast<int64_t>(*len) : -1;
}

std::pair<int64_t, Error> Response::discard(int64_t max) {
  if (!s_->conn) return {0, Error::Plain("http: read on closed response body")};
  responseParser& p = *s_->parser;
  const uint64_t start = p.get().body().count;
  auto got = [&] {
    return static_cast<int64_t>(p.get().body().count - start);
  };
  boost::system::error_code ec;
  while (!p.is_done() && got() < max) {
    http::read_some(*s_->conn, s_->conn->buf_, p, ec);
    if (ec) break;
  }
  // One read_some can parse beyond max, so the result is capped: with max 1000 and 4096 bytes
  // parsed, 1000 is returned.
  int64_t n = std::min(got(), max);
  if (!ec) return {n, Error()};
  // The context comes first because its end aborts the connection, which can then also show up as
  // a transport error.
  if (s_->ctx->Done()) return {n, s_->ctx->Err()};
  if (!s_->conn->ioErr_.ok() || !s_->conn->sslErr_.empty()) {
    return {n, s_->conn->error()};
  }
  return {n, Error::Plain(common::Concat("http: ", ec.message()))};
}

void Response::close() {
  if (!s_ || !s_->conn) return;
  bool live = s_->stop();
  responseParser& p = *s_->parser;
  // Bytes left in buf_ would be read as the start of the next response, and live is false when the
  // abort has already fired on this connection.
  bool reusable = live && p.is_done() && p.keep_alive() &&
                  s_->conn->buf_.size() == 0 && !s_->ctx->Done();
  std::string host = s_->conn->host_;
  s_->client->release(host, std::move(s_->conn), reusable);
}

// ---------------------------------------------------------------------------
// Client

Client::Client(ContextPtr run, std::string socks,
               std::shared_ptr<const Roots> roots, budget* wire,
               Clock::duration handshakeTimeout)
    : run_(run),
      roots_(std::move(roots)),
      handshakeTimeout_(handshakeTimeout),
      dialer_(run, std::move(socks), wire) {
  ssl_ = newClientTLS(*roots_);
}

Client::~Client() {
  CloseIdleConnections();
  SSL_CTX_free(ssl_);
}

std::unique_ptr<Client> newClient(ContextPtr run, const std::string& socks,
                                  std::shared_ptr<const Roots> roots,
                                  budget* wire,
                                  Clock::duration handshakeTimeout) {
  return std::make_unique<Client>(std::move(run), socks, std::move(roots),
                                   wire, handshakeTimeout);
}

common::Result<std::unique_ptr<tlsConn>> Client::connect(
    const ContextPtr& ctx, const std::string& host) {
  auto raw = dialer_.dial(ctx, "tcp", dialer_.socks());
  if (!raw) return common::Fail(raw.error());
  if (Error e = socksConnect(ctx, **raw, host, 443); !e.ok()) return common::Fail(e);
  return tlsHandshake(ctx, ssl_, std::move(*raw), host, roots_.get(),
                      handshakeTimeout_);
}

common::Result<std::pair<std::unique_ptr<tlsConn>, bool>> Client::acquire(
    const ContextPtr& ctx, const std::string& host) {
  std::vector<std::unique_ptr<tlsConn>> expired;  // closed without mu_ held
  Context::StopFunc wake;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ctx->Done()) {
      lock.unlock();
      if (wake) wake();
      return common::Fail(ctx->Err());
    }
    hostPool& pool = pools_[host];
    const auto now = Clock::now();
    while (!pool.idle.empty()) {
      // The newest is tried first. Since release appends in time order, one that is too old means
      // the rest are too, and the loop empties the pool: 4 s idle is reused, 6 s is dropped.
      std::unique_ptr<tlsConn> c = std::move(pool.idle.back());
      pool.idle.pop_back();
      if (now - c->idleSince_ < kIdleTimeout) {
        lock.unlock();
        if (wake) wake();
        return std::make_pair(std::move(c), true);
      }
      pool.total--;
      expired.push_back(std::move(c));
    }
    if (pool.total < kMaxConnsPerHost) {
      // The slot is taken before unlocking, so that callers dialling at the same time stay within
      // the limit: with total at 2 this caller makes it 3 and the next one waits.
      pool.total++;
      lock.unlock();
      if (wake) wake();
      expired.clear();
      auto c = connect(ctx, host);
      if (!c) {
        {
          std::lock_guard<std::mutex> relock(mu_);
          pools_[host].total--;
        }
        cv_.notify_all();
        return common::Fail(c.error());
      }
      return std::make_pair(std::move(*c), false);
    }
    if (!wake) {
      // Register before waiting so that the context's end wakes us.
      lock.unlock();
      // The callback locks mu_ so that its notification cannot fall between the Done() check and
      // the wait. Because it takes that lock, wake is registered and stopped with mu_ released.
      wake = ctx->AfterFunc([this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      // The pool may have changed while the lock was open, so it is looked at again before
      // waiting.
      continue;
    }
    cv_.wait(lock);
  }
}

void Client::release(const std::string& host, std::unique_ptr<tlsConn> conn,
                     bool reusable) {
  // Declared outside the locked block so that the connection is destroyed after mu_ is released.
  std::unique_ptr<tlsConn> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hostPool& pool = pools_[host];
    if (reusable && !run_->Done() && pool.idle.size() < kMaxIdlePerHost) {
      conn->idleSince_ = Clock::now();
      pool.idle.push_back(std::move(conn));
    } else {
      pool.total--;
      drop = std::move(conn);
    }
  }
  // Waiters for all hosts share cv_, so waking just one could pick a caller whose host gained
  // nothing.
  cv_.notify_all();
}

void Client::CloseIdleConnections() {
  std::vector<std::unique_ptr<tlsConn>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [host, pool] : pools_) {
      // Connections in use keep their slots: a total of 3 with 2 idle becomes 1.
      pool.total -= static_cast<int>(pool.idle.size());
      for (auto& c : pool.idle) drop.push_back(std::move(c));
      pool.idle.clear();
    }
  }
  cv_.notify_all();
}

common::Result<std::unique_ptr<Response>> Client::Do(const ContextPtr& ctx,
                                                     const Request& req) {
  for (int attempt = 0;; attempt++) {
    if (ctx->Done()) return common::Fail(ctx->Err());
    auto got = acquire(ctx, req.host);
    if (!got) return common::Fail(got.error());
    auto [conn, reused] = std::move(*got);
    meteredConn* m = conn->raw_.get();
    Context::StopFunc stop = ctx->AfterFunc([m] { m->Abort(); });

    boost::system::error_code ec;
    http::request<http::span_body<const char>> msg{req.method, req.target, 11};
    msg.set(http::field::host, req.host);
    for (const auto& [f, v] : req.headers) msg.set(f, v);
    if (req.hasBody) {
      msg.body() =
          boost::beast::span<const char>(req.body.data(), req.body.size());
      msg.prepare_payload();
    }
    http::write(*conn, msg, ec);
    if (req.wrote) req.wrote->store(!ec);

    auto parser = std::make_unique<responseParser>();
    parser->header_limit(kMaxHeaderBytes);
    // Beast's default limit would cut off large downloads; the max given to discard bounds reading
    // instead.
    parser->body_limit(boost::none);
    if (!ec) http::read_header(*conn, conn->buf_, *parser, ec);
    if (!ec) {
      auto s = std::make_unique<Response::State>();
      s->client = this;
      s->ctx = ctx;
      s->conn = std::move(conn);
      s->parser = std::move(parser);
      // The abort stays armed while the body is read; close() disarms it.
      s->stop = std::move(stop);
      return std::unique_ptr<Response>(new Response(std::move(s)));
    }

    bool ran = !stop();
    Error err;
    if (ctx->Done()) {
      err = ctx->Err();
    } else if (!conn->ioErr_.ok() || !conn->sslErr_.empty()) {
      err = conn->error();
    } else {
      err = Error::Plain(common::Concat("http: ", ec.message()));
    }
    // A kept-alive connection that the server closed before answering
    // anything is retried once on a fresh connection.
    bool retry = reused && !ran && attempt == 0 && !ctx->Done() &&
                 !parser->got_some() && conn->buf_.size() == 0 &&
                 !common::Is(err, errTransferLimit());
    // Frees the slot before the next attempt, which with all 3 slots taken could otherwise wait
    // for the one held here. The stop() above has to come first, because the abort callback uses a
    // raw pointer into this connection.
    release(req.host, std::move(conn), false);
    if (!retry) return common::Fail(err);
  }
}

}  // namespace speedtest
