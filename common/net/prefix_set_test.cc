/*
 * Drives the prefix set builder and the immutable set it hands out, from prefix texts or raw words
 * through Finish to Prefixes, MaxPrefixBits and Contains. The table tests go through build and
 * prefixTexts, so they compare printed prefixes and depend on parsing and printing as well as
 * merging. A sweep over many range counts holds the tree descent against a plain scan of the same
 * ranges, and the last test covers the errors Finish returns.
 */
#include "common/net/prefix_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace common::net {
namespace {

// Takes either family's set; the word type of its prefixes picks the ToPrefix overload.
std::vector<std::string> prefixTexts(const auto& set) {
  std::vector<std::string> out;
  for (const auto& p : set.Prefixes()) out.push_back(ToPrefix(p).String());
  return out;
}

// Builds a set of one family from prefix texts.
template <typename Word>
std::shared_ptr<const PrefixSet<Word>> build(
    const std::vector<std::string>& texts) {
  PrefixSetBuilder<Word> b;
  for (const std::string& t : texts) {
    std::optional<Prefix> p = ParsePrefix(t);
    EXPECT_TRUE(p) << t;
    // The branch not taken is discarded at compile time, which is needed because Word4's result
    // does not convert to Uint128, nor Word16's to uint32_t. The texts must belong to the family
    // of Word, as both functions require.
    if constexpr (std::is_same_v<Word, uint32_t>) {
      b.Add(Word4(p->addr), p->bits);
    } else {
      b.Add(Word16(p->addr), p->bits);
    }
  }
  auto set = b.Finish();
  EXPECT_TRUE(set.has_value());
  return *set;
}

TEST(PrefixSetTest, MergesIntoMinimalPrefixes) {
  struct Case {
    std::vector<std::string> add;
    std::vector<std::string> prefixes;
    int maxBits;
  } cases[] = {
      {{}, {}, -1},
      {{"192.0.2.1/32"}, {"192.0.2.1/32"}, 32},
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}, 24},
      // Host bits are cleared.
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}, 8},
      // Neighbours that do not form one aligned block stay two prefixes.
      {{"10.0.1.0/24", "10.0.2.0/24"}, {"10.0.1.0/24", "10.0.2.0/24"}, 24},
      {{"10.0.2.0/24", "10.0.0.0/24", "10.0.1.0/24"},
       {"10.0.0.0/23", "10.0.2.0/24"},
       24},
      // Contained, duplicated and overlapping prefixes, out of order.
      {{"10.0.0.0/16", "10.0.5.0/24", "10.0.0.0/8", "10.0.0.0/16"},
       {"10.0.0.0/8"},
       8},
      {{"10.0.5.0/24", "10.0.0.0/8"}, {"10.0.0.0/8"}, 8},
      {{"0.0.0.0/0"}, {"0.0.0.0/0"}, 0},
      // The top of the space merges without wrapping around.
      {{"255.255.255.255/32", "255.255.255.254/32", "0.0.0.0/32"},
       {"0.0.0.0/32", "255.255.255.254/31"},
       32},
      // Out of order, a range that ends at the top of the space takes in
      // what follows it.
      {{"255.0.0.0/8", "0.0.0.0/8", "255.255.0.0/16"},
       {"0.0.0.0/8", "255.0.0.0/8"},
       8},
      {{"128.0.0.0/1", "0.0.0.0/1"}, {"0.0.0.0/0"}, 0},
      {{"1.0.0.0/8", "0.0.0.0/8", "3.0.0.0/8", "2.0.0.0/8"},
       {"0.0.0.0/6"},
       6},
  };
  for (const Case& c : cases) {
    auto set = build<uint32_t>(c.add);
    EXPECT_EQ(prefixTexts(*set), c.prefixes) << ::testing::PrintToString(c.add);
    // The length is taken from the minimal list, not from the input: two /25 halves give 24.
    EXPECT_EQ(set->MaxPrefixBits(), c.maxBits);
  }
}

