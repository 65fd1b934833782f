// Concurrent builds through one registry share one IPSet, and matching runs
// alongside builds, inversion changes and Reload without a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/geodata/ip_matcher.h"
#include "common/geodata/ip_matcher_internal.h"
#include "common/geodata/ip_registry.h"
#include "common/geodata/site_fixture.h"
#include "common/log/capture.h"
#include "common/log/log.h"
#include "common/net/ip.h"
#include "common/utils/weak_cache.h"

namespace geodata {
namespace {

std::string ip(const char* text) { return common::net::ParseAddr(text)->Bytes(); }

IPRuleList refs(std::vector<std::pair<const char*, bool>> codes) {
  auto rules = std::make_shared<std::vector<IPRule>>();
  for (auto [code, reverse] : codes) {
    IPRule r;
    r.mutable_geoip()->set_file("geoip.dat");
    r.mutable_geoip()->set_code(code);
    r.mutable_geoip()->set_reverse_match(reverse);
    rules->push_back(std::move(r));
  }
  return rules;
}

const IPSet* setOf(const IPMatcher& m) {
  auto* d = dynamic_cast<const DynamicIPMatcher*>(&m);
  auto* h = d ? dynamic_cast<const HeuristicIPMatcher*>(d->inner()) : nullptr;
  return h ? h->ipset().get() : nullptr;
}

class IPSetConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GeoIPList list;
    for (const char* code : {"CN", "PRIVATE"}) {
      GeoIP* e = list.add_entry();
      e->set_code(code);
      // Many networks so that a build takes a while.
      for (uint32_t i = 0; i < 4000; ++i) {
        CIDR* c = e->add_cidr();
        const uint32_t a = (code[0] == 'C' ? 0x01000000u : 0x0a000000u) + i * 256;
        c->set_ip(std::string{char(a >> 24), char(a >> 16), char(a >> 8), char(a)});
        c->set_prefix(24);
      }
    }
    dir_.Write("geoip.dat", list.SerializeAsString());
    common::log::Capture::Install(common::log::Capture::Keep::kNone);
  }
  void TearDown() override {
    common::log::SetHandler(nullptr);
  }
  testing::AssetDir dir_;
};

TEST_F(IPSetConcurrencyTest, ConcurrentBuildsShareOneSet) {
  IPRegistry registry;
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::shared_ptr<IPMatcher>> got(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        // Same entries, different order and inversion: one key.
        IPRuleList rules = t % 2 ? refs({{"PRIVATE", true}, {"CN", true}})
                                 : refs({{"CN", true}, {"PRIVATE", true}, {"CN", true}});
        auto m = registry.BuildIPMatcher(rules);
        ASSERT_TRUE(m);
        for (int i = 0; i < 200; ++i) {
          ASSERT_FALSE((*m)->Match(ip("1.0.1.1")));
          ASSERT_TRUE((*m)->Match(ip("::ffff:8.8.8.8")));
        }
        got[t] = std::move(*m);
      });
    }
    for (auto& th : threads) th.join();
    const IPSet* shared = setOf(*got[0]);
    ASSERT_NE(shared, nullptr);
    for (const auto& m : got) EXPECT_EQ(setOf(*m), shared);
    // Drop every holder; the next round builds afresh while old hooks run.
    got.clear();
  }
  utils::DrainRemovals();
}

TEST_F(IPSetConcurrencyTest, MatchDuringReloadAndInversion) {
  IPSetFactory factory;
  auto compile = [&] {
    IPRule r;
    *r.mutable_custom()->mutable_cidr() = [] {
      CIDR c;
      c.set_ip(std::string("\x0a\0\0\0", 4));
      c.set_prefix(8);
      return c;
    }();
    auto m = buildOptimizedIPMatcher(factory, std::vector<IPRule>{r});
    EXPECT_TRUE(m);
    return std::move(*m);
  };
  DynamicIPMatcher d(nullptr);
  d.Reload(compile());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  const std::string inside = ip("10.1.2.3");
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (void)d.Match(inside);
    });
  }
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) d.Reload(compile());
    if (i % 3 == 1) d.ToggleReverse();
    if (i % 3 == 2) d.SetReverse(i % 2 == 0);
  }
  stop = true;
  for (auto& th : readers) th.join();
  d.SetReverse(false);
  EXPECT_TRUE(d.Match(inside));
}

}  // namespace
}  // namespace geodata
