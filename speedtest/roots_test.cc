#include "speedtest/roots.h"

#include <gtest/gtest.h>

#include "speedtest/testing/pki.h"

namespace speedtest {
namespace {

TEST(Roots, BuiltinPoolParsesAndCarriesTheDistrustDates) {
  auto pool = BuiltinRoots();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool.get(), BuiltinRoots().get());  // built once
  EXPECT_EQ(pool->size(), BuiltinRootEntries().size());
  EXPECT_GT(pool->size(), 100u);
  int constrained = 0;
  for (const RootEntry& e : BuiltinRootEntries()) {
    if (!e.distrustAfter.empty()) {
      constrained++;
      EXPECT_EQ(e.distrustAfter, "2024-11-30T23:59:59Z");
    }
  }
  EXPECT_GE(constrained, 5);
}

TEST(Roots, BrokenEntriesAreErrors) {
  testing::TestCA ca("Test Root");
  auto der = ca.root().der();
  RootEntry badDate{der, "2024-11-31T00:00:00Z"};
  auto r = Roots::Build(std::span<const RootEntry>(&badDate, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(
                "failed to parse distrustAfter \"2024-11-31T00:00:00Z\": ", 0),
            0u)
      << r.error().Text();

  std::vector<unsigned char> cut(der.begin(), der.end() - 1);
  RootEntry badCert{cut, ""};
  EXPECT_FALSE(Roots::Build(std::span<const RootEntry>(&badCert, 1)));
}

TEST(Roots, RFC3339) {
  const std::pair<std::string, std::time_t> ok[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-11-30T23:59:59Z", 1733011199},
      {"2024-11-30T23:59:59.5Z", 1733011199},
      {"2024-12-01T01:59:59+02:00", 1733011199},
      {"2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& [text, want] : ok) {
    auto got = parseRFC3339(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (std::string bad : {"", "2024-11-30", "2024-11-30 23:59:59Z",
                          "2024-11-30T23:59:59", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-11-30T24:00:00Z",
                          "2024-11-30T23:59:59Zx", "2024-11-30T23:59:59+0200"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace speedtest
