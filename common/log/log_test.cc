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
    return static_cast<int>(s) <= static_cast<int>(max);
  }
  Severity max;
  std::vector<std::string> texts;
};

TEST(LogTest, RecordsReachOnlyAHandlerThatKeepsTheirSeverity) {
  auto h = std::make_shared<recorder>(Severity::Warning);
  SetHandler(h);
  EXPECT_TRUE(Enabled(Severity::Error));
  EXPECT_TRUE(Enabled(Severity::Warning));
  EXPECT_FALSE(Enabled(Severity::Info));
  EXPECT_FALSE(Enabled(Severity::Debug));
  Record(Severity::Error, "e");
  Record(Severity::Debug, "d");
  Record(Severity::Warning, "w");
  EXPECT_EQ(h->texts, (std::vector<std::string>{"e", "w"}));

  // The default sink keeps everything again.
  SetHandler(nullptr);
  EXPECT_TRUE(Enabled(Severity::Debug));
}

}  // namespace
}  // namespace common::log
