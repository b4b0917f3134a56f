// The console reporter plus what the figures are judged by: the time of one
// benchmark against another (the median when repetitions ran) and whether
// any run failed its own checks. Ratios are judged on CPU time, which other
// processes on a shared machine do not inflate; the wall-clock ratio is
// printed beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace poverka_bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Plain text: the output is read from logs as often as from a terminal.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) failed_ = true;
            const std::string name = run.run_name.str();
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const Times times{run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") median_[name] = times;
            } else {
                last_[name] = times;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    struct Times {
        double real = 0;  // seconds per iteration
        double cpu = 0;
    };

    // The median of the repetitions, else the last run.
    bool Find(const std::string& name, Times& times) const {
        if (auto it = median_.find(name); it != median_.end()) {
            times = it->second;
            return true;
        }
        if (auto it = last_.find(name); it != last_.end()) {
            times = it->second;
            return true;
        }
        return false;
    }

    // Prints time(numerator) / time(denominator) and whether it lies within
    // [minRatio, maxRatio]; a ratio outside fails the run. Nothing is printed
    // when either benchmark was filtered out.
    void PrintRatio(const std::string& numerator, const std::string& denominator, double minRatio,
                    double maxRatio) {
        Times a;
        Times b;
        if (!Find(numerator, a) || !Find(denominator, b) || b.cpu <= 0 || b.real <= 0) return;
        const double ratio = a.cpu / b.cpu;
        const bool ok = ratio >= minRatio && ratio <= maxRatio;
        if (!ok) failed_ = true;
        std::printf("RATIO %s / %s = %.2f CPU time, %.2f wall clock (target %g..%g): %s\n",
                    numerator.c_str(), denominator.c_str(), ratio, a.real / b.real, minRatio,
                    maxRatio, ok ? "met" : "MISSED");
        std::fflush(stdout);
    }

    // Wall clock: time(numerator) / time(denominator) at most maxRatio, for
    // work that waits on the disk rather than the CPU. A miss fails the run.
    void PrintWallRatio(const std::string& numerator, const std::string& denominator,
                        double maxRatio) {
        Times a;
        Times b;
        if (!Find(numerator, a) || !Find(denominator, b) || b.real <= 0) return;
        const double ratio = a.real / b.real;
        const bool ok = ratio <= maxRatio;
        if (!ok) failed_ = true;
        std::printf("RATIO %s / %s = %.2f wall clock (%.1f / %.1f us; target at most %g): %s\n",
                    numerator.c_str(), denominator.c_str(), ratio, a.real * 1e6, b.real * 1e6,
                    maxRatio, ok ? "met" : "MISSED");
        std::fflush(stdout);
    }

    bool Failed() const { return failed_; }

  private:
    std::map<std::string, Times> median_;
    std::map<std::string, Times> last_;
    bool failed_ = false;
};

// A fresh folder of this run on a disk, not tmpfs, where a sync costs what it
// costs: under $POVERKA_BENCH_DIR, else /var/tmp, named `stem`-XXXXXX. Empty,
// with the reason on standard error, when it cannot be made.
inline std::string FreshDiskFolder(const char* stem) {
    const char* base = std::getenv("POVERKA_BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/" + stem + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return {};
    }
    return pattern;
}

}  // namespace poverka_bench
