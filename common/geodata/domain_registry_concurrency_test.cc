/*
 * Stresses matcher building and reloading from several threads at once. The first test shares one
 * registry among eight builders and checks each verdict against a table, then that the registry's
 * table empties. The second swaps the inner matcher of one wrapper under four readers. Threads
 * only bump atomic counters, which are asserted after the joins.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/domain_matcher_internal.h"
#include "common/geodata/domain_registry.h"
#include "common/geodata/rule_parser.h"
#include "common/geodata/site_fixture.h"
#include "common/log/capture.h"

namespace geodata {
namespace {

// Threads build the same and different lists through one registry, match,
// keep some results across rounds and drop others, so that cache hits,
// misses, stores over dead entries and removal hooks all interleave.
TEST(DomainRegistryConcurrency, BuildMatchAndDropRace) {
  testing::AssetDir assets;
  assets.WriteSites("geosite.dat",
                    {{"CN", {{kDomain, "cn"}, {kSubstr, "baidu"}}},
                     {"ADS", {{kFull, "ads.example"}, {kRegex, "^ad[0-9]"}}}});
  common::log::Capture::Install(common::log::Capture::Keep::kNone);
  DomainRegistry registry(newDomainMatcherFactory());

  // The second and third lists hold the same rules in opposite order, so their expected verdicts
  // below are equal.
  const std::vector<std::vector<std::string>> lists = {
      {"geosite:cn"},
      {"geosite:ads", "domain:example.org"},
      {"domain:example.org", "geosite:ads"},
      {"full:only.custom", "keyword:track"},
  };
  struct Probe {
    std::string name;
    std::vector<bool> want;  // per list
  };
  // For example, "ad7.net" is wanted from lists 1 and 2 alone, through the regular expression
  // ^ad[0-9] of geosite:ads.
  const std::vector<Probe> probes = {
      {"shop.example.cn", {true, false, false, false}},
      {"ads.example", {false, true, true, false}},
      {"ad7.net", {false, true, true, false}},
      {"a.example.org", {false, true, true, false}},
      {"only.custom", {false, false, false, true}},
      {"tracker.io", {false, false, false, true}},
      {"www.baidu.com", {true, false, false, false}},
  };

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<DomainMatcher>> kept;
      for (int round = 0; round < 150; ++round) {
        // Threads t and t + 4 build the same list in the same round: in round 2, threads 1 and 5
        // both take list 3.
        size_t which = static_cast<size_t>(t + round) % lists.size();
        auto rules = ParseDomainRules(lists[which], kSubstr);
        if (!rules) {
          failures++;
          continue;
        }
        auto m = registry.BuildDomainMatcher(*rules);
        if (!m) {
          failures++;
          continue;
        }
        for (const Probe& p : probes) {
          if ((*m)->MatchAny(p.name) != p.want[which]) failures++;
        }
        // Keeps at most three matchers, dropping the oldest. With four lists, rounds 0, 4, 8 and
        // so on give thread t the list t % 4 each time.
        if (round % 4 == 0) kept.push_back(*m);
        if (kept.size() > 3) kept.erase(kept.begin());
        for (const auto& k : kept) k->MatchAny("x.example.cn");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The joined threads have released their matchers, but the table also counts entries awaiting
  // removal, so these are drained before the count.
  utils::DrainRemovals();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(registry.TableEntries(), 0u);
  common::log::SetHandler(nullptr);
}

// Readers match through one wrapper while another thread replaces its inner
// matcher.
TEST(DomainRegistryConcurrency, ReloadWhileMatching) {
  MphDomainMatcherFactory factory;
  std::vector<DomainRule> a(1), b(1);
  a[0].mutable_custom()->set_type(kDomain);
  a[0].mutable_custom()->set_value("a.example");
  b[0].mutable_custom()->set_type(kDomain);
  b[0].mutable_custom()->set_value("b.example");
  auto ma = *factory.BuildMatcher(a);
  auto mb = *factory.BuildMatcher(b);
  auto d = NewDynamicDomainMatcher(
      std::make_shared<const std::vector<DomainRule>>(a), ma);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Either answer is right here, since a reload may land between any two calls; only
        // "c.example", which neither matcher holds, has a fixed answer.
        bool x = d->MatchAny("x.a.example");
        bool y = d->MatchAny("x.b.example");
        if (d->MatchAny("c.example")) wrong++;
        (void)x;
        (void)y;
      }
    });
  }
  // Starts by swapping in mb at i = 0 and ends on ma at i = 199.
  for (int i = 0; i < 200; ++i) d->Reload(i % 2 ? ma : mb);
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace geodata
