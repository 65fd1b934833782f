#include "common/geodata/strmatcher/matchergroup_mph.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/strmatcher/matchergroup_mph_internal.h"

namespace strmatcher {
namespace {

uint32_t refOf(const MphMatcherGroup& g, std::string_view key) {
  return g.lookup(mphHash(g.mul(), key), key);
}

TEST(MphMatcherGroup, ArenaLayout) {
  MphMatcherGroup g;
  g.AddDomainMatcher("example.com", 0);
  g.AddFullMatcher(".test.org", 1);
  ASSERT_TRUE(g.Build().ok());
  const std::string want(
      "\x09.test.org\x01\x01"
      "\x0b"
      "example.com\x01\x00"
      "\x08test.org\x01\x01\x00",
      38);
  EXPECT_EQ(g.arena(), want);
  EXPECT_TRUE(g.multi());
  EXPECT_EQ(refOf(g, ".test.org"), 0u | MphMatcherGroup::kFullFlag);
  EXPECT_EQ(refOf(g, "example.com"), 12u | MphMatcherGroup::kDomainFlag);
  EXPECT_EQ(refOf(g, "test.org"), 26u | MphMatcherGroup::kSubdomFlag);
  EXPECT_EQ(refOf(g, "test.or"), 0u);
}

TEST(MphMatcherGroup, MergedRecordCarriesValuesPerKind) {
  MphMatcherGroup g;
  g.AddFullMatcher("x", 3);
  g.AddDomainMatcher("X", 5);
  g.AddFullMatcher("x", 3);  // a repeat adds nothing to the record
  ASSERT_TRUE(g.Build().ok());
  EXPECT_EQ(g.arena(), std::string("\x01x\x01\x03\x01\x05\x00", 7));
  EXPECT_EQ(refOf(g, "x"),
            MphMatcherGroup::kFullFlag | MphMatcherGroup::kDomainFlag);
}

// A record lists each kind's distinct values in the order of their first
// entry, whatever the order and number of the repeats.
TEST(MphMatcherGroup, RepeatedKeysListDistinctValuesOnce) {
  auto varint = [](std::string& out, uint32_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    out.push_back(static_cast<char>(v));
  };
  std::vector<uint32_t> scattered;  // past the length scanned in place
  for (uint32_t i = 0; i < 60; ++i) scattered.push_back(i * 7 % 23);
  std::vector<uint32_t> ascending;  // one pattern repeated in every rule
  for (uint32_t i = 0; i < 30000; ++i) ascending.push_back(i);
  const std::vector<std::vector<uint32_t>> cases = {
      {0, 0, 1, 1, 2}, {5, 3, 5, 1, 3}, {9, 8, 7, 9, 8, 7}, scattered, ascending,
  };
  for (const auto& values : cases) {
    MphMatcherGroup g;
    for (uint32_t v : values) g.AddFullMatcher("x", v);
    for (uint32_t v : {2u, 1u, 2u}) g.AddFullMatcher("y", v);
    ASSERT_TRUE(g.Build().ok());
    std::string want;
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> records = {
        {"x", values}, {"y", {2, 1, 2}}};
    for (const auto& [key, list] : records) {
      std::vector<uint32_t> distinct;
      std::set<uint32_t> seen;
      for (uint32_t v : list) {
        if (seen.insert(v).second) distinct.push_back(v);
      }
      want.push_back('\x01');
      want += key;
      varint(want, static_cast<uint32_t>(distinct.size()));
      for (uint32_t v : distinct) varint(want, v);
    }
    want.push_back('\0');
    EXPECT_EQ(g.arena(), want) << values.size() << " values";
  }
}

TEST(MphMatcherGroup, SingleValueStoresNoLists) {
  MphMatcherGroup g;
  g.AddDomainMatcher("a", 7);
  g.AddDomainMatcher("b", 7);
  ASSERT_TRUE(g.Build().ok());
  EXPECT_FALSE(g.multi());
  EXPECT_EQ(g.single(), 7u);
  EXPECT_EQ(g.arena(), std::string("\x01" "a" "\x01" "b" "\x00", 5));
}

TEST(MphMatcherGroup, LongKeyUsesVarintLength) {
  MphMatcherGroup g;
  std::string key(300, 'k');
  g.AddFullMatcher(key, 0);
  ASSERT_TRUE(g.Build().ok());
  EXPECT_EQ(g.arena().substr(0, 3), std::string("\xff\xac\x02", 3));
  EXPECT_EQ(g.arena().size(), 3 + 300 + 1u);
  EXPECT_TRUE(g.MatchAny(key));
  EXPECT_FALSE(g.MatchAny(key + "k"));
  EXPECT_FALSE(g.MatchAny(std::string(255, 'k')));
  // On each side of where the one-byte length ends, a key matches itself,
  // as a full pattern and as a domain.
  for (size_t n : {254, 255, 256}) {
    MphMatcherGroup full, domain;
    const std::string k(n, 'k');
    full.AddFullMatcher(k, 0);
    domain.AddDomainMatcher(k, 0);
    ASSERT_TRUE(full.Build().ok() && domain.Build().ok());
    EXPECT_TRUE(full.MatchAny(k)) << n;
    EXPECT_FALSE(full.MatchAny(k + "k")) << n;
    EXPECT_TRUE(domain.MatchAny(k)) << n;
    EXPECT_TRUE(domain.MatchAny("a." + k)) << n;
  }
}

struct MatchCase {
  const char* kind;  // "full" or "domain"
  std::string pattern;
  std::string name;
  bool want;
};

TEST(MphMatcherGroup, MatchAny) {
  const std::vector<MatchCase> cases = {
      {"domain", "example.com", "example.com", true},
      {"domain", "example.com", "a.b.example.com", true},
      {"domain", "example.com", "notexample.com", false},
      {"domain", "example.com", "example.com.au", false},
      {"full", "example.com", "example.com", true},
      {"full", "example.com", "a.example.com", false},
      {"domain", ".example.com", "a.example.com", true},
      {"domain", ".example.com", "example.com", false},
      {"full", ".example.com", "a.example.com", true},
      {"full", ".example.com", ".example.com", true},
      {"full", ".example.com", "example.com", false},
      {"full", "Example.COM", "example.com", true},
      {"full", "Example.COM", "EXAMPLE.COM", false},
      {"domain", "com", "a.b.com", true},
      {"domain", "com", "com.", false},
      {"domain", "", "com.", true},
      {"domain", "", "", true},
      {"domain", "", "com", false},
      {"full", "", "", true},
      {"full", "", "a.", false},
      {"domain", "\xc3\x89t\xc3\xa9.fr", "\xc3\xa9t\xc3\xa9.fr", true},
  };
  for (const MatchCase& c : cases) {
    MphMatcherGroup g;
    if (std::string(c.kind) == "full") {
      g.AddFullMatcher(c.pattern, 0);
    } else {
      g.AddDomainMatcher(c.pattern, 0);
    }
    ASSERT_TRUE(g.Build().ok());
    EXPECT_EQ(g.MatchAny(c.name), c.want)
        << c.kind << ":" << c.pattern << " against " << c.name;
  }
}

TEST(MphMatcherGroup, TableSizes) {
  MphMatcherGroup one;
  one.AddDomainMatcher("a", 0);
  ASSERT_TRUE(one.Build().ok());
  EXPECT_EQ(one.n0(), 1u);
  EXPECT_EQ(one.n1(), 1u);

  MphMatcherGroup many;
  for (int i = 0; i < 300; ++i) many.AddDomainMatcher("k" + std::to_string(i), 0);
  ASSERT_TRUE(many.Build().ok());
  EXPECT_EQ(many.n0(), 100u);
  EXPECT_EQ(many.n1(), 303u);
}

TEST(MphMatcherGroup, EmptyGroupAndSecondBuild) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.Build().ok());
  EXPECT_EQ(g.arena(), std::string("\0\0", 2));
  EXPECT_EQ(g.n0(), 1u);
  EXPECT_EQ(g.n1(), 1u);
  for (const char* name : {"", "a", "a.b", "."}) {
    EXPECT_FALSE(g.MatchAny(name)) << name;
  }
  common::Error again = g.Build();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.Text(), "strmatcher: MphMatcherGroup is already built");
}

