#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/ip_matcher.h"
#include "common/geodata/site_fixture.h"
#include "common/log/capture.h"
#include "common/log/log.h"

namespace geodata {
namespace {

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
  return out;
}

std::string field(int num, int wt, const std::string& payload) {
  std::string out = varint(uint64_t(num) << 3 | wt);
  if (wt == 2) out += varint(payload.size());
  return out + payload;
}

std::string cidrBody(const std::string& ip, uint32_t prefix) {
  return field(1, 2, ip) + field(2, 0, varint(prefix));
}

const std::string kV4("\x0a\x01\x02\x03", 4);
const std::string kV6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);

// Every body begins with the code, as entries are found by it.
const std::string kCode = field(1, 2, "XX");

// The walk must hand on exactly the networks the runtime's parse lists, and
// refuse exactly what it refuses, for plain entries and for every shape it
// leaves to the runtime (after handing on the networks before it); and
// streamIPEntry must fail as loadIP does.
TEST(IPEntryTest, SameNetworksAndFailuresAsTheRuntime) {
  struct Case {
    std::string name;
    std::string body;  // after the code field
  } cases[] = {
      {"plain", field(2, 2, cidrBody(kV4, 8)) + field(2, 2, cidrBody(kV6, 64))},
      {"empty entry", ""},
      {"reverse flag", field(3, 0, varint(1)) + field(2, 2, cidrBody(kV4, 24))},
      {"reverse flag of two bytes",
       field(3, 0, varint(300)) + field(2, 2, cidrBody(kV4, 24))},
      // 0x80 0x12: taken as a one-byte flag, the second byte would be a
      // network's tag and the code that follows a network.
      {"reverse flag of two bytes, the second a tag",
       field(3, 0, varint(0x900)) +
           field(1, 2, std::string("\x04" "ABCD" "\x10\x18\x10\x08" "x")) +
           field(2, 2, cidrBody(kV4, 24))},
      {"last ip and prefix win",
       field(2, 2, cidrBody(kV4, 8) + cidrBody(kV6, 200))},
      {"missing ip", field(2, 2, field(2, 0, varint(8)))},
      {"empty network", field(2, 2, "")},
      {"odd ip length", field(2, 2, cidrBody("\x01\x02\x03\x04\x05", 8))},
      {"prefix of 32 bits", field(2, 2, cidrBody(kV4, 0xffffffffu))},
      {"prefix over 32 bits",
       field(2, 2, field(1, 2, kV4) + field(2, 0, varint(uint64_t(1) << 33)))},
      {"ten-byte varint prefix",
       field(2, 2, field(1, 2, kV4) + field(2, 0, varint(~uint64_t(0) - 5)))},
      {"longer prefix form than needed",
       field(2, 2, field(1, 2, kV4) + field(2, 0, "\x88\x00"))},
      {"longer tag form than needed",
       field(2, 2, cidrBody(kV4, 8)) + "\x92\x00" + varint(8) +
           cidrBody(kV6, 48)},
      {"unknown field between networks",
       field(2, 2, cidrBody(kV4, 8)) + field(9, 0, varint(3)) +
           field(2, 2, cidrBody(kV6, 48)) + field(2, 2, cidrBody(kV4, 16))},
      {"unknown field in network",
       field(2, 2, cidrBody(kV4, 8) + field(7, 5, "abcd"))},
      {"second code, not UTF-8", field(1, 2, "\xff") + field(2, 2, cidrBody(kV4, 8))},
      {"not UTF-8 after an unknown field",
       field(9, 0, varint(1)) + field(1, 2, "\xff")},
      {"wrong wire type", field(2, 0, varint(5))},
      {"network cut short", field(2, 2, cidrBody(kV4, 8)).substr(0, 5)},
      {"reverse flag cut short", field(2, 2, cidrBody(kV4, 8)) + varint(3 << 3 | 0)},
      {"code cut short", field(2, 2, cidrBody(kV4, 8)) + varint(1 << 3 | 2) + varint(5) + "ab"},
      {"length past the end", varint(2 << 3 | 2) + varint(100) + "ab"},
      {"group", varint(5 << 3 | 3) + varint(5 << 3 | 4) + field(2, 2, cidrBody(kV4, 8))},
      {"stray end of group", field(2, 2, cidrBody(kV4, 8)) + varint(5 << 3 | 4)},
  };
  testing::AssetDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = kCode + c.body;
    GeoIP parsed;
    const bool ok = parsed.ParseFromString(body);
    std::vector<std::pair<std::string, uint32_t>> got;
    const std::function<void(std::string_view, uint32_t)> keep =
        [&](std::string_view ip, uint32_t prefix) {
          got.emplace_back(std::string(ip), prefix);
        };
    everyNetwork every{keep};
    EXPECT_EQ(decodeIPEntry(body, every), ok);
    // The tools' entry point hands on the same networks.
    std::vector<std::pair<std::string, uint32_t>> handed;
    EXPECT_EQ(DecodeIPBody(body,
                           [&](std::string_view ip, uint32_t prefix) {
                             handed.emplace_back(std::string(ip), prefix);
                           }),
              ok);
    if (ok) {
      std::vector<std::pair<std::string, uint32_t>> want;
      for (const CIDR& r : parsed.cidr()) want.push_back({r.ip(), r.prefix()});
      EXPECT_EQ(got, want);
      EXPECT_EQ(handed, want);
    }

    dir.Write("t.dat", field(1, 2, body));
    auto loaded = loadIP("t.dat", "XX");
    EXPECT_EQ(loaded.has_value(), ok);
    ipSetBuilder b;
    common::Error err = streamIPEntry("t.dat", "XX", b);
    EXPECT_EQ(err.Text(), loaded ? "" : loaded.error().Text());
  }
  // A missing entry fails as loadIP does.
  auto want = loadIP("t.dat", "YY");
  ipSetBuilder b;
  common::Error err = streamIPEntry("t.dat", "YY", b);
  ASSERT_FALSE(want);
  EXPECT_EQ(err.Text(), want.error().Text());
}

