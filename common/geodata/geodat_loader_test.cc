#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/entry_scan_internal.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/rule_data_scope.h"
#include "common/geodata/rule_data_scope_internal.h"
#include "common/geodata/site_decoder_internal.h"
#include "common/geodata/site_fixture.h"
#include "common/geodata/wire_test_util.h"
#include "common/log/capture.h"
#include "common/log/log.h"

namespace geodata {
namespace {

namespace fs = std::filesystem;
using namespace wiretest;

using Calls = std::vector<std::pair<int32_t, std::string>>;

// A temporary asset directory selected through the environment.
class AssetDir : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& bytes) {
    assets_.Write(name, bytes);
  }

  Calls site(const std::string& file, const std::string& code,
             const std::string& attrs = "", common::Error* err = nullptr) {
    Calls calls;
    common::Error e = loadSite(file, code, attrs,
                               [&](int32_t t, std::string_view v) {
                                 calls.emplace_back(t, std::string(v));
                               });
    if (err) *err = e;
    return calls;
  }

  testing::AssetDir assets_;
  const fs::path dir_ = assets_.path();
};

std::string siteList(const std::vector<std::pair<std::string,
                                                 std::vector<std::string>>>&
                         entries) {
  GeoSiteList list;
  for (const auto& [code, values] : entries) {
    GeoSite* s = list.add_entry();
    s->set_code(code);
    for (const std::string& v : values) {
      Domain* d = s->add_domain();
      d->set_type(kDomain);
      d->set_value(v);
    }
  }
  return list.SerializeAsString();
}

std::string ipEntry(const std::string& code, bool reverse,
                    std::vector<std::pair<std::string, uint32_t>> cidrs) {
  GeoIPList list;
  GeoIP* g = list.add_entry();
  g->set_code(code);
  g->set_reverse_match(reverse);
  for (auto& [ip, prefix] : cidrs) {
    CIDR* c = g->add_cidr();
    c->set_ip(ip);
    c->set_prefix(prefix);
  }
  return list.SerializeAsString();
}

TEST_F(AssetDir, FindsEntriesByCodeInFileOrder) {
  put("geosite.dat", siteList({{"ADS", {"ads.example"}},
                               {"CN", {"cn", "example.cn"}},
                               {"CN", {"second.example"}},
                               {"cn", {"lower.example"}}}));
  EXPECT_TRUE(checkFile("geosite.dat", "CN").ok());
  EXPECT_EQ(site("geosite.dat", "CN"),
            (Calls{{kDomain, "cn"}, {kDomain, "example.cn"}}));
  EXPECT_EQ(site("geosite.dat", "cn"), (Calls{{kDomain, "lower.example"}}));
  EXPECT_EQ(checkFile("geosite.dat", "PRIVATE").Text(),
            "common/geodata: failed to check code PRIVATE from geosite.dat > "
            "EOF");
  EXPECT_TRUE(common::Is(checkFile("geosite.dat", "Cn"), common::ErrEOF()));
}

// The size hint comes once, before the first record, with the length of
// the entry's body, and not at all when the entry is not found.
TEST_F(AssetDir, SizeHintPrecedesTheRecords) {
  const std::string bytes = siteList({{"ADS", {"ads.example"}},
                                      {"CN", {"cn", "example.cn"}}});
  put("geosite.dat", bytes);
  GeoSiteList list;
  ASSERT_TRUE(list.ParseFromString(bytes));
  std::string body;
  list.entry(1).SerializeToString(&body);

  std::vector<std::string> events;
  auto load = [&](const std::string& code) {
    events.clear();
    return loadSite(
        "geosite.dat", code, "",
        [&](int32_t, std::string_view v) { events.push_back(std::string(v)); },
        [&](uint64_t n) { events.push_back("size " + std::to_string(n)); });
  };
  ASSERT_TRUE(load("CN").ok());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "size " + std::to_string(body.size()), "cn", "example.cn"}));
  EXPECT_FALSE(load("PRIVATE").ok());
  EXPECT_TRUE(events.empty());
}

TEST_F(AssetDir, LoadsIPEntries) {
  std::string v4 = std::string("\x0a\x00\x00\x00", 4);
  std::string v6(16, '\0');
  v6[0] = '\xfc';
  put("geoip.dat", ipEntry("OTHER", false, {{v4, 8}}) +
                       ipEntry("PRIVATE", true, {{v4, 8}, {v6, 7}}));
  common::Result<std::vector<CIDR>> got = loadIP("geoip.dat", "PRIVATE");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ip(), v4);
  EXPECT_EQ((*got)[0].prefix(), 8u);
  EXPECT_EQ((*got)[1].ip(), v6);
  EXPECT_EQ((*got)[1].prefix(), 7u);
}

