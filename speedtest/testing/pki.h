// Certificates made at test time: a CA and leaf certificates it issues.
#ifndef SPEEDTEST_TESTING_PKI_H_
#define SPEEDTEST_TESTING_PKI_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "speedtest/roots.h"

namespace speedtest::testing {

struct KeyCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;

  std::string certPEM() const;
  std::string keyPEM() const;
  std::vector<unsigned char> der() const;
};

class TestCA {
 public:
  // A self-signed CA valid from a day ago for ten years.
  explicit TestCA(const std::string& commonName);

  // A server certificate for `names`, valid from `notBefore` to `notAfter`
  // (seconds relative to now).
  KeyCert issue(const std::vector<std::string>& names, long notBefore = -3600,
                long notAfter = 86400) const;

  // A server certificate that names its host only as the subject's common
  // name, with no subject alternative names.
  KeyCert issueCommonNameOnly(const std::string& commonName) const;

  const KeyCert& root() const { return root_; }
  // A pool holding this CA only, optionally with a distrust-after instant.
  std::shared_ptr<const Roots> pool(const std::string& distrustAfter = "") const;

 private:
  KeyCert issueLeaf(const std::string& commonName,
                    const std::vector<std::string>& names, long notBefore,
                    long notAfter) const;

  KeyCert root_;
  std::vector<unsigned char> der_;
};

}  // namespace speedtest::testing

#endif  // SPEEDTEST_TESTING_PKI_H_
