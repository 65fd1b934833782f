// A LibreSpeed-compatible HTTPS server on loopback, with switches that make
// it misbehave in the ways a hostile or broken backend might.
#ifndef SPEEDTEST_TESTING_SERVER_H_
#define SPEEDTEST_TESTING_SERVER_H_

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "speedtest/testing/listener.h"
#include "speedtest/testing/pki.h"

namespace speedtest::testing {

struct Behavior {
  int status = 200;
  std::string emptyBody;  // body of empty.php answers
  std::string contentType = "application/octet-stream";
  std::string contentEncoding;  // added to every answer when set
  // Declared length of garbage.php: >= 0 as Content-Length, kChunked for a
  // chunked body, kUntilClose for a body that ends with the connection.
  int64_t declaredLength = 1048576;
  int64_t bodyLength = 1048576;
  std::string extraHeaders;     // raw "Name: value\r\n" lines
  size_t headerPadding = 0;     // size of one extra header field's value
  bool stallAll = false;        // accept TLS, never answer
  bool stallDownload = false;   // never answer garbage.php
  bool stallUpload = false;     // never answer a POST
  std::chrono::milliseconds emptyDelay{0};  // before each empty.php answer

  static constexpr int64_t kChunked = -1;
  static constexpr int64_t kUntilClose = -2;
};

class Server {
 public:
  Server(const KeyCert& cert, Behavior behavior);
  ~Server();

  uint16_t port() const { return listener_.port(); }
  // Remote ports of every connection accepted, for checking who connected.
  std::set<uint16_t> peers() const;
  int requests(const std::string& path) const;
  int connections() const { return listener_.connections(); }

 private:
  void serve(int fd);

  SSL_CTX* ctx_;
  Behavior b_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, int>> counts_;
  // Last, so that it is stopped before what its threads use goes away.
  LoopbackListener listener_;
};

}  // namespace speedtest::testing

#endif  // SPEEDTEST_TESTING_SERVER_H_
