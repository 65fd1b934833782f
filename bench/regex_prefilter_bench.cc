// Regular-expression matchers with and without the prefilter.
//
// About a thousand expressions of the kinds rule lists carry (suffix anchors,
// names anchored at both ends, alternations of keywords, counted
// repetitions) are matched against 100,000 generated names: MatchAny of a
// SimpleMatcherGroup of prefiltered matchers, against the very same RE2
// objects searched one by one. Both sides are made deterministically from
// fixed seeds.
//
// bench-libs: strmatcher PkgConfig::RE2
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/geodata/strmatcher/matchergroup_simple.h"
#include "common/geodata/strmatcher/matchers.h"

namespace {

// splitmix64: the same sequence on every platform and library.
struct rng {
  // Whole generator state. Each draw adds a constant to it with well-defined unsigned wraparound,
  // so equal seeds replay the same draws.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Yields 0 to n - 1; n must not be zero, since the modulo would be undefined. Each call uses up
  // one draw, so an added or dropped call shifts everything generated after it.
  size_t pick(size_t n) { return static_cast<size_t>(next() % n); }
  template <typename T>
  const T& of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
};

// Entries are picked by index, so adding, removing or reordering them changes the generated
// expressions and names alike.
const std::vector<std::string> kSyllables = {
    "ad",   "ana", "ban",  "cdn",  "cloud", "data", "dev",  "edge", "fast",
    "get",  "go",  "hub",  "img",  "info",  "kit",  "lab",  "link", "live",
    "log",  "map", "max",  "media", "net",  "news", "node", "one",  "open",
    "pay",  "pix", "play", "pro",  "push",  "shop", "sky",  "soft", "stat",
    "store", "sync", "tag", "tech", "top",  "track", "tube", "vid",  "view",
    "web",  "wiki", "zen",  "mail", "app",  "star", "blue", "red",  "geo",
};
const std::vector<std::string> kTlds = {"com", "net", "org", "io", "de",
                                        "co",  "info", "me", "tv", "uk"};
// Shares no entry with kTlds, so an expression that ends in one of these cannot match a name with
// a common ending.
const std::vector<std::string> kRareTlds = {"cn", "ru", "xyz", "top",
                                            "icu", "su", "kp", "tk"};

// One syllable or two, with even odds.
std::string word(rng& r) {
  std::string w = r.of(kSyllables);
  if (r.pick(2) == 0) w += r.of(kSyllables);
  return w;
}

// A keyword alternation such as (?:trackpix|adsync|logview).
std::string keywords(rng& r, size_t n) {
  std::string out = "(?:";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '|';
    // Two or three syllables per keyword, because word() gives one or two and one more follows.
    out += word(r) + r.of(kSyllables);
  }
  return out + ")";
}

// Draws one of eight shapes per expression until n exist. Duplicates are kept: the first shape
// alone has only eight distinct results.
std::vector<std::string> makeExpressions(size_t n) {
  rng r{0x5EED0001};
  std::vector<std::string> out;
  while (out.size() < n) {
    switch (r.pick(8)) {
      case 0:  // a whole rare top-level domain
        out.push_back("\\." + r.of(kRareTlds) + "$");
        break;
      case 1:  // a site and everything below it
        out.push_back("(^|\\.)" + word(r) + r.of(kSyllables) + "\\." +
                      r.of(kTlds) + "$");
        break;
      case 2:  // numbered hosts of one site
        out.push_back("^[a-z]+[0-9]{1,3}\\." + word(r) + r.of(kSyllables) +
                      "\\." + r.of(kTlds) + "$");
        break;
      case 3:  // optional www, several endings
        out.push_back("^(www\\.)?" + word(r) + r.of(kSyllables) +
                      "\\.(com|net|org)$");
        break;
      case 4:  // tracking keywords anywhere
        // Two to five keywords. With no anchor, a keyword may end any label, optionally followed
        // by digits.
        out.push_back(keywords(r, 2 + r.pick(4)) + "[0-9]*\\.");
        break;
      case 5:  // hashed subdomains
        // The length is 16, 24 or 32. Labels from makeNames have at most ten characters (two
        // five-letter syllables), so these expressions never match a generated name and cost only
        // the attempt.
        out.push_back("^[a-f0-9]{" + std::to_string(16 + 8 * r.pick(3)) +
                      "}\\." + word(r) + "\\." + r.of(kTlds) + "$");
        break;
      case 6:  // a keyword label anywhere under a rare domain
        out.push_back("(^|\\.)" + keywords(r, 2 + r.pick(3)) + "\\..*\\." +
                      r.of(kRareTlds) + "$");
        break;
      case 7:  // plain name shapes
        out.push_back("^[a-z0-9-]{1,20}\\." + word(r) + r.of(kSyllables) +
                      "\\.(?:co\\.)?" + r.of(kTlds) + "$");
        break;
    }
  }
  return out;
}

