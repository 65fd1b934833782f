// SimpleMatcherGroup: a plain list of matchers asked one by one, in the order
// they were added. Used for the regular-expression matchers of a compiled
// domain list, the only patterns that cannot share an index.
//
// REQUIRES: external synchronization while filling; once filled, safe for
// concurrent MatchAny.
#ifndef COMMON_GEODATA_STRMATCHER_MATCHERGROUP_SIMPLE_H_
#define COMMON_GEODATA_STRMATCHER_MATCHERGROUP_SIMPLE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/geodata/strmatcher/matchers.h"

namespace strmatcher {

class SimpleMatcherGroup {
 public:
  // Appends `matcher`; `value` is the caller's number (the index of the rule
  // the matcher came from) and is kept but not used for matching.
  void AddMatcher(MatcherPtr matcher, uint32_t value);

  // True at the first matcher, in insertion order, that matches `text`;
  // false for an empty group.
  bool MatchAny(std::string_view text) const;

  size_t size() const { return matchers_.size(); }

 private:
  struct matcherEntry {
    MatcherPtr matcher;
    uint32_t value;
  };
  std::vector<matcherEntry> matchers_;
};

}  // namespace strmatcher

#endif  // COMMON_GEODATA_STRMATCHER_MATCHERGROUP_SIMPLE_H_
