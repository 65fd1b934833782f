#include "speedtest/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/platform/descriptor.h"
#include "speedtest/openssl_error.h"

namespace speedtest {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using common::Error;

const Error& errDialRefused() {
  static const Error* e = new Error(Error::Plain("speedtest: dial refused"));
  return *e;
}

const Error& errTransferLimit() {
  static const Error* e = new Error(Error::Plain("speedtest: transfer limit"));
  return *e;
}

namespace {

const Error& errClosedConn() {
  static const Error* e =
      new Error(Error::Plain("use of closed network connection"));
  return *e;
}

// What an OpenSSL failure with an empty error queue means here.
constexpr std::string_view kPeerClosed = "unexpected end of stream";

Error sysError(std::string_view op, int err) {
  return Error::Plain(common::Concat(op, ": ", std::strerror(err)));
}

}  // namespace

// ---------------------------------------------------------------------------
// budget

int64_t budget::take(int64_t n) {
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

meteredConn::meteredConn(int fd, budget* b) : fd_(fd), b_(b) {}

meteredConn::~meteredConn() { Close(); }

std::pair<size_t, Error> meteredConn::Read(void* buf, size_t size) {
  if (size == 0) return {0, Error()};
  int64_t g = b_->take(static_cast<int64_t>(size));
  if (g == 0) return {0, errTransferLimit()};
  ssize_t r;
  do {
    r = ::recv(fd_, buf, static_cast<size_t>(g), 0);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  b_->refund(g - std::max<ssize_t>(r, 0));
  bool aborted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted = aborted_;
  }
  if (r > 0) {
    read_.fetch_add(r, std::memory_order_relaxed);
    return {static_cast<size_t>(r), Error()};
  }
  // A shut-down socket reads as end of stream; it must not pass for the
  // peer's orderly end.
  if (aborted) return {0, errClosedConn()};
  if (r == 0) return {0, common::ErrEOF()};
  return {0, sysError("read", err)};
}

std::pair<size_t, Error> meteredConn::Write(const void* buf, size_t size) {
  if (size == 0) return {0, Error()};
  int64_t want = static_cast<int64_t>(size);
  int64_t g = b_->take(want);
  if (g < want) {
    b_->refund(g);
    return {0, errTransferLimit()};
  }
  size_t w = 0;
  int err = 0;
  const char* p = static_cast<const char*>(buf);
  while (w < size) {
    ssize_t r = common::platform::SendNoSignal(fd_, p + w, size - w);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    w += static_cast<size_t>(r);
  }
  b_->refund(g - static_cast<int64_t>(w));
  written_.fetch_add(static_cast<int64_t>(w), std::memory_order_relaxed);
  if (w < size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) return {w, errClosedConn()};
    return {w, sysError("write", err)};
  }
  return {w, Error()};
}

void meteredConn::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0 && !aborted_) {
    ::shutdown(fd_, SHUT_RDWR);
    aborted_ = true;
  }
}

Error meteredConn::Close() {
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Error();
  int r = ::close(fd_);
  fd_ = -1;
  aborted_ = true;
  return r == 0 ? Error() : sysError("close", errno);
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
  std::string host(address.substr(0, colon == std::string_view::npos ? 0 : colon));
  unsigned port = 0;
  bool ok = colon != std::string_view::npos &&
            inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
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
      int ms = static_cast<int>(std::min<int64_t>(
          20, std::chrono::duration_cast<std::chrono::milliseconds>(left)
                      .count() + 1));
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno != EINTR) return fail(sysError("poll", errno));
      if (r > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(sysError("dial tcp4", soerr));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto conn = std::make_unique<meteredConn>(fd, wire_);
  meteredConn* raw = conn.get();
  conn->setStop(run_->AfterFunc([raw] { raw->Abort(); }));
  return conn;
}

// ---------------------------------------------------------------------------
// SOCKS5

namespace {

Error readFull(meteredConn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [r, err] = c.Read(p + got, n - got);
    got += r;
    if (err) return common::Is(err, common::ErrEOF()) && got > 0
                        ? common::ErrUnexpectedEOF()
                        : err;
  }
  return Error();
}

