// Rule-data loading rate beside a plain read of the same bytes.
//
// Data: the files written by bench/make-data.sh, in the directory named by
// $VORN_BENCH_DATA (default build/bench-data, relative to the working
// directory). The benchmark picks the largest entry of geosite.dat and of
// geoip.dat and measures, in bytes of that entry per second:
//   PlainRead/Site, PlainRead/IP  read(2) of the entry's bytes in 64 KiB
//                                 chunks (open, seek to the entry, read)
//   LoadSite                      loadSite over the entry, no filter
//   LoadSite/ads                  the same with the filter "ads"
//   LoadIP                        loadIP over the entry
//   BuildIP, BuildIP/probed       the entry's networks into a prefix set,
//                                 all of them, and only what one address
//                                 (8.8.8.8) needs: the work of an IP query
//   DecodeSite                    the site entry decoder alone, over the
//                                 entry held in memory, in the 64 KiB
//                                 windows loadSite gives it
//   DecodeSite/probed             the decoder over entry MIXED with the
//                                 probe of one name that matches nothing:
//                                 the decode of a domain query
//   ParseSite                     the obvious alternative to it: the same
//                                 body parsed into a GeoSite message and its
//                                 domains handed to the same callback
// and prints each load's rate as a fraction of its plain read's, and the
// decoder's as a multiple of the parse's.
//
//   bench/make-data.sh && build/bench/bin/geodat_loader_bench
// bench-libs: geodata geodata_proto common_platform common_errors common_text common_net common_log
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/geodata/byte_reader_internal.h"
#include "common/geodata/domain_probe_internal.h"
#include "common/geodata/entry_scan_internal.h"
#include "common/geodata/geodat_file.h"
#include "common/geodata/geodat_loader_internal.h"
#include "common/geodata/ip_entry_internal.h"
#include "common/geodata/site_decoder_internal.h"

#include "recorder.h"

namespace {

struct entryAt {
  std::string code;
  uint64_t offset = 0;  // of the body in the file
  uint64_t size = 0;
};

std::string dataDir() {
  const char* d = std::getenv("VORN_BENCH_DATA");
  return d && *d ? d : "build/bench-data";
}

size_t varintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

entryAt largest(const std::string& file) {
  auto entries = geodata::ListEntries(dataDir() + "/" + file);
  if (!entries) {
    std::fprintf(stderr, "%s\n(run bench/make-data.sh first)\n",
                 entries.error().Text().c_str());
    std::exit(1);
  }
  entryAt best;
  uint64_t off = 0;
  for (const geodata::EntryInfo& e : *entries) {
    uint64_t body = off + 1 + varintLen(e.size);
    if (e.findable && e.size > best.size) best = {e.code, body, e.size};
    off = body + e.size;
  }
  return best;
}

entryAt siteEntry, ipEntry;

void plainRead(benchmark::State& state, const std::string& file,
               const entryAt& e) {
  std::string path = dataDir() + "/" + file;
  std::unique_ptr<char[]> buf(new char[geodata::kReadBufferSize]);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::lseek(fd, static_cast<off_t>(e.offset), SEEK_SET) < 0) {
      state.SkipWithError("open");
      return;
    }
    uint64_t left = e.size;
    while (left > 0) {
      size_t want = left < geodata::kReadBufferSize ? left : geodata::kReadBufferSize;
      ssize_t n = ::read(fd, buf.get(), want);
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    benchmark::DoNotOptimize(buf[0]);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.size));
}

void BM_PlainReadSite(benchmark::State& s) { plainRead(s, "geosite.dat", siteEntry); }
void BM_PlainReadIP(benchmark::State& s) { plainRead(s, "geoip.dat", ipEntry); }

void loadSite(benchmark::State& state, const char* attrs) {
  size_t records = 0, bytes = 0;
  geodata::SiteCallback cb = [&](int32_t, std::string_view v) {
    ++records;
    bytes += v.size();
  };
  for (auto _ : state) {
    common::Error e = geodata::loadSite("geosite.dat", siteEntry.code, attrs, cb);
    if (!e.ok()) {
      state.SkipWithError(e.Text().c_str());
      return;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["records"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * siteEntry.size));
}

void BM_LoadSite(benchmark::State& s) { loadSite(s, ""); }
void BM_LoadSiteAds(benchmark::State& s) { loadSite(s, "ads"); }

// The body of the site entry, read once.
const std::string& siteBody() {
  static const std::string body = [] {
    auto got = geodata::ReadEntry(dataDir() + "/geosite.dat", siteEntry.code);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().Text().c_str());
      std::exit(1);
    }
    return std::move(*got);
  }();
  return body;
}

