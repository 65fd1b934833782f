// The probe's admission against the plain tests it stands in for: a full or
// domain value is admitted exactly when its lower-cased form ends one of the
// names, and a keyword at least whenever its lower-cased form occurs in one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/geodata/domain_probe_internal.h"
#include "common/text/text.h"

namespace geodata {
namespace {

bool endsSome(const std::vector<std::string>& names, std::string_view value) {
  const std::string lowered = common::text::ToLower(value);
  for (const std::string& n : names) {
    if (std::string_view(n).ends_with(lowered)) return true;
  }
  return false;
}

bool occursInSome(const std::vector<std::string>& names,
                  std::string_view value) {
  const std::string lowered = common::text::ToLower(value);
  for (const std::string& n : names) {
    if (common::text::ToLower(n).find(lowered) != std::string::npos) return true;
  }
  return false;
}

std::string upper(std::string s, size_t every) {
  for (size_t i = 0; i < s.size(); i += every) {
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 32);
  }
  return s;
}

// Values around the names: every tail of every name, in lower, mixed and
// upper case; each with one byte changed at each place of its last nine
// (inside and just past the eight the tail compare reads); each one byte
// longer; the last letter written as a character above ASCII that lowers to
// it (or to another); and a few others.
std::vector<std::string> valuesAround(const std::vector<std::string>& names) {
  std::vector<std::string> out = {"", "a", "A", ".", "-", "\xff", "\xc3",
                                  "\xe2\x84\xaa",  // KELVIN SIGN, lowers to k
                                  "\xc3\x9c", "\xc3\xbc", "x.y.z.example.org"};
  for (const std::string& name : names) {
    for (size_t from = 0; from <= name.size(); ++from) {
      const std::string tail = name.substr(from);
      for (const std::string& t : {tail, upper(tail, 2), upper(tail, 1)}) {
        out.push_back(t);
        out.push_back("w" + t);
        for (size_t back = 1; back <= 9 && back <= t.size(); ++back) {
          std::string changed = t;
          changed[t.size() - back] ^= 0x01;
          out.push_back(changed);
          changed[t.size() - back] = static_cast<char>(0xc3);
          out.push_back(changed);
        }
      }
      if (!tail.empty() && (tail.back() == 'k' || tail.back() == 'i')) {
        const std::string stem = tail.substr(0, tail.size() - 1);
        out.push_back(stem + (tail.back() == 'k' ? "\xe2\x84\xaa" : "\xc4\xb0"));
      }
      if (!tail.empty()) {
        out.push_back(tail.substr(0, tail.size() - 1) + "\xc3\x9c");
      }
    }
  }
  return out;
}

TEST(DomainProbeTest, AdmissionAgainstPlainSuffixAndSubstringTests) {
  const std::vector<std::vector<std::string>> nameSets = {
      {"www.example.com"},
      {"k"},
      {"a.b"},
      {"shop.example.cn", "mail.example.com", "tk"},
      {"xn--bcher-kva.de", "b\xc3\xbc" "cher.de", "\xc3\xbc"},
      {"very-long-name.of.a.host.example.network", "ab", "local"},
      {"example.com", "example.com"},
      // Names past the short-string size, one a byte longer than a value
      // that ends the other: a compare must not run before a name's start.
      {"first-long-name.example.com", "second-even-longer-name.example.com"},
  };
  for (const auto& names : nameSets) {
    domainProbe probe(names);
    for (const std::string& value : valuesAround(names)) {
      const bool ascii = common::text::IsASCII(value);
      const std::string at = names[0] + ", value \"" + value + "\"";
      const bool suffix = endsSome(names, value);
      for (bool told : {false, true}) {
        if (told && !ascii) continue;
        EXPECT_EQ(probe.admits(kDomain, value, told), suffix) << at;
        EXPECT_EQ(probe.admits(kFull, value, told), suffix) << at;
        if (occursInSome(names, value)) {
          EXPECT_TRUE(probe.admits(kSubstr, value, told)) << at;
        }
        EXPECT_TRUE(probe.admits(kRegex, value, told)) << at;
        EXPECT_TRUE(probe.admits(7, value, told)) << at;
      }
      // The first test, which the site decoder makes itself of ASCII
      // values, never turns away what the whole test admits.
      if (ascii && suffix) {
        EXPECT_TRUE(probe.ends().mayEnd(value)) << at;
      }
    }
  }
}

// Keywords the symbol pairs and single symbols turn away, beside ones they
// must let through.
TEST(DomainProbeTest, KeywordPairsAndSingles) {
  const std::vector<std::string> names = {"shop.example.cn"};
  domainProbe probe(names);
  const struct {
    const char* keyword;
    bool admitted;
  } rows[] = {
      {"", true},       {"s", true},        {"S", true},
      {"q", false},     {"sh", true},       {"SH", true},
      {"hs", false},    {"p.e", true},      {"shop.example.cn", true},
      {"shop.example.cnx", false},          {"xample", true},
      {"zz", false},    {"n", true},        {".", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(probe.admits(kSubstr, row.keyword), row.admitted) << row.keyword;
  }
}

// Full and domain values of the perfect-hash group's huge size or more are
// admitted whatever they end in, so that the build fails on them as it
// would unfiltered; one byte shorter, a value is judged as any other.
TEST(DomainProbeTest, HugeValuesAdmitted) {
  const std::vector<std::string> names = {"www.example.com"};
  domainProbe probe(names);
  std::string value(strmatcher::MphMatcherGroup::kHugePattern - 1, 'x');
  for (bool told : {false, true}) {
    EXPECT_FALSE(probe.admits(kDomain, value, told)) << told;
  }
  value.push_back('x');
  for (bool told : {false, true}) {
    EXPECT_TRUE(probe.admits(kDomain, value, told)) << told;
    EXPECT_TRUE(probe.admits(kFull, value, told)) << told;
  }
}

}  // namespace
}  // namespace geodata