TEST_F(AssetDir, CodeLengthLimit) {
  std::string c127(127, 'A'), c128(128, 'B');
  put("long.dat", siteList({{c128, {"b"}}, {c127, {"a"}}}));
  EXPECT_EQ(site("long.dat", c127), (Calls{{kDomain, "a"}}));
  EXPECT_TRUE(common::Is(checkFile("long.dat", c128), common::ErrEOF()));
}

TEST_F(AssetDir, CodeMustLeadTheBody) {
  // Code stored after the domain; and an entry under another top-level tag.
  std::string late = bytesField(1, bytesField(2, domain(2, "late")) +
                                       bytesField(1, "LATE"));
  std::string otherTag = bytesField(3, bytesField(1, "CN") +
                                           bytesField(2, domain(2, "hidden")));
  put("odd.dat", late + otherTag + entry("CN", bytesField(2, domain(2, "x"))));
  EXPECT_TRUE(common::Is(checkFile("odd.dat", "LATE"), common::ErrEOF()));
  EXPECT_EQ(site("odd.dat", "CN"), (Calls{{kDomain, "x"}}));
}

// Every way a lookup can fail, with the text each operation reports.
TEST_F(AssetDir, LookupFailures) {
  const std::string body = bytesField(1, "CN") + bytesField(2, domain(2, "x"));
  const std::string whole = entry("CN", bytesField(2, domain(2, "x")));
  struct Case {
    const char* what;
    std::string bytes;
    std::string code;
    const char* cause;       // for checkFile
    const char* loadCause;   // for loadIP and loadSite; nullptr: as cause
  };
  const Case cases[] = {
      {"empty file", "", "CN", "EOF", nullptr},
      {"empty code", whole, "", "common/geodata: empty code", nullptr},
      {"zero length", std::string("\x0a\x00", 2), "CN",
       "common/geodata: invalid body length: 0", nullptr},
      {"length one above the file", "\x0a\x06" "abc", "CN",
       "common/geodata: invalid body length: 6", nullptr},
      {"length equal to the file, cut in the look-ahead", "\x0a\x05" "abc",
       "CN", "unexpected EOF", nullptr},
      {"ten-byte length ending in 0", "\x0a\x81\x80\x80\x80\x80\x80\x80\x80\x80"
                                      "\x00" "z", "CN", "EOF", nullptr},
      {"ten-byte length ending in 1",
       "\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", "CN",
       "common/geodata: invalid body length: 9223372036854775808", nullptr},
      {"ten-byte length ending in 2",
       "\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", "CN",
       "common/geodata: varint overflow", nullptr},
      {"truncated length", "\x0a\x80", "CN", "EOF", nullptr},
      {"header is the last thing", std::string("\x0a\x02", 2), "CN", "EOF",
       nullptr},
      {"cut inside a skipped body",
       entry("XX", "") + "\x0a\x0a" + bytesField(1, "OT"), "CN", "EOF",
       nullptr},
      {"found entry cut short",
       bytesField(1, body).substr(0, 2 + body.size() - 1), "CN", nullptr,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("bad.dat", c.bytes);
    const std::string check = "common/geodata: failed to check code " +
                              c.code + " from bad.dat";
    const std::string load = "common/geodata: failed to load code " + c.code +
                             " from bad.dat > ";
    common::Error e = checkFile("bad.dat", c.code);
    if (c.cause) {
      EXPECT_EQ(e.Text(), check + " > " + c.cause);
    } else {
      EXPECT_TRUE(e.ok()) << e.Text();
    }
    const char* loadCause = c.loadCause ? c.loadCause : c.cause;
    common::Result<std::vector<CIDR>> ip = loadIP("bad.dat", c.code);
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error().Text(), load + loadCause);
    common::Error se;
    site("bad.dat", c.code, "", &se);
    EXPECT_EQ(se.Text(), load + loadCause);
  }
  EXPECT_TRUE(common::Is(loadIP("bad.dat", "CN").error(),
                         common::ErrUnexpectedEOF()));
}

TEST_F(AssetDir, OpenAndDecodeFailures) {
  EXPECT_EQ(checkFile("none.dat", "CN").Text(),
            "common/geodata: failed to open none.dat > stat " +
                dir_.string() + "/none.dat: No such file or directory");
  EXPECT_EQ(checkFile("../geoip.dat", "CN").Text(),
            "common/geodata: failed to open ../geoip.dat > asset path must "
            "stay in asset directory");
  common::Error se;
  site("/etc/passwd", "CN", "", &se);
  EXPECT_EQ(se.Text(),
            "common/geodata: failed to open /etc/passwd > asset path must "
            "stay in asset directory");

  put("utf8.dat", entry("CN", bytesField(2, domain(2, "bad\xff"))));
  site("utf8.dat", "CN", "", &se);
  EXPECT_EQ(se.Text(),
            "common/geodata: error unmarshal Site in utf8.dat:CN > "
            "common/geodata: string field contains invalid UTF-8");
  // A later code field replaces the first for the runtime, which checks it.
  put("utf8ip.dat", entry("CN", bytesField(1, "C\xff")));
  common::Result<std::vector<CIDR>> ip = loadIP("utf8ip.dat", "CN");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Text(),
            "common/geodata: error unmarshal IP in utf8ip.dat:CN > cannot parse "
            "invalid wire-format data");

  put("field.dat", entry("CN", bytesField(536870912, "x")));
  site("field.dat", "CN", "", &se);
  EXPECT_EQ(se.Text(),
            "common/geodata: error unmarshal Site in field.dat:CN > "
            "common/geodata: invalid field number 536870912");
}