// The window steps of loadSite without the file: each window starts at the
// first field the previous one left whole.
void BM_DecodeSite(benchmark::State& state) {
  const std::string_view body = siteBody();
  size_t records = 0, bytes = 0;
  geodata::SiteCallback cb = [&](int32_t, std::string_view v) {
    ++records;
    bytes += v.size();
  };
  for (auto _ : state) {
    geodata::siteDecoder d = geodata::newSiteDecoder("", cb);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t w = std::min(geodata::kReadBufferSize, body.size() - pos);
      common::Result<size_t> used =
          d.decode(body.substr(pos, w), pos + w < body.size());
      if (!used || *used == 0) {
        state.SkipWithError("decode");
        return;
      }
      pos += *used;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["records"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The decoder as a domain query drives it: over entry MIXED (the usual
// real shape), with the probe of one name that matches nothing, so that
// nearly every record is decoded, checked and turned away.
void BM_DecodeSiteProbed(benchmark::State& state) {
  static const std::string body = [] {
    auto got = geodata::ReadEntry(dataDir() + "/geosite.dat", "MIXED");
    return got ? std::move(*got) : std::string();
  }();
  if (body.empty()) {
    state.SkipWithError("no entry MIXED");
    return;
  }
  const std::string name = "www.nothing-matches.invalid";
  const geodata::domainProbe probe(std::span<const std::string>(&name, 1));
  size_t records = 0;
  geodata::SiteCallback cb = [&](int32_t, std::string_view) { ++records; };
  for (auto _ : state) {
    geodata::siteFilter filter{&probe};
    geodata::siteDecoder d = geodata::newSiteDecoder("", cb, &filter);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t w = std::min(geodata::kReadBufferSize, body.size() - pos);
      common::Result<size_t> used =
          d.decode(std::string_view(body).substr(pos, w), pos + w < body.size());
      if (!used || *used == 0) {
        state.SkipWithError("decode");
        return;
      }
      pos += *used;
    }
    benchmark::DoNotOptimize(filter.dropped);
  }
  state.counters["records"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseSite(benchmark::State& state) {
  const std::string& body = siteBody();
  size_t records = 0, bytes = 0;
  geodata::SiteCallback cb = [&](int32_t, std::string_view v) {
    ++records;
    bytes += v.size();
  };
  for (auto _ : state) {
    geodata::GeoSite site;
    if (!site.ParseFromString(body)) {
      state.SkipWithError("parse");
      return;
    }
    for (const geodata::Domain& d : site.domain()) cb(d.type(), d.value());
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["records"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_LoadIP(benchmark::State& state) {
  size_t cidrs = 0;
  for (auto _ : state) {
    auto got = geodata::loadIP("geoip.dat", ipEntry.code);
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    cidrs = got->size();
  }
  state.counters["cidrs"] = static_cast<double>(cidrs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ipEntry.size));
}

void buildIP(benchmark::State& state, std::span<const std::string> probes) {
  for (auto _ : state) {
    geodata::ipSetBuilder b(probes);
    common::Error e = geodata::streamIPEntry("geoip.dat", ipEntry.code, b);
    auto set = b.finish();
    if (!e.ok() || !set) {
      state.SkipWithError(!e.ok() ? e.Text().c_str() : "set");
      return;
    }
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ipEntry.size));
}

void BM_BuildIP(benchmark::State& s) { buildIP(s, {}); }
void BM_BuildIPProbed(benchmark::State& s) {
  const std::string probe("\x08\x08\x08\x08", 4);
  buildIP(s, std::span<const std::string>(&probe, 1));
}

// Console output plus the rates, for the ratios printed at the end.
}  // namespace

BENCHMARK(BM_PlainReadSite)->Name("PlainRead/Site")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSite)->Name("LoadSite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSiteAds)->Name("LoadSite/ads")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSite)->Name("DecodeSite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSiteProbed)->Name("DecodeSite/probed")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSite)->Name("ParseSite")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadIP)->Name("PlainRead/IP")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadIP)->Name("LoadIP")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildIP)->Name("BuildIP")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildIPProbed)->Name("BuildIP/probed")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  siteEntry = largest("geosite.dat");
  ipEntry = largest("geoip.dat");
  setenv("vorn.location.asset", dataDir().c_str(), 1);
  std::printf("site entry %s: %llu bytes; IP entry %s: %llu bytes\n",
              siteEntry.code.c_str(), static_cast<unsigned long long>(siteEntry.size),
              ipEntry.code.c_str(), static_cast<unsigned long long>(ipEntry.size));
  bench::recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    return reporter.counter(name, "bytes_per_second");
  };
  auto ratio = [&](const char* load, const char* base) {
    if (rate(load) == 0 || rate(base) == 0) return;
    std::printf("%-14s %6.1f%% of %s\n", load, 100 * rate(load) / rate(base), base);
  };
  ratio("LoadSite", "PlainRead/Site");
  ratio("LoadSite/ads", "PlainRead/Site");
  ratio("LoadIP", "PlainRead/IP");
  ratio("BuildIP", "PlainRead/IP");
  ratio("BuildIP/probed", "PlainRead/IP");
  if (rate("DecodeSite") != 0 && rate("ParseSite") != 0) {
    std::printf("%-14s %6.1fx the rate of ParseSite\n", "DecodeSite",
                rate("DecodeSite") / rate("ParseSite"));
  }
  benchmark::Shutdown();
  return 0;
}