// A pattern whose records alone pass the arena's limit fails Build as the
// whole arena would, and is never copied: it lies in pages that nothing
// touches but its leading dot, which gives it a second key. Even lowered to
// a third of its bytes it would not fit. What follows it is not kept either.
TEST(MphMatcherGroup, HopelessPatternFailsBuild) {
  const size_t n = 3 * ((MphMatcherGroup::kOffsetMask - 12) / 2 + 1);
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  static_cast<char*>(p)[0] = '.';
  const std::string_view huge(static_cast<const char*>(p), n);
  for (bool full : {true, false}) {
    MphMatcherGroup g;
    g.AddDomainMatcher("before.example", 0);
    if (full) {
      g.AddFullMatcher(huge, 1);
    } else {
      g.AddDomainMatcher(huge, 1);
    }
    g.AddDomainMatcher("after.example", 2);
    common::Error err = g.Build();
    EXPECT_EQ(err.Text(), "too many rules for MphMatcherGroup");
  }
  munmap(p, n);
}

TEST(MphMatcherGroupDeathTest, AddAfterBuildStops) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.Build().ok());
  EXPECT_DEATH(g.AddFullMatcher("a", 0),
               "strmatcher: MphMatcherGroup is already built");
}

std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

// 41 keys, no spare slot, and no bucket smaller than three under the first
// multiplier: the last bucket finds no seed there, and another multiplier
// must be tried rather than failing the list.
TEST(MphMatcherGroup, BucketWithoutSeedTriesNextMultiplier) {
  const char* keys[] = {
      "ff61ff", "2e412e", "2e2e2e2e2ec3a9", "ff61ffff305f", "2e2e2e4161ff",
      "ff305f2e412e", "2e2e2e2e2e2e", "2e2e2e2e2e5f", "2e2e2e2ec3a92e",
      "2e2e5f2e632e", "2e2e2e2e622e", "2e2e2e2e2ec3a92e2e2e2e", "",
      "2e2ec3a92e2e2e", "2e2e2e2e5f2e", "2e2ec3a930ff30", "2e2e61616161",
      "2e5f2e632e2e", "632e2e2ec3a92e", "2e2e5f2e2e2e", "2e2e2e2e5f63",
      "2e30c3a961", "6363636363636363", "6363632e"};
  MphMatcherGroup g;
  for (const char* k : keys) g.AddFullMatcher(unhex(k), 0);
  common::Error err = g.Build();
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_NE(g.mul(), 0x9E3779B97F4A7C15ull);
  for (const char* k : keys) {
    std::string key = unhex(k);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(g.MatchAny(key)) << k;
  }
}