TEST_F(AssetDir, ReverseMatchInFileIsIgnoredAndEmptyEntriesSucceed) {
  put("r.dat", ipEntry("R", true, {}) + siteList({{"E", {}}}));
  common::Result<std::vector<CIDR>> ip = loadIP("r.dat", "R");
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_TRUE(ip->empty());
  common::Error se;
  EXPECT_TRUE(site("r.dat", "E", "", &se).empty());
  EXPECT_TRUE(se.ok()) << se.Text();
}

// Within a scope each file stays open while it is the same file: the name
// is located and the file's status taken anew for every reference, and the
// heads the scan passed are read once for all codes. A file that is gone,
// grows, shrinks or is replaced is opened anew, as outside a scope.
TEST_F(AssetDir, ScopeReadsEachHeadOnceWhileTheFileIsTheSame) {
  put("geosite.dat", siteList({{"ADS", {"ads.example"}},
                               {"CN", {"cn"}},
                               {"GOOGLE", {"google.com"}},
                               {"CN", {"second"}}}));
  put("geoip.dat", ipEntry("CN", false, {{std::string("\x0a\0\0\0", 4), 8}}));
  {
    RuleDataScope scope;
    auto headsRead = [](std::string_view name) {
      std::unique_ptr<ruleDataFile> own;
      return ruleDataFor(name, own).headsRead();
    };
    ASSERT_TRUE(checkFile("geosite.dat", "CN").ok());
    EXPECT_EQ(headsRead("geosite.dat"), 2u);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(checkFile("geosite.dat", "CN").ok());
      ASSERT_TRUE(checkFile("geosite.dat", "ADS").ok());
    }
    EXPECT_EQ(site("geosite.dat", "CN"), (Calls{{kDomain, "cn"}}));
    EXPECT_EQ(site("geosite.dat", "GOOGLE"), (Calls{{kDomain, "google.com"}}));
    EXPECT_EQ(checkFile("geosite.dat", "XX").Text(),
              "common/geodata: failed to check code XX from geosite.dat > EOF");
    EXPECT_EQ(checkFile("geosite.dat", "YY").Text(),
              "common/geodata: failed to check code YY from geosite.dat > EOF");
    EXPECT_EQ(headsRead("geosite.dat"), 4u);
    common::Result<std::vector<CIDR>> ip = loadIP("geoip.dat", "CN");
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(ip->size(), 1u);

    fs::remove(dir_ / "geosite.dat");
    EXPECT_TRUE(checkFile("geosite.dat", "CN").Text().starts_with(
        "common/geodata: failed to open geosite.dat > stat "));
    put("geosite.dat", siteList({{"CN", {"new.cn"}}}));
    EXPECT_EQ(site("geosite.dat", "CN"), (Calls{{kDomain, "new.cn"}}));
    EXPECT_TRUE(common::Is(checkFile("geosite.dat", "ADS"), common::ErrEOF()));
  }

  // A file that grows is seen with its new entries at the next reference.
  put("grow.dat", siteList({{"A", {"a"}}}));
  RuleDataScope scope;
  ASSERT_TRUE(checkFile("grow.dat", "A").ok());
  EXPECT_TRUE(common::Is(checkFile("grow.dat", "B"), common::ErrEOF()));
  std::ofstream(dir_ / "grow.dat", std::ios::binary | std::ios::app)
      << siteList({{"B", {"b"}}});
  EXPECT_TRUE(checkFile("grow.dat", "B").ok());
  EXPECT_EQ(site("grow.dat", "B"), (Calls{{kDomain, "b"}}));
}

