// The IP entry walk given probes: whatever the walk turns away, the set it
// builds must answer every probe as the plain set answers it, the plain set
// being every network of the entry added one by one without probes.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/ip_matcher_internal.h"
#include "common/geodata/site_fixture.h"
#include "common/geodata/wire_test_util.h"
#include "common/log/capture.h"
#include "common/log/log.h"

namespace geodata {
namespace {

using wiretest::bytesField;
using wiretest::varintField;

struct Net {
  std::string ip;
  uint32_t prefix;
  // The prefix written in a longer form than needed, which the walk leaves
  // to the runtime together with the rest of the entry.
  bool longForm = false;
  // A field of another number where the prefix would stand: the network
  // then has no prefix field, and `prefix` says what that leaves.
  std::string other;
};

std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{char(a), char(b), char(c), char(d)};
}
std::string v6(uint16_t g0, uint16_t g1, uint16_t g2, uint16_t last) {
  std::string s(16, '\0');
  const uint16_t groups[] = {g0, g1, g2};
  for (int i = 0; i < 3; i++) {
    s[2 * i] = char(groups[i] >> 8), s[2 * i + 1] = char(groups[i]);
  }
  s[14] = char(last >> 8), s[15] = char(last);
  return s;
}
std::string mapped(const std::string& ip4) {
  return std::string(10, '\0') + "\xff\xff" + ip4;
}

// The probes the networks below are built around: one held by the holding
// networks of each family, a second of each family held by the widest of
// them and one miss only, and one of each family no network holds.
const std::string kHeld4 = v4(10, 1, 2, 3);
const std::string kWide4 = v4(10, 200, 0, 1);
const std::string kAbsent4 = v4(192, 168, 5, 5);
const std::string kHeld6 = v6(0x2001, 0xdb8, 1, 5);
const std::string kWide6 = v6(0x2001, 0xdc0, 0, 1);
const std::string kAbsent6 = v6(0xfe80, 0, 0, 1);

// A family's holding networks by their place among its nine networks. Those
// at the places that hold alone (first, middle, last, the first of two) end
// where the probe's next bit differs from the network's, so that a test of
// one bit too many or too few turns them away; and the widest of them is a
// /1, whose shift is the family's width less one.
Net holding4(int i) {
  const Net nets[] = {{v4(10, 1, 2, 2), 31}, {v4(10, 0, 0, 0), 8},
                      {v4(8, 0, 0, 0), 6},   {v4(10, 1, 2, 0), 24},
                      {v4(0, 0, 0, 0), 1},   {v4(10, 1, 2, 3), 32},
                      {v4(10, 1, 0, 0), 16}, {v4(10, 1, 2, 0), 24},
                      {v4(10, 1, 2, 0), 30}};
  return nets[i % 9];
}
Net holding6(int i) {
  const Net nets[] = {{v6(0x2001, 0xdb8, 1, 4), 127},
                      {v6(0x2001, 0xdb8, 0, 0), 32},
                      {v6(0x2001, 0xdb8, 0, 0), 47},
                      {v6(0x2001, 0xdb8, 1, 0), 48},
                      {v6(0, 0, 0, 0), 1},
                      {v6(0x2001, 0xdb8, 1, 5), 128},
                      {v6(0x2001, 0xdb8, 1, 0), 64},
                      {v6(0x2001, 0xdb8, 1, 0), 63},
                      {v6(0x2001, 0xdb8, 1, 0), 125}};
  return nets[i % 9];
}
// Among the first misses of each family, one that holds its second probe
// only.
Net miss4(int i) {
  if (i == 6) return {v4(10, 200, 0, 0), 16};
  return {v4(11, uint8_t(i >> 8), uint8_t(i), 0), 24};
}
Net miss6(int i) {
  if (i == 6) return {v6(0x2001, 0xdc0, 0, 0), 32};
  return {v6(0x2001, 0xdb9, uint16_t(i), 0), 48};
}

// Where a family's holding networks sit among its others.
enum class Shape { kEmpty, kAbsent, kFirst, kMiddle, kLast, kTwice, kAll };
const Shape kShapes[] = {Shape::kEmpty,  Shape::kAbsent, Shape::kFirst,
                         Shape::kMiddle, Shape::kLast,   Shape::kTwice,
                         Shape::kAll};
const char* name(Shape s) {
  const char* names[] = {"empty", "absent", "first", "middle",
                         "last",  "twice",  "all"};
  return names[static_cast<int>(s)];
}

// Nine networks of a family, so that runs of misses are long enough for
// the walks that skip several records at a time.
std::vector<Net> family(Shape s, Net (*hold)(int), Net (*miss)(int)) {
  constexpr int kCount = 9;
  std::vector<Net> out;
  if (s == Shape::kEmpty) return out;
  for (int i = 0; i < kCount; i++) {
    const bool holds = s == Shape::kAll || (s == Shape::kFirst && i == 0) ||
                       (s == Shape::kMiddle && i == kCount / 2) ||
                       (s == Shape::kLast && i == kCount - 1) ||
                       (s == Shape::kTwice && (i == 2 || i == kCount - 1));
    out.push_back(holds ? hold(i) : miss(i));
  }
  return out;
}

// How the two families' networks follow each other in the entry.
enum class Order { kFourFirst, kSixFirst, kAlternate };

std::vector<Net> entryNets(const std::vector<Net>& a, const std::vector<Net>& b,
                           Order order) {
  std::vector<Net> out;
  if (order == Order::kFourFirst || order == Order::kSixFirst) {
    const auto& first = order == Order::kFourFirst ? a : b;
    const auto& second = order == Order::kFourFirst ? b : a;
    out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

// Misses of both families, enough to span several read windows, so that
// window ends fall inside networks.
std::vector<Net> padding() {
  std::vector<Net> out;
  for (int i = 0; i < 9000; i++) {
    out.push_back(miss4(1000 + i));
    if (i % 2 == 0) out.push_back(miss6(1000 + i));
  }
  return out;
}

std::string body(const std::vector<Net>& nets) {
  std::string out = bytesField(1, "XX");
  for (const Net& n : nets) {
    const std::string prefix =
        n.longForm ? wiretest::tag(2, 0) + char(0x80 | n.prefix) + '\0'
                   : varintField(2, n.prefix);
    out += bytesField(2, bytesField(1, n.ip) + (n.other.empty() ? prefix : n.other));
  }
  return out;
}

std::shared_ptr<const IPSet> finish(ipSetBuilder& b) {
  auto set = b.finish();
  EXPECT_TRUE(set) << set.error().Text();
  return set ? *set : nullptr;
}

const std::vector<std::vector<std::string>> kProbeSets = {
    {kHeld4},
    {kHeld6},
    {kHeld4, kHeld6},
    {kHeld4, kAbsent4},
    {kHeld4, kWide4},
    {kAbsent4},
    {kAbsent6},
    {kHeld6, kAbsent6},
    {kHeld6, kWide6},
    {mapped(kHeld4)},
    {mapped(kHeld4), kHeld6},
    {mapped(kAbsent4), kAbsent6},
    {kAbsent4, kAbsent6},
};

// Builds the entry's set for each probe set, from the whole body and window
// by window from a file, and compares every probe's answer, plain and
// inverted, with the plain set's.
void checkEntry(const std::vector<Net>& nets, const std::string& label,
                bool streamed,
                const std::vector<std::vector<std::string>>& probeSets =
                    kProbeSets) {
  ipSetBuilder plain;
  for (const Net& n : nets) plain.add(n.ip, n.prefix);
  auto want = finish(plain);
  ASSERT_TRUE(want);
  const std::string b = body(nets);
  testing::AssetDir dir;
  if (streamed) {
    ASSERT_GT(b.size(), 2 * kReadBufferSize);
    dir.Write("t.dat", bytesField(1, b));
  }
  for (const auto& probes : probeSets) {
    ipSetBuilder whole(probes);
    ASSERT_TRUE(decodeIPEntry(b, whole)) << label;
    std::vector<std::shared_ptr<const IPSet>> sets = {finish(whole)};
    if (streamed) {
      ipSetBuilder windows(probes);
      common::Error err = streamIPEntry("t.dat", "XX", windows);
      ASSERT_TRUE(err.ok()) << label << ": " << err.Text();
      sets.push_back(finish(windows));
    }
    for (size_t k = 0; k < sets.size(); k++) {
      ASSERT_TRUE(sets[k]);
      for (const std::string& p : probes) {
        for (bool reverse : {false, true}) {
          HeuristicIPMatcher got(sets[k], reverse), ref(want, reverse);
          EXPECT_EQ(got.Match(p), ref.Match(p))
              << label << (k ? ", window by window" : ", whole body")
              << ", probe of " << p.size() << " bytes #"
              << (&p - probes.data()) << " of " << probes.size()
              << (reverse ? ", inverted" : "");
        }
      }
    }
  }
}

TEST(IPEntryProbeTest, FilteredSetAnswersEveryProbeAsThePlainSet) {
  const std::vector<Net> pad = padding();
  for (Shape s4 : kShapes) {
    for (Shape s6 : kShapes) {
      const auto a = family(s4, holding4, miss4);
      const auto b = family(s6, holding6, miss6);
      for (Order order :
           {Order::kFourFirst, Order::kSixFirst, Order::kAlternate}) {
        const std::string label = std::string("IPv4 ") + name(s4) +
                                  ", IPv6 " + name(s6) + ", order " +
                                  std::to_string(static_cast<int>(order));
        const auto nets = entryNets(a, b, order);
        checkEntry(nets, label, false);
        // A record the walk leaves to the runtime near the end: the networks
        // the walk passed by must be counted exactly for the runtime to
        // hand on the rest.
        if (nets.size() > 4) {
          std::vector<Net> judged = nets;
          judged.insert(judged.begin() + static_cast<long>(nets.size()) - 3,
                        Net{v4(12, 0, 0, 0), 8, true});
          checkEntry(judged, label + ", a record left to the runtime", false);
        }
        if (order != Order::kAlternate) continue;
        // The same networks after and before enough others that the entry
        // is read in several windows.
        std::vector<Net> late = pad;
        late.insert(late.end(), nets.begin(), nets.end());
        checkEntry(late, label + ", after padding", true);
        std::vector<Net> early = nets;
        early.insert(early.end(), pad.begin(), pad.end());
        checkEntry(early, label + ", before padding", true);
      }
    }
  }
}

// A network of a family out of range still counts for nothing, wherever it
// falls among those the walk turns away, and is logged as the plain build
// logs it: between the families' networks, and among the runs of one
// family that the walks pass by several at a time.
// checkEntry, and the log records of the networks the builds refuse: each
// probe-directed build logs exactly what the plain build logs, `records` of
// them, whatever it turns away unread.
void checkEntryAndLog(const std::vector<Net>& nets, const std::string& label,
                      size_t records) {
  checkEntry(nets, label, false);
  auto capture = std::make_shared<common::log::Capture>();
  common::log::SetHandler(capture);
  ipSetBuilder plain;
  for (const Net& n : nets) plain.add(n.ip, n.prefix);
  const std::vector<std::string> want = capture->TakeTexts();
  EXPECT_EQ(want.size(), records) << label;
  const std::string b = body(nets);
  for (const auto& probes : kProbeSets) {
    ipSetBuilder filtered(probes);
    EXPECT_TRUE(decodeIPEntry(b, filtered));
    EXPECT_EQ(capture->TakeTexts(), want)
        << label << ", probe set #" << (&probes - kProbeSets.data());
  }
  common::log::SetHandler(nullptr);
}

TEST(IPEntryProbeTest, InvalidNetworksAmongTurnedAway) {
  std::vector<Net> mixed;
  for (int i = 0; i < 12; i++) {
    mixed.push_back(i % 5 == 3 ? Net{v4(10, 1, 2, 3), 33} : miss4(i));
    mixed.push_back(i % 5 == 4 ? Net{kHeld6, 129} : miss6(i));
  }
  mixed.push_back(holding4(1));
  mixed.push_back(holding6(1));
  std::vector<Net> grouped;
  for (size_t first : {0, 1}) {
    for (size_t i = first; i < mixed.size(); i += 2) grouped.push_back(mixed[i]);
  }
  checkEntryAndLog(mixed, "alternating", 4);
  checkEntryAndLog(grouped, "grouped", 4);
}

// The one network that holds the probe, of every prefix length of its
// family, among networks of the same length that miss it by their last
// bit. The probe is all ones, so that it differs from the holding network
// in every bit past the prefix: a tight walk that tests one bit too many,
// or shifts by the wrong amount at a word's edge, turns the holder away.
TEST(IPEntryProbeTest, HolderOfEveryPrefixLengthAmongNearMisses) {
  auto clearFrom = [](std::string ip, uint32_t len) {
    for (uint32_t bit = len; bit < ip.size() * 8; bit++) {
      ip[bit / 8] = char(ip[bit / 8] & ~(0x80 >> (bit % 8)));
    }
    return ip;
  };
  for (size_t bytes : {size_t{4}, size_t{16}}) {
    const std::string probe(bytes, '\xff');
    for (uint32_t len = 1; len <= bytes * 8; len++) {
      std::string near = probe;
      near[(len - 1) / 8] = char(near[(len - 1) / 8] ^ (0x80 >> ((len - 1) % 8)));
      const Net miss{clearFrom(near, len), len};
      std::vector<Net> nets(5, miss);
      nets.push_back({clearFrom(probe, len), len});
      nets.insert(nets.end(), 5, miss);
      checkEntry(nets,
                 "a /" + std::to_string(len) + " of " + std::to_string(bytes) +
                     "-byte addresses",
                 false, {{probe}});
    }
  }
}

// A network whose prefix field is replaced by a field of another number of
// the same size, among misses: its shape is a plain record's but for the
// tag, so a tight walk that tests the shape without that tag reads the
// other field's value as the prefix.
TEST(IPEntryProbeTest, OtherFieldWhereThePrefixStands) {
  std::vector<Net> nets;
  for (int i = 0; i < 5; i++) nets.push_back(miss4(i)), nets.push_back(miss6(i));
  nets.push_back({v4(11, 0, 0, 0), 0, false, varintField(3, 24)});
  nets.push_back({v6(0x2001, 0xdb9, 0, 0), 0, false, varintField(3, 48)});
  for (int i = 5; i < 10; i++) nets.push_back(miss4(i)), nets.push_back(miss6(i));
  checkEntryAndLog(nets, "another field where the prefix stands", 0);
}

}  // namespace
}  // namespace geodata