// The address ::ffff:ffff:ffff:ffff is hi 0 with lo all ones, and its successor is hi 1, lo 0, so
// finding them adjacent needs a carry between the halves. They still print as two /128, since a
// /127 must start at an even address.
TEST(PrefixSetTest, MergesIPv6AcrossWordHalves) {
  struct Case {
    std::vector<std::string> add;
    std::vector<std::string> prefixes;
    int maxBits;
  } cases[] = {
      {{"::/0"}, {"::/0"}, 0},
      {{"2001:db8::1/64"}, {"2001:db8::/64"}, 64},
      // Adjacent across the boundary of the low 64 bits.
      {{"0:0:0:1::/128", "::ffff:ffff:ffff:ffff/128"},
       {"::ffff:ffff:ffff:ffff/128", "0:0:0:1::/128"},
       128},
      {{"2001:db8:0:1::/64", "2001:db8::/64"}, {"2001:db8::/63"}, 63},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/128"},
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
       127},
      {{"::ffff:10.0.0.0/104"}, {"::ffff:a00:0/104"}, 104},
  };
  for (const Case& c : cases) {
    auto set = build<Uint128>(c.add);
    EXPECT_EQ(prefixTexts(*set), c.prefixes) << ::testing::PrintToString(c.add);
    EXPECT_EQ(set->MaxPrefixBits(), c.maxBits);
  }
}

// Probes sit on the first and last address of a range and one step outside it. The single
// addresses at both ends of the space have a neighbour on one side only.
TEST(PrefixSetTest, ContainsAtRangeEdges) {
  auto set = build<uint32_t>({"10.0.0.0/8", "192.168.0.0/16", "0.0.0.0/32",
                              "255.255.255.255/32"});
  struct Case {
    const char* addr;
    bool in;
  } cases[] = {
      {"0.0.0.0", true},         {"0.0.0.1", false},
      {"9.255.255.255", false},  {"10.0.0.0", true},
      {"10.255.255.255", true},  {"11.0.0.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true},
      {"192.168.255.255", true}, {"192.169.0.0", false},
      {"255.255.255.254", false}, {"255.255.255.255", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set->Contains(Word4(*ParseAddr(c.addr))), c.in) << c.addr;
  }
  // With no ranges the descent loop is skipped and k stays 1; the final shift by ctz(1) + 1 = 1
  // makes it 0, which means no start is <= x.
  auto empty = build<uint32_t>({});
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(empty->Contains(0));
  EXPECT_FALSE(empty->Contains(~uint32_t{0}));
}

// Every tree shape from 1 to 70 ranges against a linear scan: the lookup's
// descent must find the right range whatever the tree's fill.
TEST(PrefixSetTest, ContainsMatchesLinearScan) {
  // The fixed seed repeats the same probes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int n = 1; n <= 70; ++n) {
    IPv4SetBuilder b4;
    IPv6SetBuilder b6;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (int i = 0; i < n; ++i) {
      // Ranges spaced 1024 apart so that none merge.
      uint32_t start = uint32_t(i) * 1024 + 100;
      b4.Add(start, 28);
      // Both lengths leave four free bits in the varying word, so one list of expected ranges
      // serves both families. For i = 0, start 100 becomes 96 to 111; in IPv6 that is the high
      // half, with any low half.
      b6.Add(Uint128{start, 0}, 60);
      ranges.push_back({start & ~15u, (start & ~15u) + 15});
    }
    auto s4 = b4.Finish();
    auto s6 = b6.Finish();
    ASSERT_TRUE(s4 && s6);
    ASSERT_EQ((*s4)->RangeCount(), size_t(n));
    for (int probe = 0; probe < 2000; ++probe) {
      // Probes reach beyond the last range, so x can lie below the first start, inside a range, in
      // a gap or after the last end.
      uint32_t x = rng() % (uint32_t(n) * 1024 + 2048);
      bool want = false;
      for (auto [lo, hi] : ranges) want |= lo <= x && x <= hi;
      ASSERT_EQ((*s4)->Contains(x), want) << n << " " << x;
      ASSERT_EQ((*s6)->Contains(Uint128{x, 0}), want) << n << " " << x;
      // A low half of 1 exercises the tie on the high half: at x = 96 the descent must go on to
      // compare the low halves.
      ASSERT_EQ((*s6)->Contains(Uint128{x, 1}), want) << n << " " << x;
    }
  }
}

TEST(PrefixSetTest, FinishReportsBadLengthAndReuse) {
  IPv4SetBuilder b;
  b.Add(0, 8);
  b.Add(0, 33);
  auto r = b.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "prefix length 33 out of range for IPv4");

  // 128 is the greatest length IPv6 allows, so the first Finish succeeds and the second can fail
  // only because of reuse.
  IPv6SetBuilder ok;
  ok.Add(Uint128{}, 128);
  ASSERT_TRUE(ok.Finish());
  EXPECT_FALSE(ok.Finish());
}

}  // namespace
}  // namespace common::net