// A file cut short and restored between the references of one query: each
// reference to the cut file fails as a call outside any scope fails on it
// (nothing is answered from what was remembered of the whole file), and
// after the restore every one succeeds again.
TEST_F(AssetDir, FileCutAndRestoredWithinAScope) {
  std::vector<std::string> values;
  for (int i = 0; i < 20000; ++i) values.push_back("d" + std::to_string(i) + ".example");
  std::vector<std::pair<std::string, uint32_t>> nets;
  for (uint32_t i = 0; i < 20000; ++i) {
    nets.push_back({std::string("\x0a\0\0\0", 4), 8 + i % 24});
  }
  const std::string site1 = siteList({{"A", {"a"}}});
  const std::string big = siteList({{"BIG", values}});
  const std::string whole = site1 + big + ipEntry("IP", false, nets);
  put("cut.dat", whole);
  auto references = [&] {
    std::vector<std::string> out;
    ipSetBuilder b;
    out.push_back(streamIPEntry("cut.dat", "IP", b).Text());
    out.push_back(checkFile("cut.dat", "IP").Text());
    common::Error se;
    out.push_back(std::to_string(site("cut.dat", "BIG", "", &se).size()));
    out.push_back(se.Text());
    common::Result<std::vector<CIDR>> ip = loadIP("cut.dat", "IP");
    out.push_back(ip ? std::to_string(ip->size()) : ip.error().Text());
    out.push_back(std::to_string(site("cut.dat", "A").size()));
    return out;
  };
  auto outsideAnyScope = [&] {
    std::vector<std::string> out;
    std::thread([&] { out = references(); }).join();
    return out;
  };
  RuleDataScope scope;
  ASSERT_TRUE(checkFile("cut.dat", "BIG").ok());
  ASSERT_TRUE(checkFile("cut.dat", "IP").ok());
  const std::vector<std::string> good = references();
  EXPECT_EQ(good, outsideAnyScope());
  EXPECT_EQ(good[0], "");
  for (uint64_t cut : {uint64_t{site1.size() + 100},
                       uint64_t{site1.size() + big.size() + 7},
                       uint64_t{0}}) {
    SCOPED_TRACE(cut);
    fs::resize_file(dir_ / "cut.dat", cut);
    const std::vector<std::string> broken = references();
    EXPECT_EQ(broken, outsideAnyScope());
    EXPECT_NE(broken[0], "");
    put("cut.dat", whole);
    EXPECT_EQ(references(), good);
  }
}

