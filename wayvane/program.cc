#include "wayvane/program.h"

#include "wayvane/intake.h"
#include "wayvane/route.h"

namespace wayvane {

common::Result<std::string> respond(std::string_view input, retained* keep,
                                    WalkTrace* trace, bool* diagnostic) {
  if (input.size() >= kInputLimit) {
    return common::Fail(common::Error::Plain("input too large"));
  }
  auto q = decodeQuery(input);
  if (!q) return common::Fail(q.error());

  if (diagnostic != nullptr) *diagnostic = q->Mode == "diagnostic";
  if (q->Mode == "diagnostic") {
    auto d = diagnose(std::move(*q), keep, trace);
    if (!d) return common::Fail(d.error());
    return marshalDecision(*d);
  }
  if (!q->Mode.empty()) return common::Fail(common::Error::Plain("mode"));
  if (!q->Answer.empty()) return common::Fail(common::Error::Plain("answer"));
  auto verdict = evaluate(std::move(*q), keep, trace);
  if (!verdict) return common::Fail(verdict.error());
  // The caller reads the verdict as one line; an action text carrying a
  // control character (a line feed, say) would make it read something else.
  // Bytes of multi-byte characters are all 0x80 and above.
  for (unsigned char c : *verdict) {
    if (c < 0x20 || c == 0x7F) {
      return common::Fail(common::Error::Plain("control character in verdict"));
    }
  }
  verdict->push_back('\n');
  return verdict;
}

}  // namespace wayvane
