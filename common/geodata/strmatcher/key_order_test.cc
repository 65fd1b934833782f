#include "common/geodata/strmatcher/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace strmatcher {
namespace {

struct entry {
  uint32_t off;
  uint32_t len;
  uint32_t n() const { return len; }
};

// The keys back to back, as the group stores them.
struct stored {
  std::string bytes;
  std::vector<entry> entries;
  explicit stored(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      entries.push_back({static_cast<uint32_t>(bytes.size()),
                         static_cast<uint32_t>(k.size())});
      bytes += k;
    }
  }
  keyList<entry> keys() const { return {bytes, entries}; }
};

template <typename Source>
std::vector<uint32_t> drain(Source& s, const keyList<entry>& keys) {
  std::vector<uint32_t> out;
  uint64_t prefix;
  for (uint32_t i = s.next(prefix); i != kNoEntry; i = s.next(prefix)) {
    EXPECT_EQ(prefix, keys.prefix(i));
    out.push_back(i);
  }
  return out;
}

// Starts of the ascending runs after the first, as the group notes them.
std::vector<uint32_t> runStarts(const keyList<entry>& keys) {
  std::vector<uint32_t> starts;
  for (uint32_t i = 1; i < keys.entries.size(); ++i) {
    if (keys.less(i, keys.prefix(i), i - 1, keys.prefix(i - 1))) {
      starts.push_back(i);
    }
  }
  return starts;
}

std::vector<std::string> randomKeys(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string alphabet = "abc.\x00\xff";
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    // Long shared beginnings now and then, so that the bytes past the
    // first sixteen decide.
    std::string k = rng() % 4 == 0 ? std::string(20, 'p') : "";
    for (size_t n = rng() % 12; n > 0; --n) {
      k.push_back(alphabet[rng() % alphabet.size()]);
    }
    keys.push_back(k);
  }
  return keys;
}

TEST(KeyOrderTest, EverySourceGivesByteOrderWithTiesByEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {
      {"none", {}},
      {"one", {"example.com"}},
      {"sorted", {"a", "ab", "abc", "b", "example.com", "example.org"}},
      {"reversed", {"z", "y", "x", "b", "a", ""}},
      {"duplicates", {"cn", "com", "cn", "", "com", "cn", ""}},
      {"shared beginnings",
       {"subdomain.example.com", "subdomain.example.co", "subdomain.example",
        "subdomain.example.com.", "subdomain.examplf"}},
      {"bytes above 0x7f", {"\xff", "\x80" "a", "a", "\x7f"}},
      {"two runs", {"a", "c", "e", "b", "d", "f"}},
      {"many keys", randomKeys(3000, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored s(c.keys);
    const keyList<entry> keys = s.keys();
    std::vector<uint32_t> want(c.keys.size());
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
      return c.keys[a] < c.keys[b];
    });

    EXPECT_EQ(sortedKeys(keys), want);
    byList<entry> list(keys, want);
    EXPECT_EQ(drain(list, keys), want);
    const std::vector<uint32_t> starts = runStarts(keys);
    runMerge<entry> merge(keys, starts);
    EXPECT_EQ(drain(merge, keys), want);
    if (starts.empty()) {
      inOrder<entry> in(keys);
      EXPECT_EQ(drain(in, keys), want);
    }
  }
}

}  // namespace
}  // namespace strmatcher
