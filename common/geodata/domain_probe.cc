// The probe of a probe-directed domain build: which site records could
// match one of the names the build will be asked.
#include "common/geodata/domain_probe_internal.h"

#include <array>
#include <bit>
#include <cstring>

#include "common/geodata/strmatcher/matchergroup_ac_automation.h"
#include "common/geodata/strmatcher/matchergroup_mph.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/regex_prefilter.h"
#include "common/text/text.h"
#include "common/utf8/utf8.h"

namespace geodata {

namespace {

using strmatcher::ACAutomatonMatcherGroup;

inline char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// `name` ends with `value`, whose ASCII letters are taken in lower case.
inline bool endsWithLowered(std::string_view name, std::string_view value) {
  if (value.size() > name.size()) return false;
  const char* tail = name.data() + (name.size() - value.size());
  for (size_t i = value.size(); i-- > 0;) {
    if (lowerASCII(value[i]) != tail[i]) return false;
  }
  return true;
}

// The last character of `s`, or empty when `s` does not end in a
// well-formed one.
std::string_view lastCharacter(std::string_view s) {
  if (s.empty()) return {};
  if (static_cast<uint8_t>(s.back()) < 0x80) return s.substr(s.size() - 1);
  size_t start = s.size();
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<uint8_t>(s[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == 0 || start == s.size()) return {};
  --start;
  size_t len = 0;
  if (common::utf8::DecodeRune(s, start, &len) < 0 || start + len != s.size()) {
    return {};
  }
  return s.substr(start);
}

}  // namespace

domainProbe::domainProbe(std::span<const std::string> names)
    : names_(names.begin(), names.end()) {
  symbols_.reserve(names_.size());
  for (const std::string& name : names_) {
    std::string& mapped = symbols_.emplace_back(name);
    for (char& c : mapped) {
      c = static_cast<char>(
          ACAutomatonMatcherGroup::SymbolOf(static_cast<uint8_t>(c)));
    }
    for (size_t i = 0; i < mapped.size(); ++i) {
      const size_t a = static_cast<uint8_t>(mapped[i]);
      singles_ |= uint64_t{1} << a;
      if (i + 1 < mapped.size()) {
        const size_t pair =
            a * ACAutomatonMatcherGroup::kAlphabet + static_cast<uint8_t>(mapped[i + 1]);
        pairs_[pair / 64] |= uint64_t{1} << (pair % 64);
      }
    }
    if (name.size() > ends_.longest) ends_.longest = name.size();
    if (!name.empty()) {
      const uint8_t last = static_cast<uint8_t>(name.back());
      ends_.lastOK[last] = 1;
      // A value's letters are lowered before they are compared.
      if (last >= 'a' && last <= 'z') ends_.lastOK[last - ('a' - 'A')] = 1;
    }
  }
  if (names_.size() == 1) {
    const std::string& name = names_[0];
    const size_t k = name.size() < 8 ? name.size() : 8;
    // Laid out as endTest::mayEnd loads a value's tail.
    static_assert(std::endian::native == std::endian::little);
    uint64_t w = 0;
    if (k != 0) {
      std::memcpy(reinterpret_cast<char*>(&w) + (8 - k),
                  name.data() + name.size() - k, k);
    }
    ends_.oneName = true;
    ends_.tail = w | endTest::kFold;
  }
}

bool domainProbe::admitsSuffix(std::string_view value, bool ascii) const {
  if (value.size() >= strmatcher::MphMatcherGroup::kHugePattern) return true;
  if (ascii || common::text::IsASCII(value)) {
    if (value.size() > ends_.longest) return false;
    for (const std::string& name : names_) {
      if (endsWithLowered(name, value)) return true;
    }
    return false;
  }
  // The group lower-cases with the Unicode mapping, which can turn bytes
  // above 0x7F into ASCII (the Kelvin sign into "k"). The mapping goes
  // character by character, so the lowered value ends in the lowered last
  // character, and most values fail on its last byte.
  if (const std::string_view last = lastCharacter(value); !last.empty()) {
    const std::string lowered = common::text::ToLower(last);
    if (lowered.empty() ||
        !ends_.lastOK[static_cast<uint8_t>(lowered.back())]) {
      return false;
    }
  }
  const std::string lowered = common::text::ToLower(value);
  for (const std::string& name : names_) {
    if (std::string_view(name).ends_with(lowered)) return true;
  }
  return false;
}

bool domainProbe::admitsKeyword(std::string_view value, bool ascii) const {
  std::string lowered;
  if (!ascii && !common::text::IsASCII(value)) {
    lowered = common::text::ToLower(value);
    value = lowered;
  }
  if (value.size() > ends_.longest) return false;
  // The automaton folds ASCII letter case itself; mapping both sides to its
  // symbols makes the search its own. Most keywords fail on their first two
  // symbols.
  auto symbol = [&](size_t i) -> size_t {
    return ACAutomatonMatcherGroup::SymbolOf(static_cast<uint8_t>(value[i]));
  };
  if (value.size() >= 2) {
    const size_t pair = symbol(0) * ACAutomatonMatcherGroup::kAlphabet + symbol(1);
    if (!((pairs_[pair / 64] >> (pair % 64)) & 1)) return false;
  } else if (value.size() == 1 && !((singles_ >> symbol(0)) & 1)) {
    return false;
  }
  std::array<char, 256> small;
  std::string large;
  char* mapped = small.data();
  if (value.size() > small.size()) {
    large.resize(value.size());
    mapped = large.data();
  }
  for (size_t i = 0; i < value.size(); ++i) {
    mapped[i] = static_cast<char>(
        ACAutomatonMatcherGroup::SymbolOf(static_cast<uint8_t>(value[i])));
  }
  const std::string_view needle(mapped, value.size());
  for (const std::string& name : symbols_) {
    if (name.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool domainProbe::admitsAny(int32_t type, std::string_view value,
                            bool ascii) const {
  switch (type) {
    case kDomain:
    case kFull:
      return admitsSuffix(value, ascii);
    case kSubstr:
      return admitsKeyword(value, ascii);
    default:
      return true;
  }
}

bool domainProbe::admitsRegex(std::string_view expression) const {
  return strmatcher::RegexPrefilterAdmits(expression, names_);
}

}  // namespace geodata
