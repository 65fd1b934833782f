// The route evaluator: the query and decision records, the rule walk and the
// diagnostic mode.
//
// `match` decides one query against its rules in order; `evaluate` renders
// the text verdict, `diagnose` adds the checks of the diagnostic mode. Domain
// and IP conditions go to the process-wide registries of the rule engine.
//
// Thread-safe: nothing here keeps state between calls beyond what the
// registries cache.
#ifndef WAYVANE_ROUTE_H_
#define WAYVANE_ROUTE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"

namespace wayvane {

struct WalkTrace;

// One routing rule of the query.
struct rule {
  std::string Type;
  std::string Network;      // comma-separated; empty means any
  std::string Port;         // decimal; empty means any
  std::string OutboundTag;
  std::vector<std::string> InboundTag;  // empty means any
  std::vector<std::string> IP;          // IP rule entries
  std::vector<std::string> Domain;      // domain rule entries
};

// The input record: one destination and the rules to try.
struct query {
  std::string Mode;     // "" or "diagnostic"
  std::string Answer;   // diagnostic mode: the IPv4 address the name resolved to
  std::string Address;  // a domain name or an IP literal
  std::string Network;  // "tcp" or "udp"
  std::string Inbound;
  std::string Default;  // outbound tag of the fallback
  int64_t Port = 0;
  std::vector<rule> Rules;
};

// The result record; JSON keys "action", "rule", "reason", "needsIP".
struct Decision {
  std::string Action;
  int64_t Rule = 0;
  std::string Reason;
  bool NeedsIP = false;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// Compiled matchers a caller keeps to the end of the process, which a
// one-shot process leaves to the kernel: freeing them, and the cache
// removals that their release queues, would cost time for nothing.
using retained = std::vector<std::shared_ptr<const void>>;

// Decides `q`. In diagnostic mode the destination and answer are checked more
// strictly and the fallback applies even when no IP is known. With `keep`,
// every matcher built is added to it instead of being dropped after use.
// With `trace`, what the walk did with each rule is recorded there
// (walk_trace.h); the decision is the same with or without it.
common::Result<Decision> match(query q, bool diagnostic,
                               retained* keep = nullptr,
                               WalkTrace* trace = nullptr);

// The text verdict: "Action · #N (reason)" or "Action · fallback".
common::Result<std::string> evaluate(query q, retained* keep = nullptr,
                                     WalkTrace* trace = nullptr);

// The diagnostic decision.
common::Result<Decision> diagnose(query q, retained* keep = nullptr,
                                  WalkTrace* trace = nullptr);

// True for an IPv4 literal outside 198.19.0.0/16.
bool validIP(std::string_view text);

}  // namespace wayvane

#endif  // WAYVANE_ROUTE_H_