// Builds names of one to three labels plus an ending, such as cdn7.shoplog.com. The separate seed
// keeps this sequence independent of how many draws the expressions took.
std::vector<std::string> makeNames(size_t n) {
  rng r{0x5EED0002};
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    std::string name;
    const size_t labels = 1 + r.pick(3);
    for (size_t i = 0; i < labels; ++i) {
      if (r.pick(6) == 0) {
        name += "cdn" + std::to_string(r.pick(100));
      } else {
        name += word(r);
      }
      // Every label brings its own dot, so the ending can be appended directly.
      name += '.';
    }
    // About one name in twenty gets a rare ending.
    name += r.pick(20) == 0 ? r.of(kRareTlds) : r.of(kTlds);
    out.push_back(std::move(name));
  }
  return out;
}

struct fixture {
  std::vector<std::string> expressions = makeExpressions(1000);
  // Same order as expressions. The group holds these same objects, so both sides of the comparison
  // search with identical compiled expressions.
  std::vector<std::shared_ptr<const strmatcher::RegexMatcher>> matchers;
  strmatcher::SimpleMatcherGroup group;
  std::vector<std::string> names = makeNames(100000);
  std::vector<std::string> misses;  // names no expression matches

  fixture() {
    for (size_t i = 0; i < expressions.size(); ++i) {
      auto m = strmatcher::newRegexMatcher(expressions[i]);
      // Stops the program if an expression is refused, because a shorter list would change the
      // workload.
      if (!m) std::abort();
      matchers.push_back(*m);
      group.AddMatcher(*m, static_cast<uint32_t>(i));
    }
    for (const std::string& n : names) {
      // The group's own verdict picks the misses.
      if (!group.MatchAny(n)) misses.push_back(n);
    }
  }
};

// Built on the first call and never destroyed. Benchmarks call it before their timing loop, so the
// setup stays out of the measured time.
const fixture& data() {
  static const fixture* f = new fixture();
  return *f;
}

// Tries expressions in insertion order and returns at the first hit, so an unmatched name costs a
// search with every one of them. PartialMatch is unanchored; only the anchors written in an
// expression bind it.
bool engineAny(const fixture& f, const std::string& name) {
  for (const auto& m : f.matchers) {
    if (RE2::PartialMatch(name, m->regexp())) return true;
  }
  return false;
}

void BM_MissesPrefiltered(benchmark::State& state) {
  const fixture& f = data();
  for (auto _ : state) {
    // One iteration covers the whole list, so the reported time is per pass, while the item rate
    // is per name.
    for (const std::string& n : f.misses) {
      benchmark::DoNotOptimize(f.group.MatchAny(n));
    }
  }
  state.SetItemsProcessed(state.iterations() * f.misses.size());
}
BENCHMARK(BM_MissesPrefiltered)->Unit(benchmark::kMillisecond);

void BM_MissesRE2Only(benchmark::State& state) {
  const fixture& f = data();
  for (auto _ : state) {
    for (const std::string& n : f.misses) {
      benchmark::DoNotOptimize(engineAny(f, n));
    }
  }
  state.SetItemsProcessed(state.iterations() * f.misses.size());
}
BENCHMARK(BM_MissesRE2Only)->Unit(benchmark::kMillisecond);

