// `geodat match` without its input and output: the tool's index of one site
// entry beside the obvious alternative, in the same run, over the same names:
//   - SiteIndex::Matching, which names the records that match (time per
//     name), over all names, over the first 2,000, over the names that
//     match only, and over 2,000 random names of 240 to 253 bytes (the
//     longest a destination can be: one table probe per byte);
//   - the engine's MphValueMatcher::MatchAny alone, over all names;
//   - asking the string matcher of every record in a loop (the records the
//     engine makes of the entry, each Match called), over the first 2,000.
// Ratios are printed after the table.
//
// The entry is MIXED of the benchmark site list; the names come from
// bench/gen-names.py (bench/geodat_tool.sh makes both and runs this):
//   VORN_BENCH_GEOSITE=build/bench-data/geosite.dat VORN_BENCH_NAMES=names
//   build/bench/bin/geodat_match_bench      (one command line)
// Names are normalised and checked as the tool does before timing; refused
// names and IP literals are left out.
//
// bench-libs: geodat_tool
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/destination/destination.h"
#include "common/geodata/domain_matcher.h"
#include "common/geodata/geodat.h"
#include "common/geodata/geodat_file.h"
#include "tools/site_index.h"

#include "recorder.h"

namespace {

constexpr size_t kSample = 2000;

struct fixture {
  ruletool::SiteIndex index;
  std::vector<strmatcher::MatcherPtr> plain;
  std::vector<std::string> names;
  std::vector<std::string> hits;  // the names that match
  std::vector<std::string> longNames;
};

const fixture& data() {
  static fixture* f = [] {
    auto* f = new fixture;
    const char* site = std::getenv("VORN_BENCH_GEOSITE");
    const char* names = std::getenv("VORN_BENCH_NAMES");
    if (site == nullptr || names == nullptr) {
      std::fprintf(stderr, "set VORN_BENCH_GEOSITE and VORN_BENCH_NAMES\n");
      std::exit(2);
    }
    common::Result<std::string> body = geodata::ReadEntry(site, "MIXED");
    geodata::GeoSite entry;
    if (!body || !entry.ParseFromString(*body)) {
      std::fprintf(stderr, "no entry MIXED in %s\n", site);
      std::exit(2);
    }
    for (int i = 0; i < entry.domain_size(); ++i) {
      const geodata::Domain& d = entry.domain(i);
      f->index.Add(static_cast<uint32_t>(i), d.type(), d.value());
      auto m = geodata::ParseSiteRecord(d.type(), d.value());
      if (m) f->plain.push_back(*m);
    }
    if (!f->index.Build().ok()) std::exit(2);
    std::ifstream in(names);
    std::string line;
    while (std::getline(in, line)) {
      std::string name = common::destination::DestinationName(line);
      if (!common::destination::DestinationIP(name).empty()) continue;
      if (!common::destination::WellFormedName(name)) continue;
      f->names.push_back(std::move(name));
    }
    std::vector<uint32_t> out;
    for (const std::string& name : f->names) {
      if (f->index.Matching(name, out)) f->hits.push_back(name);
    }
    std::mt19937 rng(20261231);
    const std::string alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    while (f->longNames.size() < kSample) {
      std::string name;
      size_t len = 240 + rng() % 14;
      while (name.size() < len) {
        if (!name.empty()) name += '.';
        size_t label = 1 + rng() % 30;
        for (size_t k = 0; k < label; ++k) name += alnum[rng() % alnum.size()];
      }
      if (name.size() <= 253 && common::destination::WellFormedName(name)) {
        f->longNames.push_back(std::move(name));
      }
    }
    std::fprintf(stderr, "%zu records, %zu names, %zu of them matching\n",
                 f->plain.size(), f->names.size(), f->hits.size());
    return f;
  }();
  return *f;
}

void BM_Index(benchmark::State& state) {
  const fixture& f = data();
  const std::vector<std::string>& names = state.range(0) == 2   ? f.hits
                                          : state.range(0) == 3 ? f.longNames
                                                                : f.names;
  const size_t n = state.range(0) == 1 ? std::min<size_t>(kSample, names.size())
                                       : names.size();
  if (n == 0) {
    state.SkipWithError("no names");
    return;
  }
  std::vector<uint32_t> out;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.index.Matching(names[i], out);
    if (++i == n) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EngineMatchAny(benchmark::State& state) {
  const fixture& f = data();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.index.MatchAny(f.names[i]);
    if (++i == f.names.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PlainLoop(benchmark::State& state) {
  const fixture& f = data();
  const size_t n = std::min<size_t>(kSample, f.names.size());
  std::vector<uint32_t> out;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    out.clear();
    const std::string& name = f.names[i];
    for (size_t r = 0; r < f.plain.size(); ++r) {
      if (f.plain[r]->Match(name)) out.push_back(static_cast<uint32_t>(r));
    }
    hits += !out.empty();
    if (++i == n) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Arg 0: all names; 1: the first 2,000; 2: the matching ones; 3: long ones.
BENCHMARK(BM_Index)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_EngineMatchAny);
BENCHMARK(BM_PlainLoop)->Iterations(kSample);

void printRatios(const bench::recorder& r) {
  auto get = [&](const std::string& k) { return r.time(k); };
  double all = get("BM_Index/0"), sample = get("BM_Index/1");
  double plain = get("BM_PlainLoop/iterations:2000");
  double engine = get("BM_EngineMatchAny");
  std::printf("\nsame run:\n");
  if (all > 0) {
    std::printf("  index, all names:        %.0f names/s\n", 1e9 / all);
  }
  if (double t = get("BM_Index/2"); t > 0) {
    std::printf("  index, matching names:   %.0f names/s\n", 1e9 / t);
  }
  if (double t = get("BM_Index/3"); t > 0) {
    std::printf("  index, 240-253 bytes:    %.0f names/s\n", 1e9 / t);
  }
  if (engine > 0) {
    std::printf("  engine MatchAny alone:    %.0f names/s\n", 1e9 / engine);
  }
  if (sample > 0 && plain > 0) {
    std::printf(
        "  plain loop / index, first %zu names: %.0f (target >= 100)\n",
        kSample, plain / sample);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndPrintRatios(argc, argv, printRatios);
}
