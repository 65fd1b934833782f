// IP sets and matchers at the size of the largest entry of a real IP list,
// beside a std::set of the same merged ranges searched with upper_bound, in
// the same run:
//   - building an IPSet from the entry's prefixes (prefixes per second),
//     beside inserting the same prefixes' ranges into a std::set;
//   - Match per address for IPv4 and IPv6, through the registry's matcher
//     (what wayvane calls) and through the bare prefix set, beside the
//     std::set lookup. Half the probes lie inside the set, half anywhere.
// Ratios are printed after the table.
//
// Data: the IP-list file named by VORN_BENCH_GEOIP (e.g. the geoip.dat that
// bench/make-data.sh writes); without it, one is made from Debian's
// tor-geoipdb (/usr/share/tor/geoip and geoip6) in a temporary directory.
// The entry is the one with the most prefixes, or VORN_BENCH_GEOIP_CODE.
//
//   build/bench/bin/ip_matcher_bench
//   VORN_BENCH_GEOIP=build/bench-data/geoip.dat build/bench/bin/ip_matcher_bench
//
// bench-libs: geodata
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/geodata/ip_matcher.h"
#include "common/geodata/ip_registry.h"
#include "common/log/log.h"
#include "common/net/ip.h"
#include "common/net/prefix_set.h"

#include "recorder.h"