// Every key of a large random set must be found through its own slot, and
// names that are not keys must not be, whatever the placement did.
TEST(MphMatcherGroup, LargeSetFindsExactlyItsKeys) {
  std::mt19937_64 rng(42);
  std::unordered_set<std::string> keys;
  auto randomLabel = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s.push_back("abcdefghij0123-"[rng() % 15]);
    return s;
  };
  while (keys.size() < 20000) {
    keys.insert(randomLabel(1 + rng() % 6) + "." + randomLabel(1 + rng() % 3));
  }
  MphMatcherGroup g;
  uint32_t v = 0;
  for (const auto& k : keys) g.AddFullMatcher(k, v++);
  ASSERT_TRUE(g.Build().ok());
  for (const auto& k : keys) ASSERT_TRUE(g.MatchAny(k)) << k;
  for (int i = 0; i < 20000; ++i) {
    std::string probe = randomLabel(1 + rng() % 6) + "." + randomLabel(1 + rng() % 3);
    ASSERT_EQ(g.MatchAny(probe), keys.count(probe) == 1) << probe;
  }
}

// Repeats of every sort (the same key again under the same kind and value,
// under another value, under another kind, with a leading dot, in another
// case), added as one sorted run, as sorted runs that overlap, and in no
// order: each distinct key's record carries exactly the kinds a set of the
// additions holds, and a name matches exactly when the set says it does.
TEST(MphMatcherGroup, RepeatsAgainstASet) {
  std::mt19937 rng(17);
  auto label = [&] {
    std::string s;
    for (size_t n = 1 + rng() % 3; n > 0; --n) s.push_back("abcde"[rng() % 5]);
    return s;
  };
  for (int order = 0; order < 3; ++order) {
    std::vector<std::string> pool;
    for (int i = 0; i < 300; ++i) {
      std::string k = rng() % 3 ? label() + "." + label() : label();
      // Keys of more than eight bytes that differ in the ninth only, and so
      // follow each other in key order: the merge compares a key's first
      // eight bytes apart from the rest.
      if (rng() % 4 == 0) k = std::string("stem1234") + "abcde"[rng() % 5] + ".x";
      pool.push_back(k);
    }
    struct addition {
      char kind;  // 'f' full, 'd' domain
      std::string pattern;
      uint32_t value;
    };
    std::vector<addition> adds;
    for (int i = 0; i < 1500; ++i) {
      std::string k = pool[rng() % pool.size()];
      if (rng() % 10 == 0) k = "." + k;
      if (rng() % 10 == 0) k[0] = static_cast<char>(std::toupper(k[0]));
      adds.push_back({rng() % 2 ? 'f' : 'd', k, static_cast<uint32_t>(rng() % 3)});
    }
    if (order < 2) {
      // Sorted runs of the key order, the first the whole list, the second
      // overlapping parts.
      const size_t parts = order == 0 ? 1 : 4;
      const size_t per = adds.size() / parts;
      for (size_t p = 0; p < parts; ++p) {
        auto lo = adds.begin() + static_cast<long>(p * per);
        auto hi = p + 1 == parts ? adds.end() : lo + static_cast<long>(per);
        std::stable_sort(lo, hi, [](const addition& a, const addition& b) {
          return a.pattern < b.pattern;
        });
      }
    }
    MphMatcherGroup g;
    std::set<std::pair<char, std::string>> set;  // kind, lower-cased key
    for (const addition& a : adds) {
      std::string key = a.pattern;
      for (char& c : key) c = static_cast<char>(std::tolower(c));
      if (a.kind == 'f') {
        g.AddFullMatcher(a.pattern, a.value);
      } else {
        g.AddDomainMatcher(a.pattern, a.value);
      }
      // A leading dot also stands for the names below the key after it,
      // whatever the kind.
      set.insert({a.kind, key});
      if (key[0] == '.') set.insert({'s', key.substr(1)});
    }
    ASSERT_TRUE(g.Build().ok()) << order;
    auto kinds = [&](const std::string& key) {
      uint32_t flags = 0;
      if (set.count({'f', key})) flags |= MphMatcherGroup::kFullFlag;
      if (set.count({'d', key})) flags |= MphMatcherGroup::kDomainFlag;
      if (set.count({'s', key})) flags |= MphMatcherGroup::kSubdomFlag;
      return flags;
    };
    const uint32_t flagMask = MphMatcherGroup::kFullFlag |
                              MphMatcherGroup::kDomainFlag |
                              MphMatcherGroup::kSubdomFlag;
    std::set<std::string> names;
    for (const auto& [kind, key] : set) {
      names.insert(key);
      names.insert("x." + key);
      names.insert("x" + key);
      EXPECT_EQ(refOf(g, key) & flagMask, kinds(key)) << order << " " << key;
    }
    for (const std::string& name : names) {
      bool want = set.count({'f', name}) || set.count({'d', name});
      for (size_t dot = name.find('.'); dot != std::string::npos;
           dot = name.find('.', dot + 1)) {
        const std::string rest = name.substr(dot + 1);
        want = want || set.count({'d', rest}) || set.count({'s', rest});
      }
      EXPECT_EQ(g.MatchAny(name), want) << order << " " << name;
    }
  }
}

}  // namespace
}  // namespace strmatcher

