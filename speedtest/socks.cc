/*
 * Opens a tunnel through a SOCKS5 proxy over a connection that is already up: greeting, method
 * choice, request, reply, strictly in that order. The steps run inside a lambda so that each early
 * return leads to one place, which unregisters the context's callback and chooses between the
 * error of the exchange and that of the context.
 */
#include "speedtest/socks.h"

#include <vector>

namespace speedtest {

using common::Error;

namespace {

// An end of stream before the first byte stays a plain EOF, while one after part of the data, such
// as 1 byte of 2, becomes ErrUnexpectedEOF.
Error readFull(meteredConn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [r, err] = c.Read(p + got, n - got);
    got += r;
    if (!err.ok()) return common::Is(err, common::ErrEOF()) && got > 0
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
  // The request carries the name's length in a single byte.
  if (host.empty() || host.size() > 255) {
    return Error::Plain("socks5: host name too long");
  }
  Context::StopFunc stop = ctx->AfterFunc([&conn] { conn.Abort(); });
  Error err = [&]() -> Error {
    const uint8_t hello[] = {5, 1, 0};
    if (auto [n, e] = conn.Write(hello, sizeof hello); !e.ok()) return e;
    uint8_t method[2];
    if (Error e = readFull(conn, method, 2); !e.ok()) return e;
    if (method[0] != 5) {
      return Error::Plain("socks5: unexpected protocol version");
    }
    if (method[1] != 0) {
      return Error::Plain("socks5: no acceptable authentication method");
    }
    std::vector<uint8_t> req = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    // High byte first: port 443 is sent as 1, 187.
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    if (auto [n, e] = conn.Write(req.data(), req.size()); !e.ok()) return e;
    uint8_t head[4];
    if (Error e = readFull(conn, head, 4); !e.ok()) return e;
    if (head[0] != 5) {
      return Error::Plain("socks5: unexpected protocol version");
    }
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
        if (Error e = readFull(conn, &l, 1); !e.ok()) return e;
        len = l;
        break;
      }
      default: return Error::Plain("socks5: unknown address type");
    }
    // The bound address goes unused but must be read to its end, or its bytes would pass for
    // tunnel data. The longest is a 255-byte name plus 2 port bytes, 257 in all.
    uint8_t rest[258];
    return readFull(conn, rest, len + 2);
  }();
  // A false from stop() is taken to mean that the abort has run. The connection is then of no use,
  // so even a completed exchange is reported as an error.
  bool ran = !stop();
  if (ran || (!err.ok() && ctx->Done())) {
    return ctx->Done() ? ctx->Err() : errClosedConn();
  }
  return err;
}

}  // namespace speedtest
