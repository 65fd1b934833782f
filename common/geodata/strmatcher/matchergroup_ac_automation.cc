#include "common/geodata/strmatcher/matchergroup_ac_automation.h"

#include <deque>

namespace strmatcher {

ACAutomatonMatcherGroup::ACAutomatonMatcherGroup() {
  nodes_.emplace_back();
  values_.emplace_back();
}

uint32_t ACAutomatonMatcherGroup::addNode() {
  nodes_.emplace_back();
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t ACAutomatonMatcherGroup::addMatchEntry(uint32_t node) {
  if (nodes_[node].match == 0) {
    values_.emplace_back();
    nodes_[node].match = static_cast<uint32_t>(values_.size() - 1);
  }
  return nodes_[node].match;
}

void ACAutomatonMatcherGroup::AddSubstrMatcher(std::string_view pattern,
                                               uint32_t value) {
  addPattern(0, pattern, kSubstrEntry, value);
}

uint32_t ACAutomatonMatcherGroup::addPattern(uint32_t start,
                                             std::string_view pattern, int kind,
                                             uint32_t value) {
  uint32_t node = start;
  for (size_t i = pattern.size(); i-- > 0;) {
    uint8_t c = kSymbols[static_cast<uint8_t>(pattern[i])];
    if (nodes_[node].next[c] == 0) {
      uint32_t child = addNode();  // may move nodes_
      nodes_[node].next[c] = child;
      nodes_[node].edge[c] = 1;
    }
    node = nodes_[node].next[c];
  }
  uint32_t m = addMatchEntry(node);
  values_[m].lists[kind].push_back(value);
  return node;
}

void ACAutomatonMatcherGroup::Build() {
  std::vector<uint32_t> link(nodes_.size(), 0);
  std::deque<uint32_t> queue;
  for (int c = 0; c < kAlphabet; ++c) {
    if (uint32_t child = nodes_[0].next[c]; child != 0) queue.push_back(child);
  }
  while (!queue.empty()) {
    uint32_t b = queue.front();
    queue.pop_front();
    uint32_t f = link[b];
    for (int c = 0; c < kAlphabet; ++c) {
      uint32_t child = nodes_[b].next[c];
      uint32_t t = nodes_[f].next[c];
      if (child == 0) {
        nodes_[b].next[c] = t;
        nodes_[b].edge[c] = 0;
        continue;
      }
      queue.push_back(child);
      link[child] = t;
      nodes_[child].fail = hasSubstr(t) ? t : nodes_[t].fail;
    }
  }
  matchesAll_ = hasSubstr(0);
}

bool ACAutomatonMatcherGroup::MatchAny(std::string_view name) const {
  if (matchesAll_) return true;
  uint32_t node = 0;
  bool onTrie = true;
  for (size_t i = name.size(); i-- > 0;) {
    uint8_t c = kSymbols[static_cast<uint8_t>(name[i])];
    const acNode& from = nodes_[node];
    if (onTrie) onTrie = from.edge[c] == 1;
    node = from.next[c];
    const acNode& at = nodes_[node];
    if (at.fail != 0) return true;
    if (at.match != 0) {
      const acValue& r = values_[at.match];
      if (!r.lists[kSubstrEntry].empty()) return true;
      if (onTrie && name[i] == '.' && !r.lists[kDomainEntry].empty()) {
        return true;
      }
    }
  }
  return onTrie && nodes_[node].match != 0;
}

}  // namespace strmatcher