namespace strmatcher {
namespace {

// A deterministic key mix that reaches every branch of the record writer:
// shared long prefixes, keys that are prefixes of others, NUL and high
// bytes, upper case and non-ASCII letters, leading dots, keys of 255 bytes
// and more, repeats under several kinds and values.
struct keyMix {
  uint64_t state;
  uint64_t next() {  // splitmix64: fixed output on every platform
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::string key() {
    static const char* const kPieces[] = {
        "a", "b", "z", "0", "-", ".", "A", "Q", "\xc3\x89", "\xc3\xa9",
        std::string_view("\0", 1).data(), "\xff", "tracking", "analytics."};
    std::string s;
    switch (next() % 8) {
      case 0: s = "."; break;
      case 1: s = "verylongprefix-"; break;
      default: break;
    }
    const int pieces = static_cast<int>(next() % 9);
    for (int i = 0; i < pieces; ++i) {
      const uint64_t k = next() % 14;
      if (k == 10) {
        // Never last: trailing NULs leave the key hash unchanged, so such
        // keys collide under every multiplier.
        s.push_back('\0');
        s.push_back('q');
      } else {
        s += kPieces[k];
      }
    }
    if (next() % 400 == 0) s += std::string(250 + next() % 20, 'x');
    return s;
  }
  // `count` keys as a sorted list would hold them: lower case, ASCII, no
  // leading dot.
  std::vector<std::string> plainKeys(size_t count) {
    std::vector<std::string> keys;
    while (keys.size() < count) {
      std::string k = key();
      for (char& c : k) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (static_cast<unsigned char>(c) >= 0x80) c = 'u';
      }
      if (!k.empty() && k[0] != '.') keys.push_back(k);
    }
    return keys;
  }
};

uint64_t digest(const MphMatcherGroup& g) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001b3ull;
    }
  };
  mix(g.arena().data(), g.arena().size());
  mix(g.level0().data(), g.level0().size() * sizeof(uint16_t));
  mix(g.level1().data(), g.level1().size() * sizeof(uint32_t));
  mix(g.fp().data(), g.fp().size());
  const uint64_t mul = g.mul();
  mix(&mul, sizeof mul);
  return h;
}

