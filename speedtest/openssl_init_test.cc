// Each case runs in a fresh process, as OpenSSL starts once per process.
#include "speedtest/openssl_init.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "speedtest/roots.h"
#include "speedtest/tls_conn.h"

namespace speedtest {
namespace {

// A configuration that would turn session tickets off in every context.
std::string writeConfig() {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("openssl-init-test-" + std::to_string(::getpid()) +
                       ".cnf"))
                         .string();
  std::ofstream(path) << "openssl_conf = init\n"
                         "[init]\n"
                         "ssl_conf = ssl_sect\n"
                         "[ssl_sect]\n"
                         "system_default = sys\n"
                         "[sys]\n"
                         "Options = -SessionTicket\n";
  return path;
}

// Exits 1 when the client context came out with tickets turned off.
[[noreturn]] void exitWithTicketsOff(bool startAsOpenSSLWould) {
  if (startAsOpenSSLWould) OPENSSL_init_ssl(0, nullptr);
  auto roots = BuiltinRoots();
  SSL_CTX* ctx = newClientTLS(*roots);
  bool off = (SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET) != 0;
  std::fflush(nullptr);
  std::_Exit(off ? 1 : 0);
}

class OpenSSLInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config_ = writeConfig();
    ::setenv("OPENSSL_CONF", config_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OPENSSL_CONF");
    std::filesystem::remove(config_);
  }
  std::string config_;
};

// The file is one OpenSSL honours when it is left to load it...
TEST_F(OpenSSLInitTest, ConfigurationTakesEffectWhenLoaded) {
  EXPECT_EXIT(exitWithTicketsOff(true), ::testing::ExitedWithCode(1), "");
}

// ...and the speed test's contexts never see it.
TEST_F(OpenSSLInitTest, ClientContextIgnoresConfiguration) {
  EXPECT_EXIT(exitWithTicketsOff(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace speedtest