// The scan that remembers the heads it passed, and the one that remembers
// only what it found, against seek from the first byte, code by code in one
// order, over files with repeated codes, records
// that can never be found, and damage at the end (a cut body, a cut head,
// a bad length, a varint overflow).
TEST(EntryScanTest, AgreesWithSeekFromTheStart) {
  class memorySeekable : public seekableSource {
   public:
    explicit memorySeekable(std::string_view data) : data_(data) {}
    common::Result<size_t> read(char* p, size_t n) override {
      if (pos_ >= data_.size()) return size_t{0};
      n = std::min<size_t>(n, data_.size() - pos_);
      std::memcpy(p, data_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    uint64_t position() const override { return pos_; }
    void moveTo(uint64_t offset) override { pos_ = offset; }

   private:
    std::string_view data_;
    uint64_t pos_ = 0;
  };
  const std::vector<std::string> codes = {"A", "BB", "CCCCCCCCCCCC", "D",
                                          std::string(127, 'L'), "E"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string file;
    const int records = static_cast<int>(rng() % 12);
    for (int i = 0; i < records; ++i) {
      const std::string& code = codes[rng() % codes.size()];
      std::string body;
      switch (rng() % 5) {
        case 0: body = bytesField(3, "no code first") + bytesField(1, code); break;
        case 1: body = bytesField(1, code) + std::string(rng() % 70000, 'x'); break;
        default: body = bytesField(1, code) + bytesField(2, "v"); break;
      }
      file += (rng() % 8 == 0 ? "\x12" : "\x0a") + varint(body.size()) + body;
    }
    switch (rng() % 6) {
      case 0: file.resize(file.size() - std::min<size_t>(file.size(), rng() % 40)); break;
      case 1: file += "\x0a" + varint(1000000) + bytesField(1, "D"); break;
      case 2: file += "\x0a\x00"; break;
      case 3: file += "\x0a" + std::string(9, '\xff') + "\x02"; break;
      case 4: file += "\x0a" + varint(5); break;
      default: break;
    }
    memorySeekable src(file), leanSrc(file);
    entryScan scan(src, file.size());
    entryScan lean(leanSrc, file.size(), false);
    std::vector<std::string> asked = codes;
    asked.push_back("ABSENT");
    asked.push_back("");
    for (int q = 0; q < 12; ++q) {
      const std::string& code = asked[rng() % asked.size()];
      SCOPED_TRACE("round " + std::to_string(round) + ", code " + code);
      memorySource plain(file);
      bufReader r(plain);
      common::Result<uint64_t> want = seek(r, code, file.size());
      common::Result<entrySpan> got = scan.find(code);
      common::Result<entrySpan> leanGot = lean.find(code);
      ASSERT_EQ(got.has_value(), want.has_value());
      ASSERT_EQ(leanGot.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().Text(), want.error().Text());
        EXPECT_EQ(leanGot.error().Text(), want.error().Text());
        continue;
      }
      EXPECT_EQ(leanGot->offset, got->offset);
      EXPECT_EQ(leanGot->length, got->length);
      EXPECT_EQ(got->length, *want);
      // memorySource consumed what the reader took in; the body starts the
      // buffered bytes.
      std::string_view rest = r.buffered().substr(0, 16);
      EXPECT_EQ(std::string_view(file).substr(got->offset, rest.size()), rest);
    }
  }
}

// Lengths that only sparse files make cheap. An entry too long to hold
// fails every load before anything of its size is allocated; checkFile,
// which reads none of it, passes. A network whose address is 64 MiB long is
// skipped without its bytes being read or spelled out, and the networks
// after it count.
TEST_F(AssetDir, HugeLengthsInSparseFiles) {
  common::log::Capture::Install(common::log::Capture::Keep::kSilent);

  const uint64_t huge = uint64_t{100} << 30;
  const std::string head = "\x0a" + varint(huge) + bytesField(1, "CN");
  put("huge.dat", head);
  fs::resize_file(dir_ / "huge.dat", 1 + varint(huge).size() + huge);
  const std::string tooLarge =
      " > common/geodata: entry too large: " + std::to_string(huge);
  EXPECT_TRUE(checkFile("huge.dat", "CN").ok());
  common::Result<std::vector<CIDR>> ip = loadIP("huge.dat", "CN");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Text(),
            "common/geodata: failed to load code CN from huge.dat" + tooLarge);
  common::Error se;
  site("huge.dat", "CN", "", &se);
  EXPECT_EQ(se.Text(),
            "common/geodata: failed to load code CN from huge.dat" + tooLarge);
  const std::string path = (dir_ / "huge.dat").string();
  common::Result<std::string> raw = ReadEntry(path, "CN");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(),
            "common/geodata: failed to load code CN from " + path + tooLarge);
  EXPECT_EQ(ReadSiteEntry(path, "CN", "", [](int32_t, std::string_view) {}).Text(),
            "common/geodata: failed to load code CN from " + path + tooLarge);
  // The tools' entry reader lists it and refuses its body unread.
  common::Result<EntryReader> reader = EntryReader::Open(path);
  ASSERT_TRUE(reader);
  common::Result<EntryInfo> info = reader->Next();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, "CN");
  EXPECT_EQ(info->size, huge);
  common::Result<std::string> hugeBody = reader->Body();
  ASSERT_FALSE(hugeBody);
  EXPECT_EQ(hugeBody.error().Text(),
            "common/geodata: failed to list " + path + tooLarge);
  EXPECT_EQ(reader->Next().error(), common::ErrEOF());

  // code, then a network with a 64 MiB address of zeros left unwritten,
  // then 10.0.0.0/8.
  const uint64_t ipLength = uint64_t{64} << 20;
  const std::string codeField = bytesField(1, "CN");
  const std::string last = bytesField(2, bytesField(1, std::string("\x0a\0\0\0", 4)) +
                                             varintField(2, 8));
  const std::string ipHead = tag(1, 2) + varint(ipLength);
  const uint64_t network = ipHead.size() + ipLength + varintField(2, 8).size();
  const std::string netHead = tag(2, 2) + varint(network);
  const uint64_t body = codeField.size() + netHead.size() + network + last.size();
  const std::string before = tag(1, 2) + varint(body) + codeField + netHead + ipHead;
  {
    std::ofstream out(dir_ / "sparse.dat", std::ios::binary);
    out << before;
    out.seekp(static_cast<std::streamoff>(before.size() + ipLength));
    out << varintField(2, 8) << last;
  }
  ipSetBuilder b;
  ASSERT_TRUE(streamIPEntry("sparse.dat", "CN", b).ok());
  common::Result<std::shared_ptr<const IPSet>> set = b.finish();
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)->max4, 8);
  EXPECT_TRUE((*set)->ipv4->Contains(0x0a010203));
  common::log::SetHandler(nullptr);
}

// Entries one after another: a body is read only when asked for, and the
// same file read from memory reads the same.
TEST_F(AssetDir, EntryReaderReadsBodiesWhenAsked) {
  const std::string bytes = siteList({{"A", {"a.example"}},
                                      {"B", {"b.example", "c.example"}},
                                      {"C", {}}});
  put("three.dat", bytes);
  const std::string path = (dir_ / "three.dat").string();
  common::Result<EntryReader> file = EntryReader::Open(path);
  ASSERT_TRUE(file);
  EntryReader memory = EntryReader::FromBytes(bytes, "memory");
  for (EntryReader* r : {&*file, &memory}) {
    std::vector<std::string> codes;
    std::string bodyOfB;
    while (true) {
      common::Result<EntryInfo> info = r->Next();
      if (!info) {
        EXPECT_EQ(info.error(), common::ErrEOF());
        break;
      }
      codes.push_back(info->code);
      if (info->code != "B") continue;
      common::Result<std::string> body = r->Body();
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), info->size);
      bodyOfB = *body;
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"A", "B", "C"}));
    GeoSite b;
    ASSERT_TRUE(b.ParseFromString(bodyOfB));
    EXPECT_EQ(b.domain_size(), 2);
  }
  // Cut inside its last entry, the file fails where the listing fails.
  EntryReader cut =
      EntryReader::FromBytes(std::string_view(bytes).substr(0, bytes.size() - 1),
                             "cut");
  ASSERT_TRUE(cut.Next() && cut.Next());
  EXPECT_EQ(cut.Next().error().Text(),
            "common/geodata: failed to list cut > unexpected EOF");
  EXPECT_EQ(EntryReader::Open((dir_ / "none.dat").string()).error().Text(),
            ListEntries((dir_ / "none.dat").string()).error().Text());
}

