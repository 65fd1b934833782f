// The calling thread's OpenSSL error queue as message text.
//
// OpenSSL keeps its error queue per thread, so this is safe for concurrent
// use; each call reads and empties the queue of the thread that makes it.
#ifndef SPEEDTEST_OPENSSL_ERROR_H_
#define SPEEDTEST_OPENSSL_ERROR_H_

#include <string>
#include <string_view>

namespace speedtest {

// The text of the oldest queued error, or `whenEmpty` when the queue holds
// none (a failure OpenSSL did not explain, such as the peer closing). The
// queue is cleared either way, so that a stale entry never explains a later
// failure.
std::string opensslError(std::string_view whenEmpty);

}  // namespace speedtest

#endif  // SPEEDTEST_OPENSSL_ERROR_H_
