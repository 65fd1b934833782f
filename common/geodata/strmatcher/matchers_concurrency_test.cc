/*
 * Races eight threads through building regex matchers, then eight more through matching with the
 * shared results. The result vector is sized beforehand and each builder writes only its own
 * slots, so no lock is needed. Joining the builders before the group is filled makes their writes
 * visible to the main thread and to the second wave.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/geodata/strmatcher/matchergroup_simple.h"
#include "common/geodata/strmatcher/matchers.h"

namespace strmatcher {
namespace {

// Matchers are built on several threads at once (the folding tables are
// made on first use) and then shared by all of them for matching.
TEST(MatchersConcurrencyTest, BuildAndMatchFromManyThreads) {
  const std::vector<std::string> patterns = {
      "(?i)k[a-z]+$", "(?i)[^s]\\.cn$", "\\p{Greek}+$", "^[a-z0-9-]+\\.com$",
      "(?i)\xCE\xA3$", "(^|\\.)ads?\\d*\\.",
  };
  const std::vector<std::string> texts = {
      "book", "a.cn", "x.\xCE\xB1", "shop-1.com", "ad7.example.org", "",
  };
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const RegexMatcher>> built(kThreads *
                                                         patterns.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < patterns.size(); ++i) {
        // The offset makes neighbouring threads start on different patterns: thread 2 begins at
        // index 2 and wraps round after index 5.
        auto m = newRegexMatcher(patterns[(i + t) % patterns.size()]);
        // A failed build leaves the slot null, which the main thread reports below.
        if (m) built[t * patterns.size() + i] = *m;
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();

  SimpleMatcherGroup group;
  for (size_t i = 0; i < built.size(); ++i) {
    ASSERT_NE(built[i], nullptr);
    group.AddMatcher(built[i], static_cast<uint32_t>(i));
  }
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& m : built) {
          for (const std::string& text : texts) {
            // RE2 runs here without the prefilter, so a text wrongly rejected by it counts as a
            // difference.
            if (m->Match(text) != RE2::PartialMatch(text, m->regexp())) ++wrong;
          }
        }
        for (const std::string& text : texts) group.MatchAny(text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace strmatcher
