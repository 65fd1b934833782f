// The TLS layer of the speed test's transport: one TLS connection over a
// metered connection, OpenSSL's records moving through a BIO that reads and
// writes the meteredConn, so that the handshake is charged to the budget as
// well; and the client settings and verification every backend connection
// shares (TLS 1.2 or later, the run's Roots as the only trust anchors, the
// backend name as server name and as the one name the certificate must
// carry, the Roots' distrust-after rule on the verified chain).
//
// Thread safety: a tlsConn belongs to one thread at a time; the meteredConn
// below it may be aborted from any thread. The SSL_CTX from newClientTLS is
// safe for concurrent use, as OpenSSL makes it.
#ifndef SPEEDTEST_TLS_CONN_H_
#define SPEEDTEST_TLS_CONN_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/result.h"
#include "speedtest/context.h"
#include "speedtest/metered_conn.h"
#include "speedtest/roots.h"

namespace speedtest {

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
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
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
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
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
  common::Error error() const;

  std::unique_ptr<meteredConn> raw_;
  SSL* ssl_ = nullptr;
  static constexpr size_t kGather = 16384;
  std::string host_;
  const Roots* roots_;
  common::Error ioErr_;       // set by the BIO: transport failures, budget
  common::Error verifyErr_;   // set by the verification callback
  std::string sslErr_;
  bool eof_ = false;
  boost::beast::flat_buffer buf_;
  Clock::time_point idleSince_;

 private:
  bool writeAll(const void* p, size_t n, boost::system::error_code& ec);

  std::string out_;

  // Records why an OpenSSL call failed and maps it to the stream error
  // Beast expects.
  boost::system::error_code failure(int sslError);
};

// A client SSL_CTX for the backends, trusting `roots` only; the caller frees
// it with SSL_CTX_free. `roots` must outlive it. Failure to allocate is fatal.
SSL_CTX* newClientTLS(const Roots& roots);

// Runs the client handshake with `host` over `raw` under `ssl`, bounded by
// `ctx` and by `timeout`. `roots` (the ones `ssl` trusts) must outlive the
// connection. Errors: the context's when it ended, "tls: handshake timeout",
// or what failed ("tls: failed to verify certificate: ...", "tls: ...", or
// the metered connection's own error).
common::Result<std::unique_ptr<tlsConn>> tlsHandshake(
    const ContextPtr& ctx, SSL_CTX* ssl, std::unique_ptr<meteredConn> raw,
    const std::string& host, const Roots* roots, Clock::duration timeout);

}  // namespace speedtest

#endif  // SPEEDTEST_TLS_CONN_H_
