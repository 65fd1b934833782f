#include "common/geodata/strmatcher/matchergroup_ac_automation.h"

#include <algorithm>

#include "common/errors/errors.h"

namespace strmatcher {

ACAutomatonMatcherGroup::ACAutomatonMatcherGroup(uint32_t denseStates)
    : denseLimit_(denseStates < 1 ? 1 : denseStates) {
  fill_.emplace_back();
  edges_.push_back({0, 0, 0});
  values_.emplace_back();
}

uint32_t ACAutomatonMatcherGroup::addMatchEntry(uint32_t node) {
  if (fill_[node].match == 0) {
    values_.emplace_back();
    fill_[node].match = static_cast<uint32_t>(values_.size() - 1);
  }
  return fill_[node].match;
}

uint32_t ACAutomatonMatcherGroup::childOf(uint32_t node, uint8_t symbol) const {
  for (uint32_t e = fill_[node].firstEdge; e != 0; e = edges_[e].next) {
    if (edges_[e].symbol == symbol) return edges_[e].target;
  }
  return 0;
}

void ACAutomatonMatcherGroup::AddSubstrMatcher(std::string_view pattern,
                                               uint32_t value) {
  addPattern(0, pattern, kSubstrEntry, value);
}

uint32_t ACAutomatonMatcherGroup::addPattern(uint32_t start,
                                             std::string_view pattern, int kind,
                                             uint32_t value) {
  // Room for a whole new path at once: a long pattern then grows the trie
  // once rather than through doublings that leave up to half unused.
  if (fill_.capacity() - fill_.size() < pattern.size()) {
    fill_.reserve(std::max(fill_.size() + pattern.size(), 2 * fill_.capacity()));
    edges_.reserve(std::max(edges_.size() + pattern.size(), 2 * edges_.capacity()));
  }
  uint32_t node = start;
  for (size_t i = pattern.size(); i-- > 0;) {
    const uint8_t c = kSymbols[static_cast<uint8_t>(pattern[i])];
    uint32_t child = childOf(node, c);
    if (child == 0) {
      child = static_cast<uint32_t>(fill_.size());
      fill_.emplace_back();
      edges_.push_back({child, fill_[node].firstEdge, c});
      fill_[node].firstEdge = static_cast<uint32_t>(edges_.size() - 1);
    }
    node = child;
  }
  uint32_t m = addMatchEntry(node);
  values_[m].lists[kind].push_back(value);
  return node;
}

void ACAutomatonMatcherGroup::Build() {
  // Two bits of a transition are flags. A trie that large would take tens
  // of GiB while filling, so this is never reached in practice.
  if (fill_.size() > kStateMask) common::Fatal("strmatcher: automaton too large");
  const uint32_t n = static_cast<uint32_t>(fill_.size());
  // Breadth-first order; `order` (state to fill node) doubles as the
  // queue, and every edge, visited once, is turned to its target's state.
  // Children come in the order of their edge lists: any order by depth
  // gives the same automaton.
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  for (uint32_t head = 0; head < order.size(); ++head) {
    for (uint32_t e = fill_[order[head]].firstEdge; e != 0; e = edges_[e].next) {
      const uint32_t child = edges_[e].target;
      edges_[e].target = static_cast<uint32_t>(order.size());
      order.push_back(child);
    }
  }
  dense_ = std::min(n, denseLimit_);
  table_.assign(static_cast<size_t>(dense_) * kAlphabet, 0);
  states_.assign(n, acState{});
  link_.assign(n - dense_, 0);
  edgeStart_.assign(n - dense_ + 1, 0);
  edgeSymbol_.reserve(n - dense_);
  edgeTarget_.reserve(n - dense_);
  for (uint32_t s = 0; s < n; ++s) states_[s].match = fill_[order[s]].match;

  // A state's failure link and output link are known before it is visited:
  // its parent, which comes earlier, sets them, before it writes its own
  // transitions, which note the children. The failure links of states past
  // dense_ go straight to link_; those of the others are needed only here.
  std::vector<uint32_t> denseFailure(dense_, 0);
  auto failure = [&](uint32_t s) -> uint32_t& {
    return s < dense_ ? denseFailure[s] : link_[s - dense_];
  };
  for (uint32_t s = 0; s < n; ++s) {
    const fillNode& node = fill_[order[s]];
    const uint32_t f = failure(s);
    // Where the edges of s begin is also where those of the state before
    // it end, which the walks below may read.
    if (s >= dense_) edgeStart_[s - dense_] = static_cast<uint32_t>(edgeSymbol_.size());
    for (uint32_t e = node.firstEdge; e != 0; e = edges_[e].next) {
      if (s == 0) break;  // children of the root fail to it, fail 0
      const uint32_t child = edges_[e].target;
      bool ignored = true;
      const uint32_t t = f < dense_
                             ? table_[static_cast<size_t>(f) * kAlphabet + edges_[e].symbol]
                             : sparseStep(f, edges_[e].symbol, &ignored);
      const uint32_t target = t & kStateMask;
      failure(child) = target;
      states_[child].fail =
          hasSubstr(states_[target].match) ? target : states_[target].fail;
    }
    if (s < dense_) {
      // The failure link is nearer the root, so its row is complete; its
      // targets are noted already, and none is an inserted edge of s.
      uint32_t* row = &table_[static_cast<size_t>(s) * kAlphabet];
      if (s != 0) {
        const uint32_t* from = &table_[static_cast<size_t>(f) * kAlphabet];
        for (int c = 0; c < kAlphabet; ++c) row[c] = from[c] & ~kInserted;
      }
      for (uint32_t e = node.firstEdge; e != 0; e = edges_[e].next) {
        row[edges_[e].symbol] = noted(edges_[e].target) | kInserted;
      }
    } else {
      for (uint32_t e = node.firstEdge; e != 0; e = edges_[e].next) {
        edgeSymbol_.push_back(edges_[e].symbol);
        edgeTarget_.push_back(noted(edges_[e].target));
      }
    }
  }
  edgeStart_[n - dense_] = static_cast<uint32_t>(edgeSymbol_.size());
  matchesAll_ = hasSubstr(states_[0].match);
  std::vector<fillNode>().swap(fill_);
  std::vector<fillEdge>().swap(edges_);
}

uint32_t ACAutomatonMatcherGroup::sparseStep(uint32_t s, uint8_t symbol,
                                             bool* onTrie) const {
  bool first = true;
  while (s >= dense_) {
    const uint32_t i = s - dense_;
    for (uint32_t e = edgeStart_[i], end = edgeStart_[i + 1]; e < end; ++e) {
      if (edgeSymbol_[e] == symbol) {
        if (!first) *onTrie = false;
        return edgeTarget_[e];
      }
    }
    first = false;
    s = link_[i];
  }
  *onTrie = false;
  return table_[static_cast<size_t>(s) * kAlphabet + symbol];
}

bool ACAutomatonMatcherGroup::MatchAny(std::string_view name) const {
  if (matchesAll_ || states_.empty()) return matchesAll_;
  uint32_t node = 0;
  bool onTrie = true;
  for (size_t i = name.size(); i-- > 0;) {
    const uint8_t c = kSymbols[static_cast<uint8_t>(name[i])];
    uint32_t t;
    if (node < dense_) {
      t = table_[static_cast<size_t>(node) * kAlphabet + c];
      onTrie = onTrie && (t & kInserted) != 0;
    } else {
      t = sparseStep(node, c, &onTrie);
    }
    node = t & kStateMask;
    if (!(t & kNoted)) continue;
    const acState& at = states_[node];
    if (at.fail != 0) return true;
    if (at.match != 0) {
      const acValue& r = values_[at.match];
      if (!r.lists[kSubstrEntry].empty()) return true;
      if (onTrie && name[i] == '.' && !r.lists[kDomainEntry].empty()) {
        return true;
      }
    }
  }
  return onTrie && states_[node].match != 0;
}

}  // namespace strmatcher
