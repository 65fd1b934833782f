// Probe-directed builds, private to the rule engine (domain_probe.cc):
// which site records could match the names a query will ask.
#ifndef COMMON_GEODATA_DOMAIN_PROBE_INTERNAL_H_
#define COMMON_GEODATA_DOMAIN_PROBE_INTERNAL_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/geodat.h"
#include "common/geodata/strmatcher/matchergroup_ac_automation.h"
#include "common/geodata/strmatcher/matchergroup_mph.h"

namespace geodata {

// The names a probe-directed build will be asked, and the test of whether a
// site record could match one of them. Admission is a superset of matching:
// the matchers built from what it admits still decide, so it may admit more
// but never less. Immutable after construction; safe for concurrent use.
class domainProbe {
 public:
  explicit domainProbe(std::span<const std::string> names);

  // Whether a record of `type` with the `value` as stored (not yet
  // lower-cased) could match a name: a full or domain value whose
  // lower-cased form ends some name (every key the perfect-hash group makes
  // of it, a leading dot's included, is then a suffix of a name that it
  // matches), a keyword whose symbols occur in some name's (an empty one
  // always), and any value of another type, which the receiver judges.
  // Full and domain values of MphMatcherGroup::kHugePattern bytes or more
  // are admitted too, so that the group fails on them as it would unfiltered.
  // `ascii` says that the caller has found the value ASCII.
  bool admits(int32_t type, std::string_view value, bool ascii = false) const {
    if ((type == kDomain || type == kFull) && ascii) {
      const bool huge =
          value.size() >= strmatcher::MphMatcherGroup::kHugePattern;
      if (!(ends_.mayEnd(value) | huge)) return false;
    }
    return admitsAny(type, value, ascii);
  }

  // The first test admits() makes of a full or domain value of ASCII text
  // shorter than MphMatcherGroup::kHugePattern: false when the value cannot
  // end any name. Most records of a list are longer than any name or end
  // in a byte that no name ends in: one table load and a compare, without a
  // branch on either (lengths and last bytes vary too much for branches to
  // be predicted), turn them away. The table holds both cases of a letter,
  // and byte 0, which the empty value is taken to end in.
  //
  // With one name, the usual probe, the value's last eight bytes (as many
  // as it has) are also compared with the name's: most records of a list
  // share their top-level domain, and so their last byte, with most names.
  // Both sides have the 0x20 bit of every byte set, which lower-cases
  // letters and keeps equal bytes equal.
  struct endTest {
    static constexpr uint64_t kFold = 0x2020202020202020ULL;
    uint8_t lastOK[256] = {1};
    size_t longest = 0;
    bool oneName = false;
    uint64_t tail = 0;  // the name's last bytes, its last byte highest

    bool mayEnd(std::string_view value) const {
      static_assert(std::endian::native == std::endian::little,
                    "the value's last byte must land in the word's highest");
      const size_t n = value.size();
      const uint8_t last = n != 0 ? static_cast<uint8_t>(value[n - 1]) : 0;
      if (!mayEndIn(last, n)) return false;
      if (!oneName || n == 0) return true;
      const size_t k = n < 8 ? n : 8;
      uint64_t w = 0;
      std::memcpy(reinterpret_cast<char*>(&w) + (8 - k), value.data() + n - k,
                  k);
      return tailMatches(w, n);
    }
    // The table test for a value of `n` bytes whose last byte is `last` (0
    // when it is empty).
    bool mayEndIn(uint8_t last, size_t n) const {
      return lastOK[last] & (n <= longest);
    }
    // The tail test for a value of `n` bytes whose last eight bytes, or all
    // of them in the high bytes, are `word`.
    bool tailMatches(uint64_t word, size_t n) const {
      return (((word | kFold) ^ tail) & tailMask(n)) == 0;
    }
    // The bytes of a word that a value of `n` bytes fills from the top.
    static uint64_t tailMask(size_t n) {
      static constexpr uint64_t kMask[9] = {
          0,
          0xFF00000000000000ULL,
          0xFFFF000000000000ULL,
          0xFFFFFF0000000000ULL,
          0xFFFFFFFF00000000ULL,
          0xFFFFFFFFFF000000ULL,
          0xFFFFFFFFFFFF0000ULL,
          0xFFFFFFFFFFFFFF00ULL,
          0xFFFFFFFFFFFFFFFFULL};
      return kMask[n < 8 ? n : 8];
    }
  };
  const endTest& ends() const { return ends_; }

  // Whether the regular expression's prefilter lets some name through.
  bool admitsRegex(std::string_view expression) const;

  std::span<const std::string> names() const { return names_; }

 private:
  bool admitsAny(int32_t type, std::string_view value, bool ascii) const;
  bool admitsSuffix(std::string_view value, bool ascii) const;
  bool admitsKeyword(std::string_view value, bool ascii) const;

  std::vector<std::string> names_;
  std::vector<std::string> symbols_;  // each name in the automaton's alphabet
  // One bit per pair of symbols that stand side by side in some name, and
  // per symbol that occurs in one: a keyword whose first two symbols (or
  // whose one symbol) are not among them occurs in no name.
  static constexpr size_t kPairs =
      strmatcher::ACAutomatonMatcherGroup::kAlphabet *
      strmatcher::ACAutomatonMatcherGroup::kAlphabet;
  uint64_t pairs_[(kPairs + 63) / 64] = {};
  uint64_t singles_ = 0;
  endTest ends_;
};

}  // namespace geodata

#endif  // COMMON_GEODATA_DOMAIN_PROBE_INTERNAL_H_
