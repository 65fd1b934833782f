/*
 * Makes P-256 keys and X.509 certificates in memory: a self-signed root, leaves signed with the
 * root's key, and a pool holding that root alone. makeCert fills in the basic fields, addExt adds
 * the extensions, and signing comes last because the signature covers both. A failed key
 * generation, extension or pool build stops the process.
 */
#include "speedtest/testing/pki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/errors/errors.h"

namespace speedtest::testing {

namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) common::Fatal("test pki: key generation failed");
  // Copies of a KeyCert share one key, which is freed with the last of them.
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates. The "hash" form of the subject key
  // identifier is computed from the subject's public key, so that key must be set before this
  // call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) common::Fatal("test pki: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> makeCert(EVP_PKEY* key, const std::string& cn,
                               X509* issuer, EVP_PKEY* issuerKey,
                               long notBefore, long notAfter) {
  X509* c = X509_new();
  // Versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the DER integer needs no leading zero byte and stays within 16 bytes:
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, so the common name must already have been
  // added to the subject.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return std::shared_ptr<X509>(c, X509_free);
}

}  // namespace

std::string KeyCert::certPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // The data belongs to the BIO, so it is copied out before the BIO is freed.
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyCert::keyPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::vector<unsigned char> KeyCert::der() const {
  unsigned char* p = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves p at its start, to be
  // released with OPENSSL_free.
  int n = i2d_X509(cert.get(), &p);
  std::vector<unsigned char> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

TestCA::TestCA(const std::string& commonName) {
  root_.key = newKey();
  root_.cert = makeCert(root_.key.get(), commonName, nullptr, nullptr, -86400,
                        86400L * 3650);
  X509* c = root_.cert.get();
  addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(c, c, NID_subject_key_identifier, "hash");
  X509_sign(c, root_.key.get(), EVP_sha256());
  // Taken after signing, since the encoding includes the signature.
  der_ = root_.der();
}

KeyCert TestCA::issue(const std::vector<std::string>& names, long notBefore,
                      long notAfter) const {
  return issueLeaf(names.empty() ? "leaf" : names[0], names, notBefore,
                   notAfter);
}

KeyCert TestCA::issueCommonNameOnly(const std::string& commonName) const {
  return issueLeaf(commonName, {}, -3600, 86400);
}

KeyCert TestCA::issueLeaf(const std::string& commonName,
                          const std::vector<std::string>& names,
                          long notBefore, long notAfter) const {
  KeyCert kc;
  kc.key = newKey();
  kc.cert = makeCert(kc.key.get(), commonName, root_.cert.get(),
                     root_.key.get(), notBefore, notAfter);
  X509* c = kc.cert.get();
  std::string san;
  // The names a.test and b.test give "DNS:a.test,DNS:b.test". An empty list leaves the string
  // empty, and the extension is then left out.
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  if (!san.empty()) addExt(c, root_.cert.get(), NID_subject_alt_name, san);
  addExt(c, root_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, root_.cert.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(c, root_.key.get(), EVP_sha256());
  return kc;
}

std::shared_ptr<const Roots> TestCA::pool(
    const std::string& distrustAfter) const {
  RootEntry e{std::span<const unsigned char>(der_), distrustAfter};
  auto built = Roots::Build(std::span<const RootEntry>(&e, 1));
  // A malformed distrustAfter ends the process here, so a test of bad instants has to call
  // Roots::Build itself.
  if (!built) common::Fatal(built.error().Text());
  return *built;
}

}  // namespace speedtest::testing
