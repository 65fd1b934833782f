// Differential check of the compiled domain matchers against the elementary
// matchers asked one by one: the perfect-hash group and the composite for
// full and domain patterns, the automaton for keywords (with its usual
// complete rows and with very few).
//
// fuzz-libs: strmatcher common_text
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "common/geodata/strmatcher/matchergroup_ac_automation.h"
#include "common/geodata/strmatcher/matchergroup_mph.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/valuematcher_mph.h"
#include "common/text/text.h"

namespace {

// Few symbols, so that patterns and names overlap often; "A" and the
// two-byte "\xc3\x89" exercise lower-casing, "_" and "\xff" the automaton's
// shared symbol.
std::string takeString(FuzzedDataProvider& in, size_t maxLen) {
  static const char* const kPieces[] = {"a", "b", "c", ".", "-", "A", "_",
                                        "\xff", "0", "\xc3\x89", "\xc3\xa9"};
  size_t n = in.ConsumeIntegralInRange<size_t>(0, maxLen);
  std::string s;
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    s += kPieces[in.ConsumeIntegralInRange<size_t>(0, 10)];
  }
  return s;
}

// The automaton's view of a byte: case-free letters, digits, "-", ".", and
// one symbol for everything else.
char symbolOf(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<char>(u - 'A' + 'a');
  if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.') {
    return c;
  }
  return '\0';
}

std::string symbols(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = symbolOf(c);
  return out;
}

void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "mismatch in %s for name of %zu bytes\n", what,
               name.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 48);

  std::vector<strmatcher::MatcherPtr> hashed;    // full and domain, lowered
  std::vector<std::string> keywords;             // raw keyword patterns
  strmatcher::MphMatcherGroup group;
  strmatcher::ACAutomatonMatcherGroup ac;
  // The same keywords with only a few complete rows: most states then
  // answer through their failure links.
  strmatcher::ACAutomatonMatcherGroup sparse(static_cast<uint32_t>(1 + count % 5));
  strmatcher::MphValueMatcher composite;
  for (size_t i = 0; i < count; ++i) {
    int kind = in.ConsumeIntegralInRange<int>(0, 2);
    std::string pattern = takeString(in, 12);
    auto value = static_cast<uint32_t>(in.ConsumeIntegralInRange<int>(0, 3));
    if (kind == 2) {
      keywords.push_back(pattern);
      ac.AddSubstrMatcher(pattern, value);
      sparse.AddSubstrMatcher(pattern, value);
      composite.Add(*strmatcher::New(strmatcher::Type::kSubstr, pattern), value);
      continue;
    }
    auto type = kind == 0 ? strmatcher::Type::kFull : strmatcher::Type::kDomain;
    hashed.push_back(*strmatcher::New(type, common::text::ToLower(pattern)));
    if (kind == 0) {
      group.AddFullMatcher(pattern, value);
    } else {
      group.AddDomainMatcher(pattern, value);
    }
    composite.Add(*strmatcher::New(type, pattern), value);
  }
  for (common::Error err : {group.Build(), composite.Build()}) {
    if (!err.ok()) {
      std::fprintf(stderr, "build failed: %s\n", err.Text().c_str());
      std::abort();
    }
  }
  ac.Build();
  sparse.Build();

  std::vector<std::string> keywordSymbols;
  for (const auto& k : keywords) keywordSymbols.push_back(symbols(k));

  while (in.remaining_bytes() > 0) {
    std::string name = takeString(in, 24);
    bool wantHash = false;
    for (const auto& m : hashed) {
      // A pattern that begins with "." also matches every name ending in it.
      std::string_view p = m->Pattern();
      if (m->Match(name) ||
          (!p.empty() && p[0] == '.' && std::string_view(name).ends_with(p))) {
        wantHash = true;
        break;
      }
    }
    bool wantKeyword = false;
    std::string nameSymbols = symbols(name);
    for (const auto& k : keywordSymbols) {
      if (nameSymbols.find(k) != std::string::npos) {
        wantKeyword = true;
        break;
      }
    }
    if (group.MatchAny(name) != wantHash) fail("perfect-hash group", name);
    if (ac.MatchAny(name) != wantKeyword) fail("automaton", name);
    if (sparse.MatchAny(name) != wantKeyword) fail("automaton of few rows", name);
    if (composite.MatchAny(name) != (wantHash || wantKeyword)) {
      fail("composite", name);
    }
  }
  return 0;
}
