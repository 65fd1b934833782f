// ACAutomatonMatcherGroup: all substring patterns of a domain list in one
// Aho-Corasick automaton, so that a name is tested against every pattern in a
// single pass over its bytes.
//
// The automaton runs over a 39-symbol alphabet: letters (either case) are
// 1..26, "-" is 27, "." is 28, digits are 29..38, and every other byte is 0.
// Letter case is therefore irrelevant, and bytes outside letters, digits, "-"
// and "." are indistinguishable. Patterns are inserted reversed and names are
// read from their last byte to their first, which lets the trie also hold
// entries anchored at the end of the name (kinds 0 and 1); this system adds
// substring entries (kind 2) only.
//
// An empty substring pattern matches every name, also when other patterns
// share the group.
//
// Fill and Build on one thread; after Build the group is immutable and
// MatchAny is safe for concurrent use.
#ifndef COMMON_GEODATA_STRMATCHER_MATCHERGROUP_AC_AUTOMATION_H_
#define COMMON_GEODATA_STRMATCHER_MATCHERGROUP_AC_AUTOMATION_H_

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace strmatcher {

// The alphabet below, by byte.
constexpr std::array<uint8_t, 256> acSymbolTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 1);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 1);
  t['-'] = 27;
  t['.'] = 28;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0' + 29);
  return t;
}

class ACAutomatonMatcherGroup {
 public:
  static constexpr int kAlphabet = 39;
  // Entry kinds: the whole name, the end of the name after a dot, anywhere.
  static constexpr int kFullEntry = 0;
  static constexpr int kDomainEntry = 1;
  static constexpr int kSubstrEntry = 2;

  ACAutomatonMatcherGroup();

  // The symbol of `byte` in the alphabet above. A pattern occurs in a name
  // for MatchAny exactly when its symbols occur in the name's symbols.
  static uint8_t SymbolOf(uint8_t byte) { return kSymbols[byte]; }

  // Adds a substring pattern carrying `value` (the caller's rule index).
  void AddSubstrMatcher(std::string_view pattern, uint32_t value);

  // Inserts `pattern` reversed below node `start` as an entry of `kind`;
  // returns the node where it ends. Repeats are not merged.
  uint32_t addPattern(uint32_t start, std::string_view pattern, int kind,
                      uint32_t value);

  // Completes the transition table and the output links. Cannot fail.
  void Build();

  // True when some pattern occurs in `name` (under the alphabet). Allocates
  // nothing; one table step per byte.
  bool MatchAny(std::string_view name) const;

  size_t NodeCount() const { return nodes_.size(); }

 private:
  // Before Build, `next` holds trie edges only (0: none) and `edge` marks
  // them. After Build, `next` is complete (0 is the root), `edge` still marks
  // the inserted edges, and `fail` is the nearest node on the failure chain
  // whose record holds a substring entry (0: none).
  struct acNode {
    std::array<uint32_t, kAlphabet> next{};
    std::array<uint8_t, kAlphabet> edge{};
    uint32_t fail = 0;
    uint32_t match = 0;  // index into values_; 0: no record
  };
  struct acValue {
    std::array<std::vector<uint32_t>, 3> lists;  // by entry kind
  };

  static constexpr std::array<uint8_t, 256> kSymbols = acSymbolTable();

  uint32_t addNode();
  uint32_t addMatchEntry(uint32_t node);
  bool hasSubstr(uint32_t node) const {
    uint32_t m = nodes_[node].match;
    return m != 0 && !values_[m].lists[kSubstrEntry].empty();
  }

  std::vector<acNode> nodes_;
  std::vector<acValue> values_;
  // Set by Build when the root itself ends a substring pattern (the empty
  // one): such a pattern occurs in every name, but output links cannot point
  // at the root, whose index means "none".
  bool matchesAll_ = false;
};

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_MATCHERGROUP_AC_AUTOMATION_H_
