#include "common/utils/weak_cache.h"

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace utils {
namespace {

// Holds the removal task until Release is called, so that a test can look at
// an entry whose value is gone but whose hook has not run yet.
class RemovalGate {
 public:
  RemovalGate() {
    std::shared_future<void> open = open_.get_future().share();
    internal::PostRemoval([open] { open.wait(); });
  }
  ~RemovalGate() { Release(); }
  void Release() {
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

using Map = WeakCacheMap<std::string, int>;

TEST(WeakCacheMap, LoadOfUnknownKeyIsNull) {
  Map m;
  EXPECT_EQ(m.Load("k"), nullptr);
}

TEST(WeakCacheMap, StoreReturnsHandleToTheSameValue) {
  Map m;
  auto original = std::make_shared<int>(7);
  int* raw = original.get();
  auto h = m.Store("k", std::move(original));
  ASSERT_EQ(h.get(), raw);
  auto got = m.Load("k");
  EXPECT_EQ(got.get(), raw);
  EXPECT_EQ(m.Store("k", nullptr), nullptr);
  EXPECT_EQ(m.Load("k").get(), raw);
}

TEST(WeakCacheMap, EntryDiesWithItsValueAndHookRemovesIt) {
  auto destroyed = std::make_shared<bool>(false);
  struct Probe {
    std::shared_ptr<bool> flag;
    ~Probe() { *flag = true; }
  };
  WeakCacheMap<std::string, Probe> pm;
  {
    RemovalGate gate;
    auto h = pm.Store("k", std::make_shared<Probe>(Probe{destroyed}));
    h.reset();
    // The value is gone at once; the entry lingers until its hook runs.
    EXPECT_TRUE(*destroyed);
    EXPECT_EQ(pm.Load("k"), nullptr);
    EXPECT_EQ(pm.Size(), 1u);
  }
  DrainRemovals();
  EXPECT_EQ(pm.Size(), 0u);
  EXPECT_EQ(pm.Load("k"), nullptr);
}

TEST(WeakCacheMap, LateHookLeavesNewerEntryAlone) {
  Map m;
  // B replaces A while A is alive.
  auto a = m.Store("k", std::make_shared<int>(1));
  auto b = m.Store("k", std::make_shared<int>(2));
  a.reset();
  DrainRemovals();
  ASSERT_NE(m.Load("k"), nullptr);
  EXPECT_EQ(*m.Load("k"), 2);

  // C replaces the dead entry of B before B's hook has run.
  {
    RemovalGate gate;
    b.reset();
    EXPECT_EQ(m.Load("k"), nullptr);
    auto c = m.Store("k", std::make_shared<int>(3));
    gate.Release();
    DrainRemovals();
    ASSERT_NE(m.Load("k"), nullptr);
    EXPECT_EQ(*m.Load("k"), 3);
  }
  DrainRemovals();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(WeakCacheMap, SameValueStoredTwice) {
  Map m;
  auto v = std::make_shared<int>(5);
  auto h1 = m.Store("k", v);
  auto h2 = m.Store("k", v);
  v.reset();
  h1.reset();
  DrainRemovals();
  // The entry now belongs to the second Store, whose handle is still held.
  EXPECT_EQ(m.Load("k"), h2);
  h2.reset();
  DrainRemovals();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(WeakCacheMap, LoadedReferenceKeepsValueAlive) {
  Map m;
  auto h = m.Store("k", std::make_shared<int>(9));
  auto loaded = m.Load("k");
  h.reset();
  DrainRemovals();
  EXPECT_EQ(*loaded, 9);
  EXPECT_EQ(m.Load("k"), loaded);
  loaded.reset();
  DrainRemovals();
  EXPECT_EQ(m.Load("k"), nullptr);
  EXPECT_EQ(m.Size(), 0u);
}

TEST(WeakCacheMap, HandleMayOutliveItsMap) {
  // The key is a pointer so that its copies can be counted: once the map is
  // gone, the handle's hook holds the only one, and the queued removal task
  // takes it over.
  auto key = std::make_shared<int>(0);
  std::weak_ptr<int> keyCopies = key;
  std::shared_ptr<int> h;
  {
    WeakCacheMap<std::shared_ptr<int>, int> m;
    h = m.Store(key, std::make_shared<int>(1));
    key.reset();
  }
  EXPECT_EQ(keyCopies.use_count(), 1);
  {
    RemovalGate gate;
    h.reset();
    EXPECT_EQ(keyCopies.use_count(), 1);
  }
  DrainRemovals();
  EXPECT_TRUE(keyCopies.expired());
}

// The map calls its hash with its own lock held, so a handle dropped from
// inside the hash is released under the map's lock. Only the test's thread
// drops one; the removal task hashes too, on a thread of its own.
thread_local std::shared_ptr<int> droppedByHash;
struct DroppingHash {
  size_t operator()(const std::string& key) const {
    droppedByHash.reset();
    return std::hash<std::string>{}(key);
  }
};

TEST(WeakCacheMap, ReleasingUnderTheMapsLockDoesNotDeadlock) {
  // A hook run where the last reference went would take the map's lock
  // again and never return.
  WeakCacheMap<std::string, int, DroppingHash> m;
  droppedByHash = m.Store("k", std::make_shared<int>(1));
  auto other = m.Store("other", std::make_shared<int>(2));
  EXPECT_EQ(droppedByHash, nullptr);
  EXPECT_EQ(m.Load("k"), nullptr);
  DrainRemovals();
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(*m.Load("other"), 2);
}

}  // namespace
}  // namespace utils
