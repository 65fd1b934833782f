// The compiled domain matchers beside the obvious alternatives, over the
// same keys in the same run:
//   - MphMatcherGroup::MatchAny against a std::unordered_set probed with the
//     whole name and the part after every dot (time per name);
//   - building the group against filling that set;
//   - resident bytes per key of each (live heap bytes held after the build,
//     as the allocator reports them, its per-block overhead included);
//   - the keyword automaton over 1,000 keywords against
//     std::string_view::find for each keyword;
//   - building the group for the patterns of many rules (value lists), and
//     one pattern repeated in 30,000 and 300,000 rules (hostile);
//   - the automaton's build time and live bytes per keyword byte, for
//     1,000 and 100,000 keywords and for one keyword of 4 MiB (hostile),
//     and its match time past its complete rows (100,000 keywords).
// Ratios are printed after the table.
//
// Keys: the domain names of the file named by VORN_BENCH_DOMAINS (one per
// line; "#" comments, blank lines, a leading "domain:" or "full:" and
// attributes after a blank are skipped or stripped), such as the dump of the
// benchmark site list's entry ALL, topped up with generated names; without
// the variable, all are generated:
//   bash bench/make-data.sh
//   build/bench/bin/geodat dump site build/bench-data/geosite.dat ALL >d.txt
//
//   VORN_BENCH_DOMAINS=d.txt build/bench/bin/domain_matcher_bench
//
// bench-libs: strmatcher common_os
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/geodata/strmatcher/matchergroup_ac_automation.h"
#include "common/geodata/strmatcher/matchergroup_mph.h"
#include "common/platform/allocator.h"

#include "recorder.h"

// Heap bytes in use, malloc's own chunk overhead and mmap'd blocks included.
namespace {
int64_t liveHeap() { return common::platform::HeapBytesInUse(); }
}  // namespace

namespace {

struct svHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};
using keySet = std::unordered_set<std::string, svHash, std::equal_to<>>;

std::string randomLabel(std::mt19937_64& rng, int minLen, int maxLen) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int n = minLen + static_cast<int>(rng() % (maxLen - minLen + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

std::string generatedName(std::mt19937_64& rng) {
  static const char* kTlds[] = {"com", "net", "org", "cn", "io", "de", "ru"};
  std::string s = randomLabel(rng, 3, 12) + "." + kTlds[rng() % 7];
  if (rng() % 3 == 0) s = randomLabel(rng, 2, 8) + "." + s;
  return s;
}

const std::vector<std::string>& allKeys() {
  static const std::vector<std::string>* keys = [] {
    auto* out = new std::vector<std::string>();
    std::unordered_set<std::string> seen;
    if (const char* path = std::getenv("VORN_BENCH_DOMAINS")) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line) && out->size() < 1000000) {
        if (line.empty() || line[0] == '#') continue;
        for (std::string_view p : {"domain:", "full:"}) {
          if (line.starts_with(p)) line.erase(0, p.size());
        }
        if (size_t blank = line.find(' '); blank != std::string::npos) {
          line.resize(blank);  // attributes of a site-list dump
        }
        if (!line.empty() && seen.insert(line).second) out->push_back(line);
      }
      std::fprintf(stderr, "%zu real domain keys from %s\n", out->size(), path);
    }
    std::mt19937_64 rng(1);
    while (out->size() < 1000000) {
      std::string s = generatedName(rng);
      if (seen.insert(s).second) out->push_back(s);
    }
    // Real and generated keys interleaved, so that every prefix of the list
    // holds both in the same proportion.
    std::shuffle(out->begin(), out->end(), rng);
    return out;
  }();
  return *keys;
}

std::vector<std::string> keysOf(size_t n) {
  const auto& all = allKeys();
  return std::vector<std::string>(all.begin(), all.begin() + n);
}

