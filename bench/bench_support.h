// The console reporter plus what the figures are judged by: the time of one
// benchmark against another (the median when repetitions ran) and whether
// any run failed its own checks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") median_[name] = seconds;
            } else {
                last_[name] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration: the median of the repetitions, else the last run.
    bool Seconds(const std::string& name, double& seconds) const {
        if (auto it = median_.find(name); it != median_.end()) {
            seconds = it->second;
            return true;
        }
        if (auto it = last_.find(name); it != last_.end()) {
            seconds = it->second;
            return true;
        }
        return false;
    }

    // Prints time(numerator) / time(denominator) and whether it lies within
    // [minRatio, maxRatio]; a ratio outside fails the run. Nothing is printed
    // when either benchmark was filtered out.
    void PrintRatio(const std::string& numerator, const std::string& denominator, double minRatio,
                    double maxRatio) {
        double a = 0;
        double b = 0;
        if (!Seconds(numerator, a) || !Seconds(denominator, b) || b <= 0) return;
        const double ratio = a / b;
        const bool ok = ratio >= minRatio && ratio <= maxRatio;
        if (!ok) failed_ = true;
        std::printf("RATIO %s / %s = %.2f (target %g..%g): %s\n", numerator.c_str(),
                    denominator.c_str(), ratio, minRatio, maxRatio, ok ? "met" : "MISSED");
        std::fflush(stdout);
    }

    bool Failed() const { return failed_; }

  private:
    std::map<std::string, double> median_;
    std::map<std::string, double> last_;
    bool failed_ = false;
};

}  // namespace poverka_bench
