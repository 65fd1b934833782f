/*
 * Runs TLS over a metered connection by giving OpenSSL a custom BIO whose callbacks read and write
 * the meteredConn. newClientTLS builds the shared settings, tlsHandshake ties an SSL object to its
 * tlsConn and connects, and later reads and writes use the same BIO. OpenSSL reports failures as
 * bare codes, so the callbacks store the cause in the tlsConn, failure() gives the stream an error
 * code, and error() picks the most telling cause.
 */
#include "speedtest/tls_conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>

#include "speedtest/openssl_error.h"
#include "speedtest/openssl_init.h"

namespace speedtest {

namespace asio = boost::asio;
using common::Error;

namespace {

// What an OpenSSL failure with an empty error queue means here.
constexpr std::string_view kPeerClosed = "unexpected end of stream";

}  // namespace

// Goes from cause to symptom. A transport error comes first because it is what made OpenSSL fail.
// verifyErr_ precedes the verify result because verifyCallback also sets
// X509_V_ERR_APPLICATION_VERIFICATION, whose general text would hide the reason CheckChain gave.
Error tlsConn::error() const {
  if (!ioErr_.ok()) return ioErr_;
  if (!verifyErr_.ok()) {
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

bool tlsConn::writeAll(const void* p, size_t n, boost::system::error_code& ec) {
  size_t w = 0;
  if (SSL_write_ex(ssl_, p, n, &w) != 1) {
    ec = failure(SSL_get_error(ssl_, 0));
    return false;
  }
  return true;
}

boost::system::error_code tlsConn::failure(int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN && ioErr_.ok()) {
    return asio::error::eof;
  }
  // A stored transport error already explains the failure, so sslErr_ is filled only without one.
  // The queue is then emptied, because old entries would mislead a later SSL_get_error on this
  // thread.
  if (ioErr_.ok()) sslErr_ = opensslError(kPeerClosed);
  ERR_clear_error();
  return asio::error::connection_aborted;
}

namespace {

int bioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* c = static_cast<tlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto [n, err] = c->raw_->Write(data, len);
  *written = n;
  if (!err.ok()) {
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
  // End of stream goes into eof_ and not ioErr_, since failure() returns eof for
  // SSL_ERROR_ZERO_RETURN only while ioErr_ is clear.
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
    // OpenSSL asks this after a failed read. With SSL_OP_IGNORE_UNEXPECTED_EOF, answering 1 makes
    // a stream that ends without a close_notify alert look like an orderly close.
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
  static int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int verifyCallback(int ok, X509_STORE_CTX* sctx) {
  // The chain is walked from the root down to the leaf at depth 0, so CheckChain runs after the
  // certificates above have passed. A failure OpenSSL found itself is returned unchanged.
  if (!ok || X509_STORE_CTX_get_error_depth(sctx) != 0) return ok;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* c = ssl ? static_cast<tlsConn*>(SSL_get_ex_data(ssl, connIndex()))
                : nullptr;
  if (c == nullptr) return 0;
  Error e = c->roots_->CheckChain(X509_STORE_CTX_get0_chain(sctx));
  if (!e.ok()) {
    c->verifyErr_ = e;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

SSL_CTX* newClientTLS(const Roots& roots) {
  initOpenSSL();
  SSL_CTX* ssl = SSL_CTX_new(TLS_client_method());
  if (ssl == nullptr) common::Fatal("speedtest: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
  // The pool is the only trust anchor set: no default paths are loaded.
  SSL_CTX_set1_cert_store(ssl, roots.store());
  SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, verifyCallback);
  SSL_CTX_set_options(ssl, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a blocking read go on past records without application data, such as TLS 1.3 session
  // tickets; read_some would take an early return for a failure.
  SSL_CTX_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  // Fewer, larger reads from the socket: each costs a budget round trip.
  SSL_CTX_set_read_ahead(ssl, 1);
  SSL_CTX_set_default_read_buffer_len(ssl, 64 * 1024);
  return ssl;
}

common::Result<std::unique_ptr<tlsConn>> tlsHandshake(
    const ContextPtr& ctx, SSL_CTX* sslCtx, std::unique_ptr<meteredConn> raw,
    const std::string& host, const Roots* roots, Clock::duration timeout) {
  auto conn = std::make_unique<tlsConn>(std::move(raw), host, roots);
  conn->ssl_ = SSL_new(sslCtx);
  if (conn->ssl_ == nullptr) {
    return common::Fail(
        Error::Plain(common::Concat("tls: ", opensslError(kPeerClosed))));
  }
  SSL* ssl = conn->ssl_;
  // The SSL object and the BIO keep this raw pointer. It stays valid when the unique_ptr is moved
  // to the caller, because the tlsConn itself does not move.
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

  ContextPtr hs = Context::WithTimeout(ctx, timeout);
  meteredConn* m = conn->raw_.get();
  Context::StopFunc stop = hs->AfterFunc([m] { m->Abort(); });
  ERR_clear_error();
  int r = SSL_connect(ssl);
  int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
  // If the abort callback has already fired, the connection is given up even when SSL_connect
  // succeeded, since m may have been aborted under it.
  bool ran = !stop();
  if (r == 1 && !ran) return conn;
  // Checked before hs, which ends along with ctx: a cancelled caller would otherwise be told of a
  // handshake timeout.
  if (ctx->Done()) return common::Fail(ctx->Err());
  if (hs->Done()) return common::Fail(Error::Plain("tls: handshake timeout"));
  if (conn->ioErr_.ok() && sslError != SSL_ERROR_NONE) {
    conn->sslErr_ = opensslError(kPeerClosed);
  }
  return common::Fail(conn->error());
}

}  // namespace speedtest
