// SiteIndex: the records of one site entry compiled for many names, as the
// rule engine compiles them, and able to say which records matched.
//
// The records given are compiled into one strmatcher::MphValueMatcher, the
// matcher every domain build of the engine ends in; MatchAny is its answer.
// Matching answers the same for every destination name the route evaluator
// accepts (lower case, well-formed labels) and names the records:
//  - full and domain records through the perfect-hash group, which decides,
//    then a table of the keys it holds (a key that began with "." standing
//    for the names below it);
//  - keywords, and regular expressions by the longest literal that every
//    match of theirs contains (the engine's own prefilter), through one table
//    of their first three bytes, probed once per position of the name; a
//    regular expression found there is then asked with the engine's matcher;
//  - regular expressions without such a literal through one RE2::Set, which
//    finds those that match in one pass, each confirmed by the engine's
//    matcher; should the set fail (its memory budget), by the engine's list.
// The engine's list asks every expression in turn, which costs microseconds
// per name for a few hundred of them; the table costs one probe per byte.
//
// Build on one thread; afterwards every call is safe for concurrent use.
#ifndef TOOLS_SITE_INDEX_H_
#define TOOLS_SITE_INDEX_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/set.h>

#include "common/errors/errors.h"
#include "common/geodata/strmatcher/matchers.h"
#include "common/geodata/strmatcher/valuematcher_mph.h"

namespace ruletool {

class SiteIndex {
 public:
  // Adds record `index` (type and value as stored). Returns false for a
  // record that the engine's build skips, which is then left out here too.
  bool Add(uint32_t index, int32_t type, std::string_view value);

  // Compiles what was added; the group's failure is returned.
  common::Error Build();

  // The engine's own answer for `name`.
  bool MatchAny(std::string_view name) const { return matcher_.MatchAny(name); }

  // Replaces `out` with the indices of the records that match `name`, in
  // ascending order; returns whether there is one.
  bool Matching(std::string_view name, std::vector<uint32_t>& out) const;

 private:
  // Kinds of a key as the perfect-hash group reads them: the name equal to
  // the key (full), the key or a name below it (domain), a name below it
  // only (a pattern that began with ".").
  enum keyKind : uint8_t { kEqual = 1, kDomain = 2, kBelow = 4 };
  struct keyRecord {
    uint32_t index;
    uint8_t kind;
  };
  // A text to look for in names: a keyword (`regex` < 0, `index` its
  // record) or the literal of regexes_[regex].
  struct literal {
    std::string_view text;
    uint32_t index;
    int32_t regex;
  };
  struct regex {
    uint32_t index;
    strmatcher::MatcherPtr matcher;
  };
  void addKey(std::string_view key, uint32_t index, uint8_t kind);
  void addLiteral(literal l);
  static uint32_t head(std::string_view s) {
    return static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 |
           static_cast<uint8_t>(s[2]) << 16;
  }
  // Appends the regular expressions without a literal that match `name`.
  void looseMatches(std::string_view name, std::vector<uint32_t>& out) const;

  strmatcher::MphValueMatcher matcher_;
  // The matchers hold the patterns that the tables view.
  std::vector<strmatcher::MatcherPtr> held_;
  std::unordered_map<std::string_view, std::vector<keyRecord>> keys_;
  // Literals of three bytes or more by their first three (the head): while
  // adding, a map; from Build on, flat. headSlots_ is an open-addressed
  // table (linear probing from headHash(head) & mask) of head, first
  // position in flat_ and count, kEmptyHead marking a free slot.
  std::unordered_map<uint32_t, std::vector<literal>> byHead_;
  struct headSlot {
    uint32_t head;
    uint32_t first;
    uint32_t count;
  };
  static constexpr uint32_t kEmptyHead = 0xFFFFFFFFu;
  static constexpr uint64_t kHeadMul = 0x9E3779B97F4A7C15ull;
  static uint32_t headHash(uint32_t h) {
    return static_cast<uint32_t>((h * kHeadMul) >> 40);
  }
  std::vector<headSlot> headSlots_;
  // Bit headHash(head) >> 8 of every head: most positions of a name are
  // passed over on one bit, which stays in the first-level cache.
  std::vector<uint64_t> headBits_;
  std::vector<literal> flat_;
  std::vector<literal> shortLiterals_;  // under three bytes
  std::vector<regex> regexes_;
  std::vector<uint32_t> loose_;  // regexes_ positions without a literal
  std::unique_ptr<re2::RE2::Set> looseSet_;  // expression k is loose_[k]
};

}  // namespace ruletool

#endif  // TOOLS_SITE_INDEX_H_