// What a digest below that no longer matches asks for. The new digest is
// deliberately not shown: a layout is pinned again only once it is known to
// be right, never because a test printed it.
constexpr const char* kLayoutChanged =
    "the group's layout changed. If the change was meant: check that every "
    "key of the case still matches with its values in order and nothing else "
    "does (the other MphMatcherGroup tests, and make fuzz FUZZ_SECONDS=600 "
    "for domain_matcher_fuzz and domain_build_fuzz), that the same additions "
    "in another order give the same digest, and that build/bench/bin/"
    "domain_matcher_bench shows no loss in lookups, build time or bytes per "
    "key against the old build; then compute digest() for the case and pin "
    "it, saying why in the commit. Otherwise the build's output depends on "
    "something it must not";

// The index is part of what the group promises: the same additions give the
// same arena, seeds, slots and fingerprints, whatever the build's internals.
TEST(MphMatcherGroup, LayoutIsReproducible) {
  struct layoutCase {
    uint64_t seed;
    int keys;
    uint32_t values;  // values drawn from [0, values)
    uint64_t want;
  };
  const layoutCase cases[] = {
      {1, 3000, 4, 0x7042e50800845c0aull},
      {2, 20000, 1, 0xf006c10f884cd217ull},
      {3, 50, 2, 0xd30c16b0adbeed44ull},
  };
  for (const layoutCase& c : cases) {
    keyMix mix{c.seed};
    MphMatcherGroup g;
    for (int i = 0; i < c.keys; ++i) {
      const std::string k = mix.key();
      const uint32_t v = static_cast<uint32_t>(mix.next() % c.values);
      if (mix.next() % 3 == 0) {
        g.AddFullMatcher(k, v);
      } else {
        g.AddDomainMatcher(k, v);
      }
    }
    ASSERT_TRUE(g.Build().ok()) << c.seed;
    EXPECT_EQ(digest(g), c.want) << "seed " << c.seed << ": " << kLayoutChanged;
  }
}

