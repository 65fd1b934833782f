/*
 * Checks severity filtering through a recording handler, then that a null handler brings back the
 * default sink. The sink is process-wide, so the test ends by restoring it.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace common::log {
namespace {

// Keeps records up to `max` and remembers their texts.
struct recorder final : Handler {
  explicit recorder(Severity max) : max(max) {}
  void Handle(const Message& m) override { texts.push_back(m.text); }
  bool Keeps(Severity s) const override {
    // Smaller values are more severe: with max kWarning (2), kError (1) passes and kInfo (3) does
    // not.
    return static_cast<int>(s) <= static_cast<int>(max);
  }
  Severity max;
  std::vector<std::string> texts;
};

TEST(LogTest, RecordsReachOnlyAHandlerThatKeepsTheirSeverity) {
  auto h = std::make_shared<recorder>(Severity::kWarning);
  SetHandler(h);
  EXPECT_TRUE(Enabled(Severity::kError));
  EXPECT_TRUE(Enabled(Severity::kWarning));
  EXPECT_FALSE(Enabled(Severity::kInfo));
  EXPECT_FALSE(Enabled(Severity::kDebug));
  Record(Severity::kError, "e");
  // Dropped by Record itself, as recorder::Handle does no filtering.
  Record(Severity::kDebug, "d");
  Record(Severity::kWarning, "w");
  EXPECT_EQ(h->texts, (std::vector<std::string>{"e", "w"}));

  // The default sink keeps everything again.
  SetHandler(nullptr);
  EXPECT_TRUE(Enabled(Severity::kDebug));
}

}  // namespace
}  // namespace common::log
