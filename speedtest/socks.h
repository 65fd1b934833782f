// The SOCKS5 exchange that turns a connection to the local proxy into a
// tunnel to one backend: CONNECT by host name, no authentication.
//
// Thread safety: one call per connection at a time; the connection's own
// rules (metered_conn.h) hold for aborts from other threads.
#ifndef SPEEDTEST_SOCKS_H_
#define SPEEDTEST_SOCKS_H_

#include <cstdint>
#include <string_view>

#include "common/errors/errors.h"
#include "speedtest/context.h"
#include "speedtest/metered_conn.h"

namespace speedtest {

// SOCKS5 CONNECT without authentication to `host`:`port` by name (the proxy
// resolves it), over `conn`, bounded by `ctx`: the end of `ctx` aborts the
// connection and the result is then the context's error.
common::Error socksConnect(const ContextPtr& ctx, meteredConn& conn,
                           std::string_view host, uint16_t port);

}  // namespace speedtest

#endif  // SPEEDTEST_SOCKS_H_
