// The JSON reader over friendly and hostile documents of 1 MiB and 8 MiB
// (the size of the largest query wayvane takes): read value by value, as the
// programs read (strings unescaped into a std::string), and skipped whole.
// The baseline is the least any reader does: one UTF-8 validation pass over
// the same bytes. The ratios after the table give each shape's cost against
// that pass, and the 8 MiB time against the 1 MiB time, which is 8 for a
// linear reader.
//
// bench-libs: common_json common_utf8
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/json/json_reader.h"
#include "common/utf8/utf8.h"

#include "recorder.h"

namespace {

using common::json::Kind;
using common::json::Reader;

// A query of the usual shape: rules with lists of domain and IP entries of
// every prefix kind, some keys in other cases, nulls.
std::string queryShape(size_t n) {
  const char* entries[] = {"\"geosite:cn\"",
                           "\"domain:example.com\"",
                           "\"full:www.example.net\"",
                           "\"keyword:ads\"",
                           "\"regexp:^shop[0-9]*\\\\.example$\"",
                           "\"geosite:mixed@ads\"",
                           "\"caf\\u00e9.example\""};
  std::string s = R"({"Address":"shop.example.cn","network":"tcp","Port":443,)"
                  R"("Inbound":"socks-in","Default":"vpn","Rules":[)";
  for (int r = 0; s.size() < n - 200; ++r) {
    if (r) s += ',';
    s +=
        R"({"Type":"field","outboundTag":"direct","InboundTag":null,"Domain":[)";
    for (int i = 0; i < 200 && s.size() < n - 200; ++i) {
      if (i) s += ',';
      s += entries[(r + i) % 7];
    }
    s += R"(],"IP":["geoip:us","10.0.0.0/8","::/1"]})";
  }
  return s + "]}";
}

// "[" as often as fits: refused at the nesting limit.
std::string openBrackets(size_t n) { return std::string(n, '['); }

// Arrays nested as deep as allowed, again and again.
std::string deepBlocks(size_t n) {
  const int d = Reader::kMaxDepth - 1;
  std::string block = std::string(d, '[') + std::string(d, ']');
  std::string s = "[";
  while (s.size() + block.size() + 2 < n) s += block + ",";
  return s + "0]";
}

std::string tinyStrings(size_t n) {
  std::string s = "[\"\"";
  while (s.size() + 4 < n) s += ",\"\"";
  return s + "]";
}

std::string escapedString(size_t n) {
  std::string s = "\"";
  while (s.size() + 20 < n) s += "\\u00e9\\ud83d\\ude00";
  return s + "\"";
}

// A string that never ends: the whole text is scanned before the refusal.
std::string unterminated(size_t n) { return "[\"" + std::string(n - 2, 'a'); }

std::string numbers(size_t n) {
  std::string s = "[0";
  const char* edges[] = {",-9223372036854775808", ",1.7976931348623157e308",
                         ",123456789012345678901234567890", ",-0.0e-0"};
  for (int i = 0; s.size() + 40 < n; ++i) s += edges[i % 4];
  return s + "]";
}

struct shape {
  const char* name;
  std::string (*make)(size_t);
};
const shape kShapes[] = {
    {"query", queryShape},       {"open-brackets", openBrackets},
    {"deep-blocks", deepBlocks}, {"tiny-strings", tinyStrings},
    {"escapes", escapedString},  {"unterminated", unterminated},
    {"numbers", numbers},
};
constexpr int kShapeCount = sizeof kShapes / sizeof kShapes[0];

const std::string& document(int shape, size_t size) {
  static std::map<std::pair<int, size_t>, std::string> made;
  auto [it, fresh] = made.try_emplace({shape, size});
  if (fresh) it->second = kShapes[shape].make(size);
  return it->second;
}

// Reads every value as the programs do; false when the text is refused.
bool readAll(std::string_view text, std::string& s) {
  Reader r(text);
  std::vector<bool> open;
  bool atValue = true;
  for (;;) {
    if (atValue) {
      auto kind = r.Peek();
      if (!kind) return false;
      common::Error e;
      switch (*kind) {
        case Kind::kNull: e = r.ReadNull(); break;
        case Kind::kBool: {
          auto b = r.ReadBool();
          if (!b) return false;
          break;
        }
        case Kind::kNumber: {
          auto n = r.ReadNumberText();
          if (!n) return false;
          break;
        }
        case Kind::kString: e = r.ReadString(s); break;
        case Kind::kArray:
          e = r.EnterArray();
          open.push_back(false);
          break;
        case Kind::kObject:
          e = r.EnterObject();
          open.push_back(true);
          break;
      }
      if (!e.ok()) return false;
    }
    if (open.empty()) return r.Finish().ok();
    auto more = open.back() ? r.NextKey(s) : r.NextElement();
    if (!more) return false;
    atValue = *more;
    if (!*more) open.pop_back();
  }
}

void setUp(benchmark::State& state, const std::string& doc) {
  state.SetLabel(kShapes[state.range(0)].name);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(doc.size()));
}

void BM_Read(benchmark::State& state) {
  const std::string& doc = document(state.range(0), state.range(1));
  std::string s;
  bool ok = false;
  for (auto _ : state) {
    ok = readAll(doc, s);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["accepted"] = ok;
  setUp(state, doc);
}

void BM_Skip(benchmark::State& state) {
  const std::string& doc = document(state.range(0), state.range(1));
  for (auto _ : state) {
    Reader r(doc);
    bool ok = r.Skip().ok() && r.Finish().ok();
    benchmark::DoNotOptimize(ok);
  }
  setUp(state, doc);
}

void BM_UTF8Pass(benchmark::State& state) {
  const std::string& doc = document(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(common::utf8::ValidUTF8(doc));
  setUp(state, doc);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < kShapeCount; ++s) {
    for (int64_t size : {int64_t{1} << 20, int64_t{8} << 20}) {
      b->Args({s, size});
    }
  }
}
BENCHMARK(BM_Read)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Skip)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UTF8Pass)->Apply(shapes)->Unit(benchmark::kMillisecond);

// Collects every run so that the ratios can be printed after the table.
void printRatios(const bench::recorder& r) {
  std::printf(
      "\nratios (same run)        read/utf8 skip/utf8  read 8MiB/1MiB\n");
  for (int s = 0; s < kShapeCount; ++s) {
    auto key = [&](const char* bm, int mib) {
      return std::string(bm) + "/" + std::to_string(s) + "/" +
             std::to_string(mib << 20);
    };
    std::printf("  %-20s %10.2f %10.2f %15.2f\n", kShapes[s].name,
                r.time(key("BM_Read", 8)) / r.time(key("BM_UTF8Pass", 8)),
                r.time(key("BM_Skip", 8)) / r.time(key("BM_UTF8Pass", 8)),
                r.time(key("BM_Read", 8)) / r.time(key("BM_Read", 1)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndPrintRatios(argc, argv, printRatios);
}
