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
// Costs: while filling, 20 bytes per trie node (one per pattern byte at
// most). Built, the kDenseStates states nearest the root have a complete
// row of 39 transitions (164 bytes each), which keeps the common walk at
// one table step per byte; every further state takes about 21 bytes: its
// inserted edges and its failure link. Build is linear in the nodes (times
// the alphabet for the complete rows).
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
  // States that get a complete row of transitions, nearest the root first.
  static constexpr uint32_t kDenseStates = 1u << 16;

  // `denseStates` (at least 1) bounds the states with a complete row; tests
  // lower it to reach the others with small tries.
  explicit ACAutomatonMatcherGroup(uint32_t denseStates = kDenseStates);

  // The symbol of `byte` in the alphabet above. A pattern occurs in a name
  // for MatchAny exactly when its symbols occur in the name's symbols.
  static uint8_t SymbolOf(uint8_t byte) { return kSymbols[byte]; }

  // Adds a substring pattern carrying `value` (the caller's rule index).
  void AddSubstrMatcher(std::string_view pattern, uint32_t value);

  // Inserts `pattern` reversed below node `start` as an entry of `kind`;
  // returns the node where it ends. Repeats are not merged. Node numbers
  // hold until Build, which renumbers the states.
  uint32_t addPattern(uint32_t start, std::string_view pattern, int kind,
                      uint32_t value);

  // Completes the transitions and the output links. Cannot fail.
  void Build();

  // True when some pattern occurs in `name` (under the alphabet). Allocates
  // nothing; one table step per byte in the complete rows.
  bool MatchAny(std::string_view name) const;

  size_t NodeCount() const { return fill_.size() + states_.size(); }

 private:
  // While filling, the trie: each node's inserted edges in a list threaded
  // through edges_ (0 ends a list; edges_[0] is unused), 20 bytes per node
  // and edge rather than a row of 39 slots.
  struct fillNode {
    uint32_t firstEdge = 0;
    uint32_t match = 0;  // index into values_; 0: no record
  };
  struct fillEdge {
    uint32_t target;
    uint32_t next;
    uint8_t symbol;
  };
  // Built: the states in breadth-first order, so that the first dense_ of
  // them, the ones nearest the root, are closed under failure links. Those
  // have a complete row in table_ (0 is the root). The others keep only
  // their inserted edges (edgeSymbol_, edgeTarget_ from edgeStart_[i -
  // dense_]) and their failure link, which a match follows until a state
  // has the edge or a complete row; the failure depth a name can build up
  // is bounded by its length, so a name still costs O(length). `fail` is
  // the nearest state on the failure chain whose record holds a substring
  // entry (0: none).
  //
  // A transition in table_ and edgeTarget_ is the target state ORed with
  // kNoted when the target has a record or an output link, and, in table_,
  // with kInserted when it is an inserted edge: a walk reads its state's
  // fields only at the few states where something may match.
  static constexpr uint32_t kNoted = 1u << 31;
  static constexpr uint32_t kInserted = 1u << 30;
  static constexpr uint32_t kStateMask = kInserted - 1;
  struct acState {
    uint32_t fail = 0;
    uint32_t match = 0;
  };
  struct acValue {
    std::array<std::vector<uint32_t>, 3> lists;  // by entry kind
  };

  static constexpr std::array<uint8_t, 256> kSymbols = acSymbolTable();

  uint32_t addMatchEntry(uint32_t node);
  uint32_t childOf(uint32_t node, uint8_t symbol) const;
  // The transition of a built state past dense_, as stored (kNoted set as
  // for its target); `onTrie` is cleared when it is not an inserted edge of
  // `s`.
  uint32_t sparseStep(uint32_t s, uint8_t symbol, bool* onTrie) const;
  uint32_t noted(uint32_t s) const {
    return s | (states_[s].fail != 0 || states_[s].match != 0 ? kNoted : 0);
  }
  bool hasSubstr(uint32_t match) const {
    return match != 0 && !values_[match].lists[kSubstrEntry].empty();
  }

  uint32_t denseLimit_;
  std::vector<fillNode> fill_;  // empty once built
  std::vector<fillEdge> edges_;
  std::vector<acValue> values_;

  uint32_t dense_ = 0;
  std::vector<uint32_t> table_;  // dense_ rows of kAlphabet
  std::vector<acState> states_;
  std::vector<uint32_t> link_;       // failure link per state past dense_
  std::vector<uint32_t> edgeStart_;  // per state past dense_, and one more
  std::vector<uint8_t> edgeSymbol_;
  std::vector<uint32_t> edgeTarget_;
  // Set by Build when the root itself ends a substring pattern (the empty
  // one): such a pattern occurs in every name, but output links cannot point
  // at the root, whose index means "none".
  bool matchesAll_ = false;
};

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_MATCHERGROUP_AC_AUTOMATION_H_