namespace {

using common::net::Uint128;
using geodata::CIDR;
using geodata::GeoIPList;

// ---- data ----

using u128 = unsigned __int128;

u128 toU128(const std::array<uint8_t, 16>& b) {
  u128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// The fewest prefixes covering [lo, hi] of a `width`-bit space.
void appendRange(u128 lo, u128 hi, int width, geodata::GeoIP* e) {
  for (;;) {
    auto blockEnd = [&](int host) {
      return host >= 128 ? ~u128(0) : lo + ((u128(1) << host) - 1);
    };
    int host = width;
    if (lo != 0) {
      host = 0;
      while (((lo >> host) & 1) == 0) ++host;
    }
    while (host > 0 && blockEnd(host) > hi) --host;
    CIDR* c = e->add_cidr();
    std::string bytes(width / 8, '\0');
    for (int i = 0; i < width / 8; ++i) {
      bytes[width / 8 - 1 - i] = char(uint8_t(lo >> (8 * i)));
    }
    c->set_ip(bytes);
    c->set_prefix(uint32_t(width - host));
    u128 end = blockEnd(host);
    if (end >= hi) return;
    lo = end + 1;
  }
}

GeoIPList fromTor() {
  std::map<std::string, geodata::GeoIP> entries;
  std::string line;
  std::ifstream v4("/usr/share/tor/geoip");
  while (std::getline(v4, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string a, b, cc;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    std::getline(ss, cc);
    auto& e = entries[cc];
    appendRange(std::stoull(a), std::stoull(b), 32, &e);
  }
  std::ifstream v6("/usr/share/tor/geoip6");
  while (std::getline(v6, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string a, b, cc;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    std::getline(ss, cc);
    auto pa = common::net::ParseAddr(a), pb = common::net::ParseAddr(b);
    if (!pa || !pb) continue;
    appendRange(toU128(pa->As16()), toU128(pb->As16()), 128, &entries[cc]);
  }
  GeoIPList list;
  for (auto& [cc, e] : entries) {
    e.set_code(cc);
    *list.add_entry() = std::move(e);
  }
  return list;
}

struct Data {
  std::string dir;   // asset directory holding geoip.dat
  std::string code;  // the entry
  std::vector<CIDR> cidrs;
  size_t v4 = 0, v6 = 0;
};

const Data& data() {
  static Data* d = [] {
    auto* d = new Data;
    GeoIPList list;
    const char* path = getenv("VORN_BENCH_GEOIP");
    if (path != nullptr) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!list.ParseFromString(ss.str())) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
      }
      d->dir = std::filesystem::absolute(path).parent_path();
    } else {
      list = fromTor();
      d->dir = std::filesystem::temp_directory_path() /
               ("ip-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(d->dir);
      std::ofstream(d->dir + "/geoip.dat", std::ios::binary)
          << list.SerializeAsString();
    }
    const char* want = getenv("VORN_BENCH_GEOIP_CODE");
    const geodata::GeoIP* best = nullptr;
    for (const auto& e : list.entry()) {
      if (want ? e.code() == want : (!best || e.cidr_size() > best->cidr_size())) {
        best = &e;
      }
    }
    if (!best) {
      std::fprintf(stderr, "no entry\n");
      std::exit(1);
    }
    d->code = best->code();
    for (const CIDR& c : best->cidr()) {
      d->cidrs.push_back(c);
      (c.ip().size() == 4 ? d->v4 : d->v6)++;
    }
    std::fprintf(stderr, "entry %s of %s/geoip.dat: %zu prefixes (%zu IPv4, %zu IPv6)\n",
                 d->code.c_str(), d->dir.c_str(), d->cidrs.size(), d->v4, d->v6);
    setenv("VORN_LOCATION_ASSET", d->dir.c_str(), 1);
    return d;
  }();
  return *d;
}

class quiet : public common::log::Handler {
 public:
  void Handle(const common::log::Message&) override {}
};

std::shared_ptr<const geodata::IPSet> entrySet() {
  static auto* s = new std::shared_ptr<const geodata::IPSet>([] {
    geodata::IPSetFactory f;
    auto r = f.CreateFromCIDRs(data().cidrs);
    if (!r) std::exit(1);
    std::fprintf(stderr, "merged: %zu IPv4 ranges, %zu IPv6 ranges\n",
                 (*r)->ipv4->RangeCount(), (*r)->ipv6->RangeCount());
    return *r;
  }());
  return *s;
}

// ---- probes ----

// Few enough that the probes themselves (128 KiB of IPv6) do not push the
// set out of the caches, many enough that lookups do not repeat paths.
constexpr size_t kProbes = 1 << 13;

template <typename Set>
auto probesFor(const Set& set, uint64_t seed) {
  using Range = typename Set::Range;
  std::vector<Range> ranges = set.Ranges();
  std::mt19937_64 rng(seed);
  std::vector<decltype(Range::first)> out;
  out.reserve(kProbes);
  for (size_t i = 0; i < kProbes; ++i) {
    if (i % 2 == 0 && !ranges.empty()) {
      out.push_back(ranges[rng() % ranges.size()].first);
    } else if constexpr (sizeof(Range::first) == 4) {
      out.push_back(uint32_t(rng()));
    } else {
      // Anywhere in the global unicast block 2000::/3.
      out.push_back(Uint128{(rng() >> 3) | (uint64_t{1} << 61), rng()});
    }
  }
  return out;
}

template <typename Word>
std::string bytesOf(Word w) {
  std::string b;
  if constexpr (sizeof(Word) == 4) {
    // The 16-byte IPv4-mapped form, as wayvane passes it.
    b.assign(10, '\0');
    b += "\xff\xff";
    for (int i = 0; i < 4; ++i) b.push_back(char(w >> (24 - 8 * i)));
  } else {
    for (int i = 0; i < 8; ++i) b.push_back(char(w.hi >> (56 - 8 * i)));
    for (int i = 0; i < 8; ++i) b.push_back(char(w.lo >> (56 - 8 * i)));
  }
  return b;
}

// A std::set of disjoint ranges ordered by start.
template <typename Word>
struct stdRanges {
  struct Range {
    Word first, last;
    bool operator<(const Range& o) const { return first < o.first; }
  };
  std::set<Range> s;
  bool Contains(Word x) const {
    auto it = s.upper_bound(Range{x, x});
    if (it == s.begin()) return false;
    --it;
    return x <= it->last;
  }
};

template <typename Set>
auto stdFrom(const Set& set) {
  using Word = decltype(Set::Range::first);
  stdRanges<Word> out;
  for (const auto& r : set.Ranges()) out.s.insert({r.first, r.last});
  return out;
}

// ---- benchmarks ----

void BM_Build_IPSet(benchmark::State& state) {
  const auto& cidrs = data().cidrs;
  geodata::IPSetFactory f;
  for (auto _ : state) {
    auto r = f.CreateFromCIDRs(cidrs);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * cidrs.size()));
}

void BM_Build_StdSet(benchmark::State& state) {
  // The same prefixes as ranges into a std::set (without merging, which
  // favours the baseline).
  std::vector<std::pair<bool, std::pair<Uint128, Uint128>>> ranges;
  for (const CIDR& c : data().cidrs) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.ip().data());
    if (c.ip().size() == 4) {
      uint32_t a = common::net::LoadWord4(p);
      uint32_t host = c.prefix() == 0 ? ~0u : (uint32_t{1} << (32 - c.prefix())) - 1;
      ranges.push_back({true, {Uint128{0, a & ~host}, Uint128{0, a | host}}});
    } else {
      Uint128 a = common::net::LoadWord16(p);
      ranges.push_back({false, {a, a}});
    }
  }
  for (auto _ : state) {
    stdRanges<uint32_t> s4;
    stdRanges<Uint128> s6;
    for (const auto& [is4, r] : ranges) {
      if (is4) {
        s4.s.insert({uint32_t(r.first.lo), uint32_t(r.second.lo)});
      } else {
        s6.s.insert({r.first, r.second});
      }
    }
    benchmark::DoNotOptimize(s4);
    benchmark::DoNotOptimize(s6);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * ranges.size()));
}

