/*
 * Keeps matchers in a vector and asks them in turn, stopping at the first match, so a miss costs
 * one call each.
 */
#include "common/geodata/strmatcher/matchergroup_simple.h"

#include <utility>

namespace strmatcher {

void SimpleMatcherGroup::AddMatcher(MatcherPtr matcher, uint32_t value) {
  matchers_.push_back(matcherEntry{std::move(matcher), value});
}

bool SimpleMatcherGroup::MatchAny(std::string_view text) const {
  for (const matcherEntry& e : matchers_) {
    if (e.matcher->Match(text)) return true;
  }
  return false;
}

}  // namespace strmatcher