std::string_view socksReply(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

Error socksConnect(const ContextPtr& ctx, meteredConn& conn,
                   std::string_view host, uint16_t port) {
  if (host.empty() || host.size() > 255) {
    return Error::Plain("socks5: host name too long");
  }
  Context::StopFunc stop = ctx->AfterFunc([&conn] { conn.Abort(); });
  Error err = [&]() -> Error {
    const uint8_t hello[] = {5, 1, 0};
    if (auto [n, e] = conn.Write(hello, sizeof hello); e) return e;
    uint8_t method[2];
    if (Error e = readFull(conn, method, 2)) return e;
    if (method[0] != 5) return Error::Plain("socks5: unexpected protocol version");
    if (method[1] != 0) {
      return Error::Plain("socks5: no acceptable authentication method");
    }
    std::vector<uint8_t> req = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    if (auto [n, e] = conn.Write(req.data(), req.size()); e) return e;
    uint8_t head[4];
    if (Error e = readFull(conn, head, 4)) return e;
    if (head[0] != 5) return Error::Plain("socks5: unexpected protocol version");
    if (head[1] != 0) {
      return Error::Plain(
          common::Concat("socks5: connect failed: ", socksReply(head[1])));
    }
    size_t len;
    switch (head[3]) {
      case 1: len = 4; break;
      case 4: len = 16; break;
      case 3: {
        uint8_t l;
        if (Error e = readFull(conn, &l, 1)) return e;
        len = l;
        break;
      }
      default: return Error::Plain("socks5: unknown address type");
    }
    uint8_t rest[258];
    return readFull(conn, rest, len + 2);
  }();
  bool ran = !stop();
  if (ran || (err && ctx->Done())) {
    return ctx->Done() ? ctx->Err() : errClosedConn();
  }
  return err;
}

// ---------------------------------------------------------------------------
// TLS over the metered connection

// One proxied TLS connection. Beast reads and writes it as a synchronous
// stream; OpenSSL moves its records through a BIO that calls meteredConn.
class tlsConn {
 public:
  tlsConn(std::unique_ptr<meteredConn> raw, std::string host,
          const Roots* roots)
      : raw_(std::move(raw)), host_(std::move(host)), roots_(roots) {}
  ~tlsConn() {
    if (ssl_) SSL_free(ssl_);
  }

  // Beast's SyncReadStream.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers,
                   boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      size_t got = 0;
      if (SSL_read_ex(ssl_, b.data(), b.size(), &got) == 1) return got;
      ec = failure(SSL_get_error(ssl_, 0));
      return 0;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    return read_some(buffers, ec);
  }

  // Beast's SyncWriteStream. Beast hands a message over as many small
  // pieces; they are gathered so that a request leaves as one TLS record
  // (one segment through the proxy) instead of one record per header line.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers,
                    boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    out_.clear();
    auto flush = [&]() -> bool {
      if (out_.empty()) return true;
      bool ok = writeAll(out_.data(), out_.size(), ec);
      if (ok) total += out_.size();
      out_.clear();
      return ok;
    };
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (out_.size() + b.size() <= kGather) {
        out_.append(static_cast<const char*>(b.data()), b.size());
        continue;
      }
      if (!flush()) return total;
      if (b.size() <= kGather) {
        out_.append(static_cast<const char*>(b.data()), b.size());
        continue;
      }
      if (!writeAll(b.data(), b.size(), ec)) return total;
      total += b.size();
    }
    flush();
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }

  // The error behind the last failed operation.
  Error error() const {
    if (ioErr_) return ioErr_;
    if (verifyErr_) {
      return Error::Plain(common::Concat("tls: failed to verify certificate: ",
                                         verifyErr_.message()));
    }
    if (ssl_) {
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        return Error::Plain(
            common::Concat("tls: failed to verify certificate: x509: ",
                           X509_verify_cert_error_string(vr)));
      }
    }
    if (!sslErr_.empty()) return Error::Plain(common::Concat("tls: ", sslErr_));
    return Error::Plain("http: connection failed");
  }

  std::unique_ptr<meteredConn> raw_;
  SSL* ssl_ = nullptr;
  static constexpr size_t kGather = 16384;
  std::string host_;
  const Roots* roots_;
  Error ioErr_;       // set by the BIO: transport failures, budget
  Error verifyErr_;   // set by the verification callback
  std::string sslErr_;
  bool eof_ = false;
  boost::beast::flat_buffer buf_;
  Clock::time_point idleSince_;

 private:
  bool writeAll(const void* p, size_t n, boost::system::error_code& ec) {
    size_t w = 0;
    if (SSL_write_ex(ssl_, p, n, &w) != 1) {
      ec = failure(SSL_get_error(ssl_, 0));
      return false;
    }
    return true;
  }

  std::string out_;

  boost::system::error_code failure(int sslError) {
    if (sslError == SSL_ERROR_ZERO_RETURN && !ioErr_) {
      return asio::error::eof;
    }
    if (!ioErr_) sslErr_ = opensslError(kPeerClosed);
    ERR_clear_error();
    return asio::error::connection_aborted;
  }
};

namespace {

int bioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* c = static_cast<tlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto [n, err] = c->raw_->Write(data, len);
  *written = n;
  if (err) {
    c->ioErr_ = err;
    return 0;
  }
  return 1;
}

int bioRead(BIO* bio, char* data, size_t len, size_t* got) {
  auto* c = static_cast<tlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto [n, err] = c->raw_->Read(data, len);
  *got = n;
  if (n > 0) return 1;
  if (common::Is(err, common::ErrEOF())) {
    c->eof_ = true;
  } else {
    c->ioErr_ = err;
  }
  return 0;
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* c = static_cast<tlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return c != nullptr && c->eof_ ? 1 : 0;
    default: return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* meteredMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "metered");
    if (m == nullptr) common::Fatal("speedtest: BIO_meth_new failed");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

int connIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int verifyCallback(int ok, X509_STORE_CTX* sctx) {
  if (!ok || X509_STORE_CTX_get_error_depth(sctx) != 0) return ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl ? static_cast<tlsConn*>(SSL_get_ex_data(ssl, connIndex()))
                : nullptr;
  if (c == nullptr) return 0;
  Error e = c->roots_->CheckChain(X509_STORE_CTX_get0_chain(sctx));
  if (e) {
    c->verifyErr_ = e;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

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
    value_type& v_;
  };
};

using responseParser = http::response_parser<discardBody>;

}  // namespace

// ---------------------------------------------------------------------------
// Response

struct Response::State {
  Client* client;
  ContextPtr ctx;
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
  int64_t n = std::min(got(), max);
  if (!ec) return {n, Error()};
  if (s_->ctx->Done()) return {n, s_->ctx->Err()};
  if (s_->conn->ioErr_ || !s_->conn->sslErr_.empty()) {
    return {n, s_->conn->error()};
  }
  return {n, Error::Plain(common::Concat("http: ", ec.message()))};
}

void Response::close() {
  if (!s_ || !s_->conn) return;
  bool live = s_->stop();
  responseParser& p = *s_->parser;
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
  ssl_ = SSL_CTX_new(TLS_client_method());
  if (ssl_ == nullptr) common::Fatal("speedtest: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ssl_, TLS1_2_VERSION);
  // The pool is the only trust anchor set: no default paths are loaded.
  SSL_CTX_set1_cert_store(ssl_, roots_->store());
  SSL_CTX_set_verify(ssl_, SSL_VERIFY_PEER, verifyCallback);
  SSL_CTX_set_options(ssl_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
  // Fewer, larger reads from the socket: each costs a budget round trip.
  SSL_CTX_set_read_ahead(ssl_, 1);
  SSL_CTX_set_default_read_buffer_len(ssl_, 64 * 1024);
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
  if (Error e = socksConnect(ctx, **raw, host, 443)) return common::Fail(e);

  auto conn = std::make_unique<tlsConn>(std::move(*raw), host, roots_.get());
  conn->ssl_ = SSL_new(ssl_);
  if (conn->ssl_ == nullptr) {
    return common::Fail(
        Error::Plain(common::Concat("tls: ", opensslError(kPeerClosed))));
  }
  SSL* ssl = conn->ssl_;
  SSL_set_ex_data(ssl, connIndex(), conn.get());
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  // A certificate without a DNS name names no host: the subject's common
  // name is never taken in its place.
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  BIO* bio = BIO_new(meteredMethod());
  if (bio == nullptr) {
    return common::Fail(
        Error::Plain(common::Concat("tls: ", opensslError(kPeerClosed))));
  }
  BIO_set_data(bio, conn.get());
  SSL_set_bio(ssl, bio, bio);

  ContextPtr hs = Context::WithTimeout(ctx, handshakeTimeout_);
  meteredConn* m = conn->raw_.get();
  Context::StopFunc stop = hs->AfterFunc([m] { m->Abort(); });
  ERR_clear_error();
  int r = SSL_connect(ssl);
  int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
  bool ran = !stop();
  if (r == 1 && !ran) return conn;
  if (ctx->Done()) return common::Fail(ctx->Err());
  if (hs->Done()) return common::Fail(Error::Plain("tls: handshake timeout"));
  if (!conn->ioErr_ && sslError != SSL_ERROR_NONE) {
    conn->sslErr_ = opensslError(kPeerClosed);
  }
  return common::Fail(conn->error());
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
      wake = ctx->AfterFunc([this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
}

void Client::release(const std::string& host, std::unique_ptr<tlsConn> conn,
                     bool reusable) {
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
  cv_.notify_all();
}

void Client::CloseIdleConnections() {
  std::vector<std::unique_ptr<tlsConn>> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [host, pool] : pools_) {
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
      msg.body() = boost::beast::span<const char>(req.body.data(), req.body.size());
      msg.prepare_payload();
    }
    http::write(*conn, msg, ec);
    if (req.wrote) req.wrote->store(!ec);

    auto parser = std::make_unique<responseParser>();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    if (!ec) http::read_header(*conn, conn->buf_, *parser, ec);
    if (!ec) {
      auto s = std::make_unique<Response::State>();
      s->client = this;
      s->ctx = ctx;
      s->conn = std::move(conn);
      s->parser = std::move(parser);
      s->stop = std::move(stop);
      return std::unique_ptr<Response>(new Response(std::move(s)));
    }

    bool ran = !stop();
    Error err;
    if (ctx->Done()) {
      err = ctx->Err();
    } else if (conn->ioErr_ || !conn->sslErr_.empty()) {
      err = conn->error();
    } else {
      err = Error::Plain(common::Concat("http: ", ec.message()));
    }
    // A kept-alive connection that the server closed before answering
    // anything is retried once on a fresh connection.
    bool retry = reused && !ran && attempt == 0 && !ctx->Done() &&
                 !parser->got_some() && conn->buf_.size() == 0 &&
                 !common::Is(err, errTransferLimit());
    release(req.host, std::move(conn), false);
    if (!retry) return common::Fail(err);
  }
}

}  // namespace speedtest
