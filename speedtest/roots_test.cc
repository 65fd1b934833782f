/*
 * Checks the built-in root certificates, the building of a pool from entries, and the parsing of
 * distrust instants. The built-in set is looked at twice: as a parsed pool compared with its entry
 * list, and by SHA-256 fingerprint against a fixed table of roots that must be absent or must
 * carry a given instant. The failure cases start from a certificate generated by TestCA and spoil
 * one field at a time, so that a failed Build can be put down to that field.
 */
#include "speedtest/roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>

#include "speedtest/testing/pki.h"

namespace speedtest {
namespace {

TEST(Roots, BuiltinPoolParsesAndCarriesTheDistrustDates) {
  auto pool = BuiltinRoots();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool.get(), BuiltinRoots().get());  // built once
  // An entry dropped or merged while the pool is built would make the two counts differ.
  EXPECT_EQ(pool->size(), BuiltinRootEntries().size());
  EXPECT_GT(pool->size(), 100u);
  int constrained = 0;
  for (const RootEntry& e : BuiltinRootEntries()) {
    if (!e.distrustAfter.empty()) {
      constrained++;
      EXPECT_EQ(e.distrustAfter, "2024-11-30T23:59:59Z");
    }
  }
  // Without this floor the loop above would also pass on a set in which no entry has a
  // distrustAfter.
  EXPECT_GE(constrained, 5);
}

std::string sha256Hex(std::span<const unsigned char> der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; i++) {
    static const char kDigits[] = "0123456789abcdef";
    // High nibble first, in lower case like the table below: the byte 0xd4 gives 'd' (0xd4 >> 4 is
    // 13) and then '4' (0xd4 & 15 is 4).
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

// Roots the browser programs have removed are not in the built-in set;
// distrusted ones keep their instant. By fingerprint, as the generator
// knows them.
TEST(Roots, BuiltinSetFollowsTheRootPrograms) {
  struct Case {
    const char* name;
    const char* fingerprint;
    const char* distrustAfter;  // nullptr: must be absent
  };
  const Case cases[] = {
      {"TrustCor RootCert CA-1",
       "d40e9c86cd8fe468c1776959f49ea774fa548684b6c406f3909261f4dce2575c",
       nullptr},
      {"TrustCor RootCert CA-2",
       "0753e940378c1bd5e3836e395daea5cb839e5046f1bd0eae1951cf10fec7c965",
       nullptr},
      {"TrustCor ECA-1",
       "5a885db19c01d912c5759388938cafbbdf031ab2d48e91ee15589b42971d039c",
       nullptr},
      {"E-Tugra Certification Authority",
       "b0bfd52bb0d7d9bd92bf5d4dc13da255c02c542f378365ea893911f55e55f23c",
       nullptr},
      {"E-Tugra Global Root CA RSA v3",
       "ef66b0b10a3cdb9f2e3648c76bd2af18ead2bfe6f117655e28c4060da1a3f4c2",
       nullptr},
      {"E-Tugra Global Root CA ECC v3",
       "873f4685fa7f563625252e6d36bcd7f16fc24951f264e47e1b954f4908cdca13",
       nullptr},
      {"Entrust Root Certification Authority - G2",
       "43df5774b03e7fef5fe40d931a7bedf1bb2e6b42738c4e6d3841103d3aa7f339",
       "2024-11-30T23:59:59Z"},
  };
  // An empty value means the root is present without a distrust instant, which is not the same as
  // having no key at all.
  std::map<std::string, std::string> builtin;  // fingerprint -> instant
  for (const RootEntry& e : BuiltinRootEntries()) {
    builtin[sha256Hex(e.der)] = std::string(e.distrustAfter);
  }
  for (const Case& c : cases) {
    auto it = builtin.find(c.fingerprint);
    if (c.distrustAfter == nullptr) {
      EXPECT_EQ(it, builtin.end()) << c.name;
    } else if (it == builtin.end()) {
      ADD_FAILURE() << c.name << " is missing";
    } else {
      EXPECT_EQ(it->second, c.distrustAfter) << c.name;
    }
  }
}

TEST(Roots, BrokenEntriesAreErrors) {
  testing::TestCA ca("Test Root");
  auto der = ca.root().der();
  // Well formed, but November has 30 days. The certificate is intact, so only the date can make
  // Build fail.
  RootEntry badDate{der, "2024-11-31T00:00:00Z"};
  auto r = Roots::Build(std::span<const RootEntry>(&badDate, 1));
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // detail after the colon open.
  EXPECT_EQ(r.error().Text().rfind(
                "failed to parse distrustAfter \"2024-11-31T00:00:00Z\": ", 0),
            0u)
      << r.error().Text();

  // One byte short, so the outer DER length promises more than is there.
  std::vector<unsigned char> cut(der.begin(), der.end() - 1);
  RootEntry badCert{cut, ""};
  EXPECT_FALSE(Roots::Build(std::span<const RootEntry>(&badCert, 1)));
}

TEST(Roots, RFC3339) {
  // The middle rows reach the same second by different spellings: a fraction is dropped, and
  // 01:59:59 at +02:00 on 1 December is 23:59:59 UTC on 30 November.
  const std::pair<std::string, std::time_t> ok[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-11-30T23:59:59Z", 1733011199},
      {"2024-11-30T23:59:59.5Z", 1733011199},
      {"2024-12-01T01:59:59+02:00", 1733011199},
      {"2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& [text, want] : ok) {
    auto got = parseRFC3339(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (std::string bad : {"", "2024-11-30", "2024-11-30 23:59:59Z",
                          "2024-11-30T23:59:59", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-11-30T24:00:00Z",
                          "2024-11-30T23:59:59Zx", "2024-11-30T23:59:59+0200"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace speedtest
