#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/weak_cache.h"

namespace utils {
namespace {

// Many threads share a few keys: each loads, builds on a miss under a lock of
// its own (as the factories do), holds the value briefly and drops it, so
// hooks run all the time against entries that are being replaced.
TEST(WeakCacheMapConcurrency, LoadStoreAndHooksRace) {
  WeakCacheMap<std::string, std::string> m;
  std::mutex factory;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "k" + std::to_string((i + t) % 5);
        std::shared_ptr<std::string> v;
        {
          std::lock_guard<std::mutex> lock(factory);
          v = m.Load(key);
          if (!v) v = m.Store(key, std::make_shared<std::string>(key));
        }
        if (*v != key) wrong++;
        if (i % 3 == 0) m.Load(key);
        v.reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  DrainRemovals();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(WeakCacheMapConcurrency, MapsComeAndGoWhileHandlesDrop) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) {
        std::shared_ptr<int> keep;
        {
          WeakCacheMap<int, int> m;
          for (int k = 0; k < 10; ++k) {
            auto h = m.Store(k, std::make_shared<int>(k));
            if (k == 3) keep = h;
          }
        }
        keep.reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  DrainRemovals();
}

}  // namespace
}  // namespace utils