// What the listing calls findable is what the scan for a code can find: a
// code of 1 to 127 bytes at the very start of an entry's body.
TEST_F(AssetDir, EntryReaderFindableCodesAndBadLengths) {
  const std::string code127(127, 'c');
  const struct {
    std::string entry;
    std::string code;
    bool findable;
  } rows[] = {
      {bytesField(1, bytesField(1, "A")), "A", true},
      {bytesField(1, bytesField(1, code127) + bytesField(2, "x")), code127, true},
      {bytesField(1, bytesField(1, "")), "", false},
      {bytesField(1, bytesField(1, "") + bytesField(2, "x")), "", false},
      {bytesField(1, bytesField(1, std::string(128, 'c'))), "", false},
      {bytesField(1, bytesField(2, "x") + bytesField(1, "A")), "", false},
      {bytesField(2, bytesField(1, "A")), "", false},
  };
  for (const auto& row : rows) {
    EntryReader r = EntryReader::FromBytes(row.entry, "one");
    common::Result<EntryInfo> info = r.Next();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->findable, row.findable) << row.entry.substr(0, 8);
    EXPECT_EQ(info->code, row.code) << row.entry.substr(0, 8);
  }
  // A length the file cannot hold is refused as the scan refuses it.
  const struct {
    std::string bytes;
    const char* cause;
  } bad[] = {
      {std::string("\x0a\x00", 2), "common/geodata: invalid body length: 0"},
      {"\x0a\x06" "abc", "common/geodata: invalid body length: 6"},
      {"\x0a\x05" "abc", "unexpected EOF"},
  };
  for (const auto& row : bad) {
    EntryReader r = EntryReader::FromBytes(row.bytes, "one");
    EXPECT_EQ(r.Next().error().Text(),
              std::string("common/geodata: failed to list one > ") + row.cause);
  }
}

// A random GeoSite body of about `size` bytes, mixing small records, other
// fields, attributes and the occasional oversized record, and what the
// protobuf runtime makes of it for the filter "ads".
struct bigEntry {
  std::string body;
  Calls all, ads;
};

bigEntry makeBigEntry(uint32_t seed, size_t size, bool huge) {
  std::mt19937 rng(seed);
  GeoSite s;
  s.set_code("BIG");
  bigEntry out;
  size_t total = 0;
  int i = 0;
  while (total < size) {
    Domain* d = s.add_domain();
    d->set_type(static_cast<Domain_Type>(rng() % 4));
    size_t len = 1 + rng() % 40;
    if (huge && i == 300) len = 100000;  // one record larger than a window
    std::string v;
    for (size_t j = 0; j < len; ++j) v.push_back(static_cast<char>('a' + rng() % 26));
    d->set_value(v);
    bool ads = rng() % 3 == 0;
    if (ads) d->add_attribute()->set_key("ads");
    if (rng() % 5 == 0) d->add_attribute()->set_key("cn");
    out.all.emplace_back(d->type(), v);
    if (ads) out.ads.emplace_back(d->type(), v);
    total += len + 6;
    ++i;
  }
  out.body = s.SerializeAsString();
  // Fields the decoder skips: unknown numbers and a group between records.
  out.body += tag(9, 3) + varintField(1, 5) + tag(9, 4) + varintField(7, 3);
  return out;
}

TEST_F(AssetDir, LargeEntriesStreamLikeOnePiece) {
  for (bool huge : {false, true}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " huge " << huge);
      bigEntry e = makeBigEntry(seed, 300000, huge);
      ASSERT_GT(e.body.size(), 3 * kReadBufferSize);
      put("big.dat", siteList({{"SMALL", {"s"}}}) + bytesField(1, e.body) +
                         siteList({{"AFTER", {"t"}}}));
      common::Error err;
      EXPECT_EQ(site("big.dat", "BIG", "", &err), e.all);
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(site("big.dat", "BIG", "ads", &err), e.ads);
      EXPECT_EQ(site("big.dat", "AFTER", "", &err), (Calls{{kDomain, "t"}}));

      // One piece, straight through the decoder.
      Calls one;
      SiteCallback cb = [&](int32_t t, std::string_view v) {
        one.emplace_back(t, std::string(v));
      };
      siteDecoder d = newSiteDecoder("", cb);
      common::Result<size_t> n = d.decode(e.body, false);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, e.body.size());
      EXPECT_EQ(one, e.all);
    }
  }
}

// A source that cannot skip, so that long discards read through.
struct readOnlySource : memorySource {
  using memorySource::memorySource;
  bool skip(uint64_t) override { return false; }
};

