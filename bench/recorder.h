// The console reporter every benchmark program runs with: it prints as the
// plain console reporter does and keeps, for the ratios a program prints
// after its runs, each benchmark's adjusted real time and counters. With
// repetitions, the median stands for the benchmark.
#ifndef BENCH_RECORDER_H_
#define BENCH_RECORDER_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") {
        continue;
      }
      const std::string name = r.run_name.str();
      time_[name] = r.GetAdjustedRealTime();
      for (const auto& [key, c] : r.counters) counters_[name][key] = c.value;
    }
  }

  // The time of benchmark `name`, in its unit; 0 when it did not run.
  double time(const std::string& name) const {
    auto it = time_.find(name);
    return it == time_.end() ? 0 : it->second;
  }

  // Counter `key` of benchmark `name`; 0 when either is missing.
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0;
    auto c = it->second.find(key);
    return c == it->second.end() ? 0 : c->second;
  }

 private:
  std::map<std::string, double> time_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// Initializes the library, runs the benchmarks that the command line
// selects through a recorder, hands it to `printRatios` and shuts down.
template <typename PrintRatios>
int RunAndPrintRatios(int argc, char** argv, PrintRatios printRatios) {
  benchmark::Initialize(&argc, argv);
  recorder r;
  benchmark::RunSpecifiedBenchmarks(&r);
  printRatios(r);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // BENCH_RECORDER_H_