// Half the names are below a key (hits at some label boundary), half are
// names that are not in the key set (misses after every probe).
std::vector<std::string> probeNames(const std::vector<std::string>& keys) {
  std::mt19937_64 rng(2);
  keySet set(keys.begin(), keys.end());
  std::vector<std::string> names;
  while (names.size() < 4096) {
    if (names.size() % 2 == 0) {
      names.push_back(randomLabel(rng, 1, 8) + "." + keys[rng() % keys.size()]);
    } else {
      // Real key lists hold public suffixes such as "com", under which every
      // generated name falls; after a few tries the name moves to a
      // top-level domain that no list holds.
      for (int attempt = 0;; ++attempt) {
        std::string s = randomLabel(rng, 1, 8) + "." + generatedName(rng);
        if (attempt >= 16) s += ".invalid";
        bool hit = false;
        std::string_view v = s;
        for (size_t i = 0; i <= v.size(); ++i) {
          if ((i == 0 || v[i - 1] == '.') && set.count(v.substr(i))) hit = true;
        }
        if (!hit) {
          names.push_back(s);
          break;
        }
        if (attempt > 64) std::abort();  // the key list holds "invalid" too
      }
    }
  }
  return names;
}

bool setMatchAny(const keySet& set, std::string_view name) {
  if (set.find(name) != set.end()) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && set.find(name.substr(i + 1)) != set.end()) return true;
  }
  return false;
}

void BM_Match_Mph(benchmark::State& state) {
  auto keys = keysOf(state.range(0));
  strmatcher::MphMatcherGroup g;
  for (const auto& k : keys) g.AddDomainMatcher(k, 0);
  if (!g.Build().ok()) state.SkipWithError("build failed");
  auto names = probeNames(keys);
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) hits += g.MatchAny(n);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * names.size());
}

void BM_Match_Set(benchmark::State& state) {
  auto keys = keysOf(state.range(0));
  keySet set(keys.begin(), keys.end());
  auto names = probeNames(keys);
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) hits += setMatchAny(set, n);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * names.size());
}

// Live heap bytes held by what `build` returns, measured outside the timed
// loop (mallinfo2 walks the heap).
template <typename Build>
double bytesPerKey(const Build& build, size_t keys) {
  int64_t before = liveHeap();
  auto held = build();
  int64_t after = liveHeap();
  benchmark::DoNotOptimize(held.get());
  return static_cast<double>(after - before) / static_cast<double>(keys);
}

