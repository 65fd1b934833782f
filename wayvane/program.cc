#include "wayvane/program.h"

#include "wayvane/intake.h"
#include "wayvane/route.h"

namespace wayvane {

common::Result<std::string> respond(const char* padded, size_t size,
                                    retained* keep) {
  if (size >= kInputLimit) {
    return common::Fail(common::Error::Plain("input too large"));
  }
  auto q = decodeQuery(padded, size);
  if (!q) return common::Fail(q.error());

  if (q->Mode == "diagnostic") {
    auto d = diagnose(std::move(*q), keep);
    if (!d) return common::Fail(d.error());
    return marshalDecision(*d);
  }
  if (!q->Mode.empty()) return common::Fail(common::Error::Plain("mode"));
  if (!q->Answer.empty()) return common::Fail(common::Error::Plain("answer"));
  auto verdict = evaluate(std::move(*q), keep);
  if (!verdict) return common::Fail(verdict.error());
  verdict->push_back('\n');
  return verdict;
}

}  // namespace wayvane
