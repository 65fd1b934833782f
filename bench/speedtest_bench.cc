// Download throughput of the measurement phase through a SOCKS5 proxy to a
// LibreSpeed-compatible server. Run by bench/speedtest_bench.sh, which sets
// up nginx and microsocks in a private namespace, runs curl against the same
// endpoint through the same proxy as the baseline and prints the ratio.
//
// Environment: SPEEDTEST_BENCH_SOCKS (proxy address), SPEEDTEST_BENCH_CA
// (PEM file of the root that signed the server's certificate).
// bench-libs: speedtest OpenSSL::SSL OpenSSL::Crypto
#include <openssl/pem.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "speedtest/engine_internal.h"
#include "speedtest/measure.h"

namespace speedtest {
namespace {

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<const Roots> loadCA(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return nullptr;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  std::vector<unsigned char> bytes(der, der + n);
  OPENSSL_free(der);
  RootEntry e{bytes, ""};
  auto built = Roots::Build(std::span<const RootEntry>(&e, 1));
  return built ? *built : nullptr;
}

void BM_MeasureDownload(benchmark::State& state) {
  const char* socks = std::getenv("SPEEDTEST_BENCH_SOCKS");
  const char* ca = std::getenv("SPEEDTEST_BENCH_CA");
  auto roots = ca ? loadCA(ca) : nullptr;
  if (socks == nullptr || roots == nullptr) {
    state.SkipWithError("set SPEEDTEST_BENCH_SOCKS and SPEEDTEST_BENCH_CA");
    return;
  }
  // Long enough a phase and large enough allowances that the link, not the
  // run's fixed limits, decides the figure.
  limits lim = defaultLimits();
  lim.phase = std::chrono::seconds(3);
  lim.payload = int64_t{16} << 30;
  lim.wire = int64_t{64} << 30;
  const std::string host(kBackends[0]);
  double mbps = 0, bytes = 0, cpu = 0;
  for (auto _ : state) {
    ContextPtr run = Context::WithTimeout(Context::Background(),
                                          std::chrono::seconds(60));
    budget wire(lim.wire);
    auto client = newClient(run, socks, roots, &wire, lim.probe);
    double before = cpuSeconds();
    int64_t wireBefore = wire.remaining();
    auto [fig, err] = measure(
        run, *client, host, "download", wire,
        [](double) { return common::Error(); }, {}, lim);
    cpu += cpuSeconds() - before;
    bytes += static_cast<double>(wireBefore - wire.remaining());
    client->CloseIdleConnections();
    run->Cancel();
    if (!err.ok()) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    mbps += fig;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["Mbps"] = mbps / n;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1 << 30));
  std::fprintf(stderr, "measure_mbps %.1f cpu_s_per_gib %.3f\n", mbps / n,
               cpu / (bytes / (1 << 30)));
}
BENCHMARK(BM_MeasureDownload)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace speedtest

BENCHMARK_MAIN();