// Lists that arrive sorted, whole or in a few sorted parts, with repeats
// across the parts, give the layout that any other order of the same
// additions gives, so long as each key's values keep their order.
TEST(MphMatcherGroup, LayoutOfSortedParts) {
  keyMix mix{7};
  std::vector<std::string> keys = mix.plainKeys(6000);
  struct partsCase {
    int parts;
    uint64_t want;
  };
  for (const partsCase& c : {partsCase{1, 0xf738789ae7205283ull}, partsCase{3, 0x581f3881b5f7af67ull},
                             partsCase{40, 0x3b063c5310b42380ull}}) {
    std::vector<std::string> added;
    const size_t per = keys.size() / c.parts;
    for (int p = 0; p < c.parts; ++p) {
      // Each part overlaps the next by a few keys, so that repeats cross
      // part boundaries.
      const size_t lo = p * per;
      const size_t hi = std::min(keys.size(), lo + per + 5);
      std::vector<std::string> part(keys.begin() + lo, keys.begin() + hi);
      std::sort(part.begin(), part.end());
      added.insert(added.end(), part.begin(), part.end());
    }
    std::vector<std::pair<std::string, uint32_t>> additions;
    for (size_t i = 0; i < added.size(); ++i) {
      additions.emplace_back(added[i], static_cast<uint32_t>(i % 3));
    }
    // The same additions once more, in no order at all but for each key's
    // values, which a record lists in the order they came (so that they are
    // part of the layout): the merge of sorted runs and the general sort
    // must agree.
    std::vector<std::pair<std::string, uint32_t>> shuffled = additions;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(c.parts));
    std::unordered_map<std::string, std::deque<uint32_t>> valuesOf;
    for (const auto& [k, v] : additions) valuesOf[k].push_back(v);
    for (auto& [k, v] : shuffled) {
      v = valuesOf[k].front();
      valuesOf[k].pop_front();
    }
    MphMatcherGroup g, h;
    for (const auto& [k, v] : additions) g.AddDomainMatcher(k, v);
    for (const auto& [k, v] : shuffled) h.AddDomainMatcher(k, v);
    ASSERT_TRUE(g.Build().ok());
    ASSERT_TRUE(h.Build().ok());
    EXPECT_EQ(digest(g), c.want) << c.parts << " parts: " << kLayoutChanged;
    EXPECT_EQ(digest(h), digest(g)) << c.parts << " parts, shuffled";
  }
}

// A few keys with a leading dot among sorted ones: each adds an entry for
// the key without its dot right after it, which steps down in key order
// once more; the runs stay few and are merged.
TEST(MphMatcherGroup, LayoutOfSortedRunsWithDottedKeys) {
  keyMix mix{11};
  std::vector<std::string> keys = mix.plainKeys(4000);
  std::sort(keys.begin(), keys.end());
  MphMatcherGroup g;
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t v = static_cast<uint32_t>(i / 1000);
    if (i % 997 == 5) g.AddDomainMatcher("." + keys[i], v);
    if (i % 5 == 0) {
      g.AddFullMatcher(keys[i], v);
    } else {
      g.AddDomainMatcher(keys[i], v);
    }
  }
  ASSERT_TRUE(g.Build().ok());
  EXPECT_EQ(digest(g), 0xbb34083ae99e55fcull) << kLayoutChanged;
}

// Lists long enough to be written in two halves at once: one sorted run,
// a few sorted runs that share many keys, and no order at all; repeats
// across the halves, several values and dotted keys among them.
TEST(MphMatcherGroup, LayoutOfLargeLists) {
  keyMix mix{23};
  const std::vector<std::string> pool = mix.plainKeys(30000);
  struct largeCase {
    const char* name;
    int parts;       // sorted parts; 0 for the pool's own order
    uint32_t values; // values drawn from [0, values)
    uint64_t want;
  };
  const largeCase cases[] = {
      {"one run", 1, 3, 0xc34913d271e7c1c3ull},
      {"three runs", 3, 1, 0xeb4411293b99fdedull},
      {"unsorted", 0, 2, 0xea6ba181808d9c66ull},
  };
  for (const largeCase& c : cases) {
    std::vector<std::string> added;
    if (c.parts == 0) {
      added = pool;
      added.insert(added.end(), pool.begin(), pool.begin() + 10000);
    } else {
      // Each part holds most of the pool, so that keys repeat across parts
      // and around any cut.
      for (int p = 0; p < c.parts; ++p) {
        std::vector<std::string> part;
        for (size_t i = 0; i < pool.size(); ++i) {
          if ((i + p) % 4 != 0 || c.parts == 1) part.push_back(pool[i]);
        }
        if (c.parts == 1) part.insert(part.end(), pool.begin(), pool.begin() + 8000);
        std::sort(part.begin(), part.end());
        added.insert(added.end(), part.begin(), part.end());
      }
    }
    MphMatcherGroup g;
    for (size_t i = 0; i < added.size(); ++i) {
      const uint32_t v = static_cast<uint32_t>(mix.next() % c.values);
      if (i % 7 == 3) {
        g.AddFullMatcher(added[i], v);
      } else {
        g.AddDomainMatcher(added[i], v);
      }
    }
    ASSERT_TRUE(g.Build().ok()) << c.name;
    EXPECT_EQ(digest(g), c.want) << c.name << ": " << kLayoutChanged;
  }
}

}  // namespace
}  // namespace strmatcher
