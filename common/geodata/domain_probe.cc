// The probe of a probe-directed domain build: which site records could
// match one of the names the build will be asked.
#include <array>

#include "common/geodata/internal.h"
#include "common/geodata/strmatcher/matchergroup_ac_automation.h"
#include "common/geodata/strmatcher/matchergroup_mph.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/text/text.h"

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
    if (name.size() > ends_.longest) ends_.longest = name.size();
    if (!name.empty()) {
      const uint8_t last = static_cast<uint8_t>(name.back());
      ends_.lastBytes[last >> 6] |= uint64_t{1} << (last & 63);
    }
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
  // above 0x7F into ASCII (the Kelvin sign into "k").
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
  // symbols makes the search its own.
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