// After any look-ahead, discarding n bytes leaves byte n next: within the
// buffer, by reads past it and by the source's skip.
TEST(BufReaderTest, DiscardLandsOnTheNextByte) {
  std::string data(700, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  for (bool skips : {true, false}) {
    for (size_t cap : {16, 100, 256}) {
      for (size_t firstRead : {size_t{3}, SIZE_MAX}) {
        for (size_t ahead : {0, 1, 5, 16}) {
          for (size_t n = 0; n < data.size(); ++n) {
            memorySource skipping(data);
            readOnlySource reading(data);
            bufReader r(skips ? static_cast<byteSource&>(skipping) : reading, cap,
                        firstRead);
            if (ahead > 0) ASSERT_TRUE(r.fill(ahead).ok());
            ASSERT_TRUE(r.discard(n).ok());
            common::Result<uint8_t> b = r.readByte();
            ASSERT_TRUE(b) << n;
            ASSERT_EQ(*b, static_cast<uint8_t>(data[n]))
                << "capacity " << cap << ", first read " << firstRead
                << ", ahead " << ahead << ", discard " << n
                << (skips ? "" : ", no skip");
          }
        }
      }
    }
  }
}

// Small buffers move the window boundaries across every kind of field.
TEST(LoadSiteFromTest, SmallWindows) {
  bigEntry e = makeBigEntry(7, 20000, false);
  std::string file = entry("A", "") + bytesField(1, e.body);
  for (size_t cap : {131, 200, 257, 1000, 4096}) {
    SCOPED_TRACE(cap);
    memorySource src(file);
    bufReader r(src, cap);
    Calls calls;
    common::Error err = loadSiteFrom(
        r, file.size(), "mem", "BIG", "ads",
        [&](int32_t t, std::string_view v) { calls.emplace_back(t, std::string(v)); });
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(calls, e.ads);
  }
  // A field longer than the window, then one cut by the body's end: the rest
  // is decoded whole, and fails as one piece does.
  const std::string cut = bytesField(1, "BIG") +
                          bytesField(2, domain(2, std::string(5000, 'v'))) +
                          "\x12\x05" "ab";
  SiteCallback none = [](int32_t, std::string_view) {};
  siteDecoder whole = newSiteDecoder("", none);
  common::Result<size_t> want = whole.decode(cut, false);
  ASSERT_FALSE(want);
  const std::string cutFile = entry("A", "") + bytesField(1, cut);
  for (size_t cap : {131, 1000, 4096}) {
    memorySource src(cutFile);
    bufReader r(src, cap);
    common::Error err = loadSiteFrom(r, cutFile.size(), "mem", "BIG", "", none);
    EXPECT_EQ(err.Text(), "common/geodata: error unmarshal Site in mem:BIG > " +
                              want.error().Text())
        << cap;
  }
}

}  // namespace
}  // namespace geodata

namespace geodata {
namespace {

// Bytes in memory whose Nth read (from 1; 0 for none) fails, counting every
// read; offsets past the end read as the end.
class failingBytes : public rangeSource {
 public:
  failingBytes(std::string_view data, uint64_t failAt)
      : data_(data), failAt_(failAt) {}
  common::Result<size_t> readAt(char* p, size_t n, uint64_t offset) override {
    if (++reads_ == failAt_) return common::Fail(failure());
    if (offset >= data_.size()) return size_t{0};
    n = std::min<size_t>(n, data_.size() - offset);
    std::memcpy(p, data_.data() + offset, n);
    return n;
  }
  uint64_t reads() const { return reads_; }
  static const common::Error& failure() {
    static const common::Error e = common::Error::Plain("read failure");
    return e;
  }

 private:
  std::string_view data_;
  uint64_t failAt_;
  uint64_t reads_ = 0;
};

// The same, read in order, for the tools' entry reader.
class failingSource : public byteSource {
 public:
  failingSource(std::string_view data, uint64_t failAt)
      : bytes_(data, failAt) {}
  common::Result<size_t> read(char* p, size_t n) override {
    common::Result<size_t> got = bytes_.readAt(p, n, pos_);
    if (got) pos_ += *got;
    return got;
  }
  bool skip(uint64_t n) override {
    pos_ += n;
    return (pos_ & 1) == 0;  // reads through every other skip
  }