// Destruction is not timed for either structure.
void BM_Build_Mph(benchmark::State& state) {
  auto keys = keysOf(state.range(0));
  auto build = [&keys] {
    auto g = std::make_unique<strmatcher::MphMatcherGroup>();
    for (const auto& k : keys) g->AddDomainMatcher(k, 0);
    if (!g->Build().ok()) std::abort();
    return g;
  };
  state.counters["bytes_per_key"] = bytesPerKey(build, keys.size());
  for (auto _ : state) {
    auto g = build();
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_Build_Set(benchmark::State& state) {
  auto keys = keysOf(state.range(0));
  auto build = [&keys] {
    auto set = std::make_unique<keySet>();
    for (const auto& k : keys) set->insert(k);
    return set;
  };
  state.counters["bytes_per_key"] = bytesPerKey(build, keys.size());
  for (auto _ : state) {
    auto set = build();
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// Full and domain patterns of several rules: the key of every entry carries
// the index of one of 64 rules, so that records hold value lists.
void BM_Build_Mph_Rules(benchmark::State& state) {
  auto keys = keysOf(state.range(0));
  auto build = [&keys] {
    auto g = std::make_unique<strmatcher::MphMatcherGroup>();
    for (size_t i = 0; i < keys.size(); ++i) {
      g->AddDomainMatcher(keys[i], static_cast<uint32_t>(i % 64));
    }
    if (!g->Build().ok()) std::abort();
    return g;
  };
  state.counters["bytes_per_key"] = bytesPerKey(build, keys.size());
  for (auto _ : state) {
    auto g = build();
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// Hostile: one pattern in every one of n rules, so that its record lists n
// values. Beside it, the same number of distinct keys in one rule.
void BM_Build_Mph_Repeats(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    strmatcher::MphMatcherGroup g;
    for (size_t i = 0; i < n; ++i) g.AddFullMatcher("example.com", static_cast<uint32_t>(i));
    if (!g.Build().ok()) std::abort();
    benchmark::DoNotOptimize(g.arena().data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Keywords: pieces of real keys, 3 to 8 bytes, so that some names contain
// one; names are the probe names of the 10,000-key set.
std::vector<std::string> keywords(size_t count = 1000) {
  std::mt19937_64 rng(3);
  const auto& all = allKeys();
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < count) {
    const std::string& k = all[rng() % all.size()];
    size_t len = 3 + rng() % 6;
    if (k.size() < len) continue;
    std::string w = k.substr(rng() % (k.size() - len + 1), len);
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

void BM_Keywords_Automaton(benchmark::State& state) {
  strmatcher::ACAutomatonMatcherGroup ac;
  for (const auto& w : keywords()) ac.AddSubstrMatcher(w, 0);
  ac.Build();
  auto names = probeNames(keysOf(10000));
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) hits += ac.MatchAny(n);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * names.size());
}

// Many keywords: past the automaton's complete rows, deep states answer
// through their failure links.
void BM_Keywords_Automaton_Many(benchmark::State& state) {
  strmatcher::ACAutomatonMatcherGroup ac;
  for (const auto& w : keywords(state.range(0))) ac.AddSubstrMatcher(w, 0);
  ac.Build();
  state.counters["states"] = static_cast<double>(ac.NodeCount());
  auto names = probeNames(keysOf(10000));
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) hits += ac.MatchAny(n);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * names.size());
}

// Building the automaton, and the live bytes it holds per keyword byte.
void BM_Keywords_Build(benchmark::State& state) {
  const auto words = keywords(state.range(0));
  size_t bytes = 0;
  for (const auto& w : words) bytes += w.size();
  auto build = [&words] {
    auto ac = std::make_unique<strmatcher::ACAutomatonMatcherGroup>();
    for (const auto& w : words) ac->AddSubstrMatcher(w, 0);
    ac->Build();
    return ac;
  };
  state.counters["bytes_per_pattern_byte"] = bytesPerKey(build, bytes);
  for (auto _ : state) {
    auto ac = build();
    state.PauseTiming();
    ac.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Hostile: one keyword of n bytes, far longer than any name.
void BM_Keyword_Long(benchmark::State& state) {
  std::string word;
  while (word.size() < static_cast<size_t>(state.range(0))) word += "ab";
  auto build = [&word] {
    auto ac = std::make_unique<strmatcher::ACAutomatonMatcherGroup>();
    ac->AddSubstrMatcher(word, 0);
    ac->Build();
    return ac;
  };
  state.counters["bytes_per_pattern_byte"] = bytesPerKey(build, word.size());
  for (auto _ : state) {
    auto ac = build();
    benchmark::DoNotOptimize(ac->MatchAny("www.example.com"));
    state.PauseTiming();
    ac.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * word.size());
}

void BM_Keywords_Find(benchmark::State& state) {
  auto words = keywords();
  auto names = probeNames(keysOf(10000));
  size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) {
      std::string_view v = n;
      for (const auto& w : words) {
        if (v.find(w) != std::string_view::npos) {
          ++hits;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * names.size());
}

BENCHMARK(BM_Match_Mph)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Match_Set)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Build_Mph)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Set)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Mph_Rules)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Mph_Repeats)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keywords_Automaton);
BENCHMARK(BM_Keywords_Automaton_Many)->Arg(100000);
BENCHMARK(BM_Keywords_Find);
BENCHMARK(BM_Keywords_Build)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keyword_Long)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

// Collects every run so that the ratios can be printed after the table.
// a / b of what `value` gives for the two benchmarks, when both ran.
template <typename Value>
void ratio(const char* label, const std::string& a, const std::string& b,
           const char* n, Value value) {
  const double va = value(a), vb = value(b);
  if (va == 0 || vb == 0) return;
  std::printf("  %s %-14s %.3f\n", label, n, va / vb);
}

void printRatios(const bench::recorder& r) {
  auto time = [&](const std::string& k) { return r.time(k); };
  auto bytes = [&](const std::string& k) { return r.counter(k, "bytes_per_key"); };
  std::printf("\nratios (same run):\n");
  for (const char* n : {"10000", "100000", "1000000"}) {
    std::string s(n);
    ratio("match  mph/set   ", "BM_Match_Mph/" + s, "BM_Match_Set/" + s, n, time);
    ratio("build  mph/set   ", "BM_Build_Mph/" + s, "BM_Build_Set/" + s, n, time);
    ratio("bytes  mph/set   ", "BM_Build_Mph/" + s, "BM_Build_Set/" + s, n, bytes);
  }
  ratio("keywords find/automaton", "BM_Keywords_Find", "BM_Keywords_Automaton",
        "1000 keywords", time);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndPrintRatios(argc, argv, printRatios);
}
