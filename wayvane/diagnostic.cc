#include <string_view>

#include "common/text/text.h"
#include "wayvane/route.h"
#include "wayvane/walk_trace.h"

namespace wayvane {

namespace {

using common::Error;
using common::Fail;

const Error errExternalAsset = Error::Plain("external asset");
const Error errUnsupportedAction = Error::Plain("unsupported action");

// An entry that names a rule-data file explicitly: "ext" in any letter case
// after optional "!" marks, and a ":" anywhere.
bool namesExternalAsset(std::string_view entry) {
  if (entry.find(':') == std::string_view::npos) return false;
  std::string_view rest = entry;
  while (!rest.empty() && rest.front() == '!') rest.remove_prefix(1);
  // Only the first three code points can decide; lower-casing them suffices
  // because no other code point lower-cases to an ASCII letter of "ext".
  std::string head = common::text::ToLower(rest.substr(0, 12));
  return head.size() >= 3 && head.compare(0, 3, "ext") == 0;
}

bool acceptedAction(std::string_view a) {
  return a == "Proxy" || a == "Direct" || a == "Block" || a == "DNS";
}

}  // namespace

common::Result<Decision> diagnose(query q, retained* keep,
                                  WalkTrace* trace) {
  auto refuse = [&](size_t i, const std::string& entry) {
    if (trace != nullptr) {
      trace->refusedRule = i;
      trace->refusedEntry = entry;
    }
    return Fail(errExternalAsset);
  };
  for (size_t i = 0; i < q.Rules.size(); ++i) {
    const rule& r = q.Rules[i];
    for (const auto& entry : r.Domain) {
      if (namesExternalAsset(entry)) return refuse(i, entry);
    }
    for (const auto& entry : r.IP) {
      if (namesExternalAsset(entry)) return refuse(i, entry);
    }
  }
  auto d = match(std::move(q), true, keep, trace);
  if (!d) return d;
  if (!acceptedAction(d->Action)) return Fail(errUnsupportedAction);
  return d;
}

}  // namespace wayvane