void BM_LoadBuild_Registry(benchmark::State& state) {
  // What a wayvane query pays for "geoip:CODE": read the entry from the file
  // and build the set (the cache is empty again every iteration).
  data();
  auto rules = std::make_shared<std::vector<geodata::IPRule>>(1);
  rules->at(0).mutable_geoip()->set_file("geoip.dat");
  rules->at(0).mutable_geoip()->set_code(data().code);
  for (auto _ : state) {
    geodata::IPRegistry reg;
    auto m = reg.BuildIPMatcher(rules);
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * data().cidrs.size()));
}

template <bool V4>
void BM_Match_Matcher(benchmark::State& state) {
  auto set = entrySet();
  // One flat buffer of 16-byte addresses: a vector of 16-byte std::string
  // would put every probe on the heap and time the pointer chase instead.
  std::string buf;
  if constexpr (V4) {
    for (auto w : probesFor(*set->ipv4, 1)) buf += bytesOf(w);
  } else {
    for (auto w : probesFor(*set->ipv6, 2)) buf += bytesOf(w);
  }
  geodata::DynamicIPMatcher m(nullptr);
  m.Reload(std::make_unique<geodata::HeuristicIPMatcher>(set, false));
  const geodata::IPMatcher& matcher = m;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += matcher.Match(std::string_view(buf.data() + 16 * i, 16));
    i = (i + 1) & (kProbes - 1);
  }
  benchmark::DoNotOptimize(hits);
}

template <bool V4>
void BM_Match_PrefixSet(benchmark::State& state) {
  auto set = entrySet();
  size_t i = 0, hits = 0;
  if constexpr (V4) {
    auto probes = probesFor(*set->ipv4, 1);
    for (auto _ : state) {
      hits += set->ipv4->Contains(probes[i]);
      i = (i + 1) & (kProbes - 1);
    }
  } else {
    auto probes = probesFor(*set->ipv6, 2);
    for (auto _ : state) {
      hits += set->ipv6->Contains(probes[i]);
      i = (i + 1) & (kProbes - 1);
    }
  }
  benchmark::DoNotOptimize(hits);
}

template <bool V4>
void BM_Match_StdSet(benchmark::State& state) {
  auto set = entrySet();
  size_t i = 0, hits = 0;
  if constexpr (V4) {
    auto probes = probesFor(*set->ipv4, 1);
    auto s = stdFrom(*set->ipv4);
    for (auto _ : state) {
      hits += s.Contains(probes[i]);
      i = (i + 1) & (kProbes - 1);
    }
  } else {
    auto probes = probesFor(*set->ipv6, 2);
    auto s = stdFrom(*set->ipv6);
    for (auto _ : state) {
      hits += s.Contains(probes[i]);
      i = (i + 1) & (kProbes - 1);
    }
  }
  benchmark::DoNotOptimize(hits);
}

BENCHMARK(BM_Build_IPSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_StdSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBuild_Registry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Match_Matcher<true>)->Name("BM_Match_Matcher/v4");
BENCHMARK(BM_Match_PrefixSet<true>)->Name("BM_Match_PrefixSet/v4");
BENCHMARK(BM_Match_StdSet<true>)->Name("BM_Match_StdSet/v4");
BENCHMARK(BM_Match_Matcher<false>)->Name("BM_Match_Matcher/v6");
BENCHMARK(BM_Match_PrefixSet<false>)->Name("BM_Match_PrefixSet/v6");
BENCHMARK(BM_Match_StdSet<false>)->Name("BM_Match_StdSet/v6");

void printRatios(const bench::recorder& r) {
  auto ratio = [&](const std::string& label, const std::string& a,
                   const std::string& b) {
    const double ta = r.time(a), tb = r.time(b);
    if (ta == 0 || tb == 0) return;
    std::printf("  %s %.3f\n", label.c_str(), ta / tb);
  };
  std::printf("\nratios (same run, time a / time b):\n");
  ratio("build  IPSet / std::set       ", "BM_Build_IPSet", "BM_Build_StdSet");
  for (const char* f : {"v4", "v6"}) {
    std::string s(f);
    ratio("match  " + s + " matcher / std::set  ", "BM_Match_Matcher/" + s,
          "BM_Match_StdSet/" + s);
    ratio("match  " + s + " prefix set / std::set", "BM_Match_PrefixSet/" + s,
          "BM_Match_StdSet/" + s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  common::log::SetHandler(std::make_shared<quiet>());
  data();
  bench::RunAndPrintRatios(argc, argv, printRatios);
  if (getenv("VORN_BENCH_GEOIP") == nullptr) std::filesystem::remove_all(data().dir);
  return 0;
}