 private:
  failingBytes bytes_;
  uint64_t pos_ = 0;
};

struct failureFiles {
  std::string sites, ips;
  failureFiles() {
    std::vector<std::string> values;
    for (int i = 0; i < 6000; ++i) values.push_back("n" + std::to_string(i) + ".example");
    values.push_back(std::string(70000, 'w'));  // a record longer than a window
    values.push_back("after.example");
    sites = siteList({{"A", {"a"}}, {"BIG", values}, {"C", {"c"}}});
    std::vector<std::pair<std::string, uint32_t>> nets;
    for (uint32_t i = 0; i < 12000; ++i) {
      nets.push_back({std::string("\x0a\0\0", 3) + char(i), 32});
    }
    nets.push_back({std::string(70000, '\1'), 8});  // a record longer than a window
    nets.push_back({std::string("\x0b\0\0\0", 4), 8});
    // An entry with a field the walk leaves to the runtime after its first
    // networks, so that the body is read again whole.
    std::string odd = bytesField(1, "ODD");
    for (uint32_t i = 0; i < 12000; ++i) {
      if (i == 100) odd += bytesField(9, "unknown");
      odd += bytesField(2, bytesField(1, std::string("\x0c\0\0", 3) + char(i)) +
                               varintField(2, 32));
    }
    ips = ipEntry("A", false, {{std::string("\x01\0\0\0", 4), 8}}) +
          ipEntry("BIG", false, nets) + bytesField(1, odd);
  }
};

// Every read of a load fails in turn: each failure comes back as the load's
// read error naming the file and the code, never as success with what was
// read before it, and never as another failure.
TEST(ReadFailureTest, EveryReadOfALoadFailsAsTheLoad) {
  common::log::Capture::Install(common::log::Capture::Keep::kSilent);
  const failureFiles files;
  using op = std::function<std::string(ruleDataFile&)>;
  auto sites = [](const std::string& code) -> op {
    return [code](ruleDataFile& a) {
      common::Error e = checkFileIn(a, "f.dat", code);
      if (!e.ok()) return e.Text();
      size_t calls = 0;
      e = loadSiteIn(a, "f.dat", code, "",
                     [&](int32_t, std::string_view) { ++calls; });
      return e.ok() ? "ok " + std::to_string(calls) : e.Text();
    };
  };
  auto stream = [](const std::string& code) -> op {
    return [code](ruleDataFile& a) {
      ipSetBuilder b;
      common::Error e = streamIPEntryIn(a, "f.dat", code, b);
      return e.ok() ? std::string("ok") : e.Text();
    };
  };
  auto load = [](const std::string& code) -> op {
    return [code](ruleDataFile& a) {
      common::Result<std::vector<CIDR>> got = loadIPIn(a, "f.dat", code);
      return got ? "ok " + std::to_string(got->size()) : got.error().Text();
    };
  };
  struct Case {
    const char* name;
    const std::string& bytes;
    std::string code;
    op run;
  } cases[] = {
      {"site entry in windows and a long record", files.sites, "BIG", sites("BIG")},
      {"site entry after a long one", files.sites, "C", sites("C")},
      {"IP entry walked, with a long record", files.ips, "BIG", stream("BIG")},
      {"IP entry left to the runtime", files.ips, "ODD", stream("ODD")},
      {"IP entry read whole", files.ips, "BIG", load("BIG")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failingBytes clean(c.bytes, 0);
    ruleDataFile whole(clean, c.bytes.size());
    const std::string good = c.run(whole);
    ASSERT_TRUE(good.starts_with("ok")) << good;
    ASSERT_GE(clean.reads(), 2u);
    for (uint64_t n = 1; n <= clean.reads(); ++n) {
      SCOPED_TRACE("read " + std::to_string(n));
      failingBytes bytes(c.bytes, n);
      ruleDataFile file(bytes, c.bytes.size());
      const std::string got = c.run(file);
      const std::string cause = " " + c.code + " from f.dat > read failure";
      EXPECT_TRUE(got == "common/geodata: failed to load code" + cause ||
                  got == "common/geodata: failed to check code" + cause)
          << got;
      // The file stays usable: what failed is read again.
      EXPECT_EQ(c.run(file), good);
    }
  }
  common::log::SetHandler(nullptr);
}

// Every read of a listing fails in turn: the listing ends in the failure
// naming the file, never in the end of the list.
TEST(ReadFailureTest, EveryReadOfAListingFailsAsTheListing) {
  const failureFiles files;
  for (const std::string* bytes : {&files.sites, &files.ips}) {
    auto list = [&](uint64_t failAt) {
      EntryReader r = EntryReader::FromSource(
          std::make_unique<failingSource>(*bytes, failAt), bytes->size(), "f");
      std::string out;
      while (true) {
        common::Result<EntryInfo> info = r.Next();
        if (!info) {
          return out + (info.error() == common::ErrEOF() ? "end"
                                                         : info.error().Text());
        }
        common::Result<std::string> body = r.Body();
        if (!body) return out + body.error().Text();
        out += info->code + " ";
      }
    };
    const std::string good = list(0);
    ASSERT_EQ(good.substr(good.size() - 3), "end");
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("read " + std::to_string(n));
      const std::string got = list(n);
      if (got == good) break;  // past the last read
      EXPECT_TRUE(got.ends_with("common/geodata: failed to list f > read failure"))
          << got;
      ASSERT_LT(n, 1000u);
    }
  }
}

}  // namespace
}  // namespace geodata