// Entries longer than the read buffer are walked window by window: records
// cut by a window's end, a record longer than a window, and shapes left to
// the runtime or refused beyond the first window must give what the walk of
// the whole body gives.
TEST(IPEntryTest, LongEntriesWindowByWindow) {
  std::string plain;
  std::vector<std::string> probes;
  for (uint32_t i = 0; i < 12000; ++i) {
    // IPv4 and IPv6 records of 10 and 22 bytes, so that window ends fall
    // inside records.
    std::string v4("\x0a\0\0\0", 4);
    v4[1] = char(i >> 8), v4[2] = char(i);
    plain += field(2, 2, cidrBody(v4, 24));
    if (i % 3 == 0) {
      std::string v6 = kV6;
      v6[4] = char(i >> 8), v6[5] = char(i);
      plain += field(2, 2, cidrBody(v6, 48));
      probes.push_back(v6);
    }
    probes.push_back(v4);
  }
  // In no network, but each in the one a long network ends with in one case.
  probes.push_back(std::string("\x0b\0\0\1", 4));
  const std::string far6 = "\x0b" + std::string(15, '\0');
  probes.push_back(far6);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"plain", plain},
      {"left to the runtime late",
       plain + field(2, 2, field(1, 2, kV4) + field(2, 0, "\x88\x00")) + plain},
      {"refused late", plain + field(2, 0, varint(5))},
      {"record longer than a window",
       plain + field(1, 2, std::string(100000, 'x')) + plain},
      {"cut short", plain.substr(0, plain.size() - 3)},
      // Networks longer than a window: read field by field, a long address
      // skipped unread, the last address and prefix winning.
      {"long network of no family",
       plain + field(2, 2, cidrBody(std::string(100000, '\1'), 8)) + plain},
      {"long network, an IPv4 address last",
       plain + field(2, 2, field(1, 2, std::string(100000, '\1')) +
                               cidrBody(std::string("\x0b\0\0\1", 4), 32)) +
           plain},
      {"long network, an IPv6 address last",
       plain + field(2, 2, field(1, 2, std::string(100000, '\1')) + cidrBody(far6, 128)) +
           plain},
      {"long network with an unknown field",
       plain + field(2, 2, cidrBody(std::string(100000, '\1'), 8) +
                               field(7, 0, varint(1))) + plain},
      {"long network cut short",
       plain + field(2, 2, cidrBody(std::string(100000, '\1'), 8)).substr(0, 90000)},
      {"long network one byte short", [&] {
         const std::string net = field(2, 2, cidrBody(std::string(100000, '\1'), 8));
         return plain + net.substr(0, net.size() - 1);
       }()},
  };
  testing::AssetDir dir;
  // Under the default log and under one that keeps nothing, as the program
  // installs: a long address of neither family is then skipped unread.
  for (bool quiet : {false, true}) {
    common::log::SetHandler(
        quiet ? std::make_shared<common::log::Capture>(
                    common::log::Capture::Keep::kSilent)
              : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet log" : ""));
      const std::string body = kCode + c.body;
      ASSERT_GT(body.size(), size_t{3} * kReadBufferSize);
      ipSetBuilder whole;
      const bool ok = decodeIPEntry(body, whole);
      GeoIP parsed;
      EXPECT_EQ(parsed.ParseFromString(body), ok);
      // Another entry follows, so that a read past the body finds bytes.
      dir.Write("t.dat", field(1, 2, body) + field(1, 2, field(1, 2, "ZZ")));
      ipSetBuilder streamed;
      common::Error err = streamIPEntry("t.dat", "XX", streamed);
      EXPECT_EQ(err.ok(), ok) << err.Text();
      auto loaded = loadIP("t.dat", "XX");
      EXPECT_EQ(err.Text(), loaded ? "" : loaded.error().Text());
      if (!ok || !err.ok()) continue;
      auto a = whole.finish();
      auto b = streamed.finish();
      ASSERT_TRUE(a && b);
      HeuristicIPMatcher ma(*a, false), mb(*b, false);
      for (const std::string& ip : probes) {
        EXPECT_EQ(ma.Match(ip), mb.Match(ip));
        EXPECT_TRUE(mb.Match(ip) || ip[0] == 0x0b) << ip.size();
      }
    }
  }
  common::log::SetHandler(nullptr);
}

}  // namespace
}  // namespace geodata
