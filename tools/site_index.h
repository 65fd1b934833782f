// SiteIndex: the records of one site entry compiled for many names, as the
// rule engine compiles them, and able to say which records matched.
//
// The records given are compiled into one strmatcher::MphValueMatcher, the
// matcher every domain build of the engine ends in. Its perfect-hash group
// and automaton answer for full, domain and keyword records. Its list of
// regular expressions asks each expression in turn, which for a few hundred
// expressions costs microseconds per name; here they are also compiled into
// one RE2::Set, which finds every expression that matches in one pass over
// the name, and the engine's matcher of each expression it finds has the
// final word. Should the set fail (its memory budget), the engine's list
// answers.
//
// Naming the records behind a match is taken only for the groups that
// matched: full and domain records through a table of the keys the
// perfect-hash group holds (a key that began with "." standing for the names
// below it), keywords through a table of their first three bytes. For
// destination names that the route evaluator accepts (lower case,
// well-formed labels) these tables answer exactly as the groups do.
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

namespace geodat {

class SiteIndex {
 public:
  // Adds record `index` (type and value as stored). Returns false for a
  // record that the engine's build skips, which is then left out here too.
  bool Add(uint32_t index, int32_t type, std::string_view value);

  // Compiles what was added; the group's failure is returned.
  common::Error Build();

  // The engine's own answer for `name`, for comparison.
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
  struct keyword {
    uint32_t index;
    std::string_view pattern;
  };
  struct regex {
    uint32_t index;
    strmatcher::MatcherPtr matcher;
  };
  void addKey(std::string_view key, uint32_t index, uint8_t kind);
  static uint32_t head(std::string_view s) {
    return static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 |
           static_cast<uint8_t>(s[2]) << 16;
  }

  // Appends the regular expressions that match `name`.
  void regexMatches(std::string_view name, std::vector<uint32_t>& out) const;

  strmatcher::MphValueMatcher matcher_;
  std::unique_ptr<re2::RE2::Set> regexSet_;  // expression k is regexes_[k]
  // The matchers hold the patterns that the tables view.
  std::vector<strmatcher::MatcherPtr> held_;
  std::unordered_map<std::string_view, std::vector<keyRecord>> keys_;
  std::unordered_map<uint32_t, std::vector<keyword>> keywords_;  // by head
  std::vector<keyword> shortKeywords_;  // under three bytes
  std::vector<regex> regexes_;
};

}  // namespace geodat

#endif  // TOOLS_SITE_INDEX_H_
