// Shared helpers for the hand-run benchmarks: timing whole program runs and
// printing rows of the one benchmark table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vantrel::bench {

struct Sample {
  double median = 0, min = 0, max = 0;
};

inline Sample summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Sample s;
  if (values.empty()) return s;
  s.min = values.front();
  s.max = values.back();
  const size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

/// Times `run` `count` times (after `warmup` untimed runs); milliseconds.
inline Sample timeRuns(int count, int warmup, const std::function<void()>& run, int64_t (*now)()) {
  for (int i = 0; i < warmup; ++i) run();
  std::vector<double> values;
  values.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int64_t start = now();
    run();
    values.push_back(static_cast<double>(now() - start) / 1e6);
  }
  return summarize(std::move(values));
}

inline void printHeader() {
  std::printf("| %-48s | %10s | %10s | %10s | %-34s | %7s |\n", "benchmark", "median", "min", "max", "reference",
              "ratio");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str(), std::string(36, '-').c_str(),
              std::string(9, '-').c_str());
}

/// One row; `unit` follows each figure ("ms", "MiB", "/s"). The ratio is
/// this row's median over the reference's (0 prints "-").
inline void printRow(const std::string& name, const Sample& s, const std::string& unit, const std::string& reference,
                     double referenceMedian) {
  char median[32], min[32], max[32], ratio[32];
  std::snprintf(median, sizeof median, "%.3f %s", s.median, unit.c_str());
  std::snprintf(min, sizeof min, "%.3f %s", s.min, unit.c_str());
  std::snprintf(max, sizeof max, "%.3f %s", s.max, unit.c_str());
  if (referenceMedian > 0) {
    std::snprintf(ratio, sizeof ratio, "%.2f", s.median / referenceMedian);
  } else {
    std::snprintf(ratio, sizeof ratio, "-");
  }
  std::printf("| %-48s | %10s | %10s | %10s | %-34s | %7s |\n", name.c_str(), median, min, max, reference.c_str(),
              ratio);
  std::fflush(stdout);
}

}  // namespace vantrel::bench
