/*
 * A TLS server speaking just enough HTTP/1.1 for tests, with its answers, delays and stalls set by
 * a Behavior. Each connection has its own thread and SSL object, made from the shared ctx_, and
 * takes requests one after another until the client leaves, a stall is chosen or a response has to
 * end by closing. The path decides the answer: /backend/garbage.php gets the generated body, other
 * paths get emptyBody. Request counts are shared between the threads under mu_.
 */
#include "speedtest/testing/server.h"

#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/errors/errors.h"

namespace speedtest::testing {

namespace {

bool writeAll(SSL* ssl, std::string_view s) {
  while (!s.empty()) {
    size_t w = 0;
    if (SSL_write_ex(ssl, s.data(), s.size(), &w) != 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

// With n = 70000 and chunked set, this sends a chunk of 65536 bytes headed "10000", one of 4464
// headed "1170", and then the empty chunk that ends the body. With n = 0 only that last chunk goes
// out, or nothing at all when not chunked.
bool sendBody(SSL* ssl, int64_t n, bool chunked) {
  static const std::string block(65536, 'x');
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, block.size()));
    if (chunked) {
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", k);
      if (!writeAll(ssl, head)) return false;
    }
    if (!writeAll(ssl, std::string_view(block.data(), k))) return false;
    if (chunked && !writeAll(ssl, "\r\n")) return false;
    n -= static_cast<int64_t>(k);
  }
  return !chunked || writeAll(ssl, "0\r\n\r\n");
}

}  // namespace

Server::Server(const KeyCert& cert, Behavior behavior)
    : b_(std::move(behavior)), listener_("test server") {
  // OpenSSL writes with write(2); a client that hangs up must not kill the
  // test process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, cert.key.get());
  // Last, because a connection may be served at once and needs ctx_ with its certificate and key.
  listener_.Start([this](int fd) { serve(fd); });
}

Server::~Server() {
  // The serving threads make their SSL objects from ctx_, so they must have ended before it is
  // freed.
  listener_.Stop();
  SSL_CTX_free(ctx_);
}

std::set<uint16_t> Server::peers() const { return listener_.peers(); }

int Server::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& [p, c] : counts_) {
    // Paths are counted without their query, so requests that differ only there add up.
    if (p == path) n += c;
  }
  return n;
}

void Server::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::string buf;
  auto finish = [&] {
    // SSL_set_fd leaves the descriptor to its owner, so it stays open here and the listener closes
    // it later.
    SSL_free(ssl);
    std::lock_guard<std::mutex> lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  char chunk[65536];
  for (;;) {
    // One request: header block, then a Content-Length body.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      size_t got = 0;
      if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
        ERR_clear_error();
        finish();
        return;
      }
      buf.append(chunk, got);
    }
    std::string head = buf.substr(0, end);
    // What follows the header block stays in buf: first this request's body, then perhaps the
    // start of the next request.
    buf.erase(0, end + 4);
    // Header names are case-insensitive, so the search runs on a lower-case copy, while the path
    // is taken from the original.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t bodyLen = 0;
    // The leading line break keeps the match to the start of a header line, so "X-Content-Length:"
    // does not count. The 17 below is the length of the searched text, and strtoul skips the blank
    // after it.
    if (size_t p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      bodyLen = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
    }
    while (buf.size() < bodyLen) {
      size_t got = 0;
      if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) != 1) {
        ERR_clear_error();
        finish();
        return;
      }
      buf.append(chunk, got);
    }
    buf.erase(0, bodyLen);
    bool post = head.rfind("POST ", 0) == 0;
    size_t sp = head.find(' ');
    std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // "/backend/garbage.php?x=1" becomes "/backend/garbage.php". Without a '?' the whole target is
    // kept.
    std::string path = target.substr(0, target.find('?'));
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = std::find_if(counts_.begin(), counts_.end(),
                             [&](auto& c) { return c.first == path; });
      if (it == counts_.end()) {
        counts_.emplace_back(path, 1);
      } else {
        it->second++;
      }
    }
    bool garbage = path == "/backend/garbage.php";
    // Chosen after the body has been read and the request counted, so stalled requests show up in
    // requests() too.
    bool stall = b_.stallAll || (garbage && b_.stallDownload) ||
                 (post && b_.stallUpload);
    if (stall) {
      // Hold the connection without answering until the client gives up.
      while (SSL_read_ex(ssl, chunk, sizeof chunk, nullptr) == 1) {
      }
      ERR_clear_error();
      finish();
      return;
    }
    if (!garbage && b_.emptyDelay.count() > 0) {
      std::this_thread::sleep_for(b_.emptyDelay);
    }
    std::string res = "HTTP/1.1 " + std::to_string(b_.status) + " X\r\n";
    if (!b_.contentEncoding.empty()) {
      res += "Content-Encoding: " + b_.contentEncoding + "\r\n";
    }
    res += b_.extraHeaders;
    if (b_.headerPadding > 0) {
      res += "X-Padding: " + std::string(b_.headerPadding, 'p') + "\r\n";
    }
    bool closeAfter = false;
    if (garbage) {
      if (!b_.contentType.empty()) {
        res += "Content-Type: " + b_.contentType + "\r\n";
      }
      // A declared length is sent as it is, even when it differs from bodyLength, so a test can
      // promise more or less than arrives. kChunked has to be negative for its branch to be
      // reached. Other negative values leave the body to end with the connection.
      if (b_.declaredLength >= 0) {
        res += "Content-Length: " + std::to_string(b_.declaredLength) + "\r\n";
      } else if (b_.declaredLength == Behavior::kChunked) {
        res += "Transfer-Encoding: chunked\r\n";
      } else {
        res += "Connection: close\r\n";
        closeAfter = true;
      }
    } else {
      // The length is sent even when it is 0, so the client knows where the response ends and can
      // reuse the connection.
      res += "Content-Type: text/html\r\nContent-Length: " +
             std::to_string(b_.emptyBody.size()) + "\r\n";
    }
    res += "\r\n";
    if (!garbage) res += b_.emptyBody;
    if (!writeAll(ssl, res) ||
        (garbage && !sendBody(ssl, b_.bodyLength,
                              b_.declaredLength == Behavior::kChunked))) {
      ERR_clear_error();
      finish();
      return;
    }
    if (closeAfter) {
      // Sends the TLS close_notify first. Closing is what ends this body, and without the notice
      // the client could not tell a complete body from one cut short.
      SSL_shutdown(ssl);
      finish();
      return;
    }
  }
}

}  // namespace speedtest::testing
