// SiteIndex against the rule engine's own answer and against asking every
// record's string matcher, over names made from the records and at random.
#include "tools/site_index.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/destination/destination.h"
#include "common/geodata/domain_matcher.h"
#include "common/geodata/geodat.h"

namespace {

// The type is a plain integer, so a record can carry a number such as 7 that is none of the named
// kinds.
struct rec {
  int32_t type;
  std::string value;
};

// Every kind, leading dots, letter case, keywords and expressions with and
// without a literal (enough of the latter for the set), and two records the
// engine skips.
std::vector<rec> fixture() {
  std::vector<rec> r = {
      {geodata::kDomain, "example.com"},
      {geodata::kDomain, "Sub.Example.COM"},
      {geodata::kFull, "www.example.org"},
      {geodata::kFull, ".below.example"},
      {geodata::kDomain, ".dot.example"},
      {geodata::kDomain, "com"},
      {geodata::kFull, "example.com"},
      {geodata::kSubstr, "ad"},
      {geodata::kSubstr, "tracker"},
      {geodata::kSubstr, "Pixel"},
      {geodata::kSubstr, "ker"},
      {geodata::kRegex, "^shop[0-9]+\\.example\\.net$"},
      {geodata::kRegex, "(^|\\.)metrics[0-9]?\\."},
      {geodata::kRegex, "(?i)CDN"},
      {geodata::kRegex, "("},
      {7, "seven.example"},
  };
  for (const char* loose :
       {"^[a-z]$", "^[0-9]+\\.[a-z]+$", "^.{40,}$", "^x.*y$", "[0-9]{4}",
        "^(a|b)\\.", "q\\.", "^[a-f]+-[0-9]+\\.", "\\.[a-z]{2}$"}) {
    r.push_back({geodata::kRegex, loose});
  }
  return r;
}

TEST(SiteIndex, AgreesWithTheEngineAndWithEveryRecordAsked) {
  const std::vector<rec> records = fixture();
  ruletool::SiteIndex index;
  std::vector<std::pair<uint32_t, strmatcher::MatcherPtr>> plain;
  // The record's position serves as its id on both sides. A skipped record leaves a gap in the
  // ids, so the two answers can be compared without any mapping.
  for (uint32_t i = 0; i < records.size(); ++i) {
    bool added = index.Add(i, records[i].type, records[i].value);
    auto m = geodata::ParseSiteRecord(records[i].type, records[i].value);
    EXPECT_EQ(added, m.has_value()) << records[i].value;
    if (m) plain.emplace_back(i, *m);
  }
  ASSERT_TRUE(index.Build().ok());

  std::vector<std::string> names = {"example.com",
                                    "a.sub.example.com",
                                    "www.example.org",
                                    "below.example",
                                    "x.below.example",
                                    "dot.example",
                                    "y.dot.example",
                                    "shop12.example.net",
                                    "metrics1.example",
                                    "cdn.example",
                                    "a.b",
                                    "1.ab",
                                    "q.q",
                                    "ab-12.x",
                                    "xyzzy",
                                    "example.org",
                                    "2024.example.de",
                                    "ker",
                                    "trackers.net"};
  // The seed is fixed and the generator's sequence is set by the standard, so a failing name comes
  // up again on the next run.
  std::mt19937 rng(7);
  const std::string alphabet = "abcdefhkmpqrstxy0123456789-.";
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    size_t len = 1 + rng() % 30;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    // A random string would hardly ever end in a recorded domain. About a third of the names get
    // this suffix so that the domain records are hit often.
    if (rng() % 3 == 0) s += ".example.com";
    names.push_back(s);
  }
  std::vector<uint32_t> got;
  int asked = 0;
  for (const std::string& name : names) {
    if (!common::destination::WellFormedName(name)) continue;
    ++asked;
    std::vector<uint32_t> want;
    // The records are walked in id order and each is pushed at most once, so the comparison below
    // also demands that the index answers in ascending order without duplicates.
    for (const auto& [i, m] : plain) {
      // A full or domain pattern written with a leading dot matches the
      // names below the rest, as the perfect-hash group reads it.
      std::string_view p = m->Pattern();
      // With ".below.example", the name "x.below.example" ends in the whole pattern and counts as
      // a match, while "below.example" lacks the leading dot and does not.
      bool below = m->Type() != strmatcher::Type::kRegex &&
                   m->Type() != strmatcher::Type::kSubstr && !p.empty() &&
                   p.front() == '.' && name.ends_with(p);
      if (m->Match(name) || below) want.push_back(i);
    }
    // The same vector is handed in for every name, so Matching has to replace what the last name
    // left there; appending would fail the comparison.
    bool any = index.Matching(name, got);
    EXPECT_EQ(any, index.MatchAny(name)) << name;
    EXPECT_EQ(got, want) << name;
  }
  // Guards against a pass that proves little: of the 3019 names, more than 1500 must get through
  // the filter and really be compared.
  EXPECT_GT(asked, 1500);
}

}  // namespace