// Includes names that match, where a search can end early, unlike the runs over misses.
void BM_AllNamesPrefiltered(benchmark::State& state) {
  const fixture& f = data();
  for (auto _ : state) {
    for (const std::string& n : f.names) {
      benchmark::DoNotOptimize(f.group.MatchAny(n));
    }
  }
  state.SetItemsProcessed(state.iterations() * f.names.size());
}
BENCHMARK(BM_AllNamesPrefiltered)->Unit(benchmark::kMillisecond);

void BM_AllNamesRE2Only(benchmark::State& state) {
  const fixture& f = data();
  for (auto _ : state) {
    for (const std::string& n : f.names) {
      benchmark::DoNotOptimize(engineAny(f, n));
    }
  }
  state.SetItemsProcessed(state.iterations() * f.names.size());
}
BENCHMARK(BM_AllNamesRE2Only)->Unit(benchmark::kMillisecond);

// How often the prefilter spares the engine: per name (no expression needs
// RE2 at all) and per name-expression pair.
void BM_RejectedBeforeRE2(benchmark::State& state) {
  const fixture& f = data();
  size_t namesSpared = 0;
  size_t namesSparedGuarded = 0;  // counting only expressions with a guard
  size_t pairsSpared = 0;
  size_t guarded = 0;
  for (const auto& m : f.matchers) {
    if (!m->tail().empty() || m->rest()) ++guarded;
  }
  for (auto _ : state) {
    // Reset on each pass so that the counters describe one pass instead of a sum.
    namesSpared = namesSparedGuarded = pairsSpared = 0;
    for (const std::string& n : f.misses) {
      bool anyEngine = false;
      bool anyGuardedEngine = false;
      for (const auto& m : f.matchers) {
        // A pair is spared if mayMatch refuses or any literal is absent from the name; the loop
        // ends at the first absent one. An expression without literals is decided by mayMatch
        // alone.
        bool pass = m->mayMatch(n);
        for (size_t k = 0; pass && k < m->literals().size(); ++k) {
          pass = n.find(m->literals()[k]) != std::string::npos;
        }
        if (pass) {
          anyEngine = true;
          // Expressions without a guard are ignored here, so namesSparedGuarded is never below
          // namesSpared.
          if (!m->tail().empty() || m->rest()) anyGuardedEngine = true;
        } else {
          ++pairsSpared;
        }
      }
      if (!anyEngine) ++namesSpared;
      if (!anyGuardedEngine) ++namesSparedGuarded;
    }
  }
  state.counters["guarded_exprs"] = static_cast<double>(guarded);
  state.counters["names_spared_by_guarded_pct"] =
      100.0 * static_cast<double>(namesSparedGuarded) / f.misses.size();
  state.counters["misses"] = static_cast<double>(f.misses.size());
  state.counters["names_spared_pct"] =
      100.0 * static_cast<double>(namesSpared) / f.misses.size();
  // Share of all name-expression pairs: with 90,000 misses and 1,000 matchers, 89,100,000 spared
  // pairs give 99 percent.
  state.counters["pairs_spared_pct"] =
      100.0 * static_cast<double>(pairsSpared) /
      (static_cast<double>(f.misses.size()) * f.matchers.size());
}
// The counters are the result, and another pass would only repeat them.
BENCHMARK(BM_RejectedBeforeRE2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CreatePrefiltered(benchmark::State& state) {
  const fixture& f = data();
  for (auto _ : state) {
    for (const std::string& e : f.expressions) {
      // The temporary result dies within the loop, so its release is timed too.
      benchmark::DoNotOptimize(strmatcher::newRegexMatcher(e));
    }
  }
  state.SetItemsProcessed(state.iterations() * f.expressions.size());
}
BENCHMARK(BM_CreatePrefiltered)->Unit(benchmark::kMillisecond);

void BM_CreateRE2Only(benchmark::State& state) {
  const fixture& f = data();
  // Set up once outside the timed loop; RE2 would otherwise log expressions it cannot parse.
  RE2::Options opts;
  opts.set_log_errors(false);
  for (auto _ : state) {
    for (const std::string& e : f.expressions) {
      auto re = std::make_unique<RE2>(e, opts);
      benchmark::DoNotOptimize(re->ok());
    }
  }
  state.SetItemsProcessed(state.iterations() * f.expressions.size());
}
BENCHMARK(BM_CreateRE2Only)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
