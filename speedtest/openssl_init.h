// OpenSSL's one-time start, without any configuration file.
//
// Left to itself, OpenSSL's first use loads a configuration file (the
// system's openssl.cnf, or whatever OPENSSL_CONF names), which could change
// protocols, ciphers or providers under the speed test. The first call here
// starts the library with that load switched off; later implicit starts find
// it done. Call before any other OpenSSL call; every entry of this library
// that reaches OpenSSL does.
//
// Safe for concurrent use; cheap after the first call.
#ifndef SPEEDTEST_OPENSSL_INIT_H_
#define SPEEDTEST_OPENSSL_INIT_H_

namespace speedtest {

void initOpenSSL();

}  // namespace speedtest

#endif  // SPEEDTEST_OPENSSL_INIT_H_
