// WeakCacheMap<K, V>: a map from keys to values that never keeps a value
// alive.
//
// Store(key, value) enters `value` and returns a handle: a shared_ptr to the
// same object whose control block also carries the entry's removal hook.
// Callers use that handle (and the ones Load hands out) from then on. When the
// last copy of the handle goes, the handle releases its hold on the value
// (destroying it unless somebody still holds the original pointer) and queues
// the removal of exactly this entry to a background task shared by every map
// in the process. The task takes only the map's own lock and erases the entry
// only if it still belongs to that same Store; an entry stored again for the
// key in the meantime is left alone.
//
// The hook never runs inside Load, Store or the code that dropped the last
// reference, so a handle may be released while the caller holds its own
// locks (lock order: caller's locks first, then the map's).
//
// A handle may outlive its map: its hook then finds the map gone and does
// nothing.
//
// Safe for concurrent use.
#ifndef COMMON_UTILS_WEAK_CACHE_H_
#define COMMON_UTILS_WEAK_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace utils {

namespace internal {

// Queues `task` to the process-wide removal task, which runs queued tasks one
// at a time in queue order on a thread of its own. Never runs `task` inline.
void PostRemoval(std::function<void()> task);

}  // namespace internal

// Blocks until every removal queued before the call has run. For tests and
// orderly shutdown; matching code never needs it.
void DrainRemovals();

template <typename K, typename V, typename Hash = std::hash<K>>
class WeakCacheMap {
 public:
  WeakCacheMap() : state_(std::make_shared<State>()) {}
  WeakCacheMap(const WeakCacheMap&) = delete;
  WeakCacheMap& operator=(const WeakCacheMap&) = delete;

  // A strong reference to the value stored under `key`, or null when there is
  // no entry or its value is already gone.
  std::shared_ptr<V> Load(const K& key) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->m.find(key);
    if (it == state_->m.end()) return nullptr;
    return it->second.ref.lock();
  }

  // Enters `value` under `key`, replacing any earlier entry, and returns the
  // handle that carries this entry's removal hook. A null value stores
  // nothing and returns null.
  std::shared_ptr<V> Store(const K& key, std::shared_ptr<V> value) {
    if (!value) return nullptr;
    V* raw = value.get();
    std::lock_guard<std::mutex> lock(state_->mu);
    uint64_t token = ++state_->next_token;
    std::shared_ptr<V> handle(
        raw, Release{std::move(value), std::weak_ptr<State>(state_), key, token});
    state_->m.insert_or_assign(key, Entry{handle, token});
    return handle;
  }

  // Number of entries, live or dead. For tests.
  size_t Size() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->m.size();
  }

 private:
  // `token` identifies the Store that made the entry: two entries are the
  // same exactly when their tokens are, so a late hook cannot erase a newer
  // entry of its key.
  struct Entry {
    std::weak_ptr<V> ref;
    uint64_t token;
  };

  // Outlives the map while hooks still reference it weakly.
  struct State {
    mutable std::mutex mu;
    std::unordered_map<K, Entry, Hash> m;
    uint64_t next_token = 0;
  };

  // The deleter of a handle: drops the hold on the value where the last
  // reference went, and defers the map access to the removal task.
  struct Release {
    std::shared_ptr<V> value;
    std::weak_ptr<State> state;
    K key;
    uint64_t token;

    void operator()(V*) {
      value.reset();
      internal::PostRemoval(
          [state = std::move(state), key = std::move(key), token = token] {
            std::shared_ptr<State> s = state.lock();
            if (!s) return;
            std::lock_guard<std::mutex> lock(s->mu);
            auto it = s->m.find(key);
            if (it != s->m.end() && it->second.token == token) s->m.erase(it);
          });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace utils

#endif  // COMMON_UTILS_WEAK_CACHE_H_
