// Benchmarks of the calculation core: one recalculation pass, the number
// texts, a report block with the reset (alone and as the report button takes
// it), and the coefficient fit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "numtext.h"
#include "verification.h"

using namespace poverka;

namespace {

// The inputs of the worked example: every guard passes, every text is a
// real number.
void LoadWorkedExample(Verification& v) {
    v.StartVerification();
    v.SelectOutput(OutputSelector::Current4To20);
    v.SelectOutput(OutputSelector::FrequencyDivisor1);
    const std::pair<InputField, const char*> inputs[] = {
        {InputField::SensorBase, "100"},           {InputField::WaterTemperature, "20"},
        {InputField::MeasuredTransitTime, "67,5"}, {InputField::IndicatorFlow, "7,76"},
        {InputField::MeasuredFrequency, "776"},    {InputField::MeasuredCurrent, "16,42"},
        {InputField::VolumeStart, "10"},           {InputField::VolumeEnd, "11,293"},
        {InputField::MeasureDuration, "600"},
    };
    for (const auto& [field, text] : inputs) v.LeaveField(field, text);
    v.Recalculate();
    v.Recalculate();
}

// A steady pass: the inputs stay, so the ten texts are formatted and found
// unchanged.
void BM_RecalculatePass(benchmark::State& state) {
    Verification v;
    LoadWorkedExample(v);
    for (auto _ : state) {
        v.Recalculate();
        benchmark::DoNotOptimize(v.state);
    }
    if (v.Text(ResultField::CalculatedFlow) != "7,7570")
        state.SkipWithError("unexpected flow text");
}
BENCHMARK(BM_RecalculatePass);

// A pass after the transit time changed: every dependent text is replaced.
void BM_RecalculatePassInputChanged(benchmark::State& state) {
    Verification v;
    LoadWorkedExample(v);
    int changes = 0;
    v.SetTextListener([&](ResultField, const std::string&) { ++changes; });
    const double times[2] = {67.5, 68.25};
    std::size_t i = 0;
    for (auto _ : state) {
        v.state.measuredTransitTime = times[i ^= 1];
        v.Recalculate();
        benchmark::DoNotOptimize(v.state);
    }
    state.counters["texts_changed_per_pass"] =
        benchmark::Counter(changes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecalculatePassInputChanged);

// Values of the kinds the window shows: results, small errors, a large
// value in scientific form, a negative.
const double kFormatValues[] = {1482.2882, 0.0544501250, 7.75701890, 775.701890, 16.4112302,
                                2.675,     123456789.0,  -0.005,     1e-7,       99999999.5};

void BM_FormatFixed(benchmark::State& state) {
    const int decimals = static_cast<int>(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) {
        std::string s = FormatFixed(kFormatValues[i], decimals, kCommaFormat);
        benchmark::DoNotOptimize(s);
        if (++i == std::size(kFormatValues)) i = 0;
    }
}
BENCHMARK(BM_FormatFixed)->Arg(2)->Arg(4);

void BM_FormatGeneral(benchmark::State& state) {
    const double values[] = {1423.903855609435,
                             3.8415044862697747,
                             -0.03205331155006369,
                             5.554535553059157e-05,
                             1551.0,
                             1.0 / 3};
    std::size_t i = 0;
    for (auto _ : state) {
        std::string s = FormatGeneral(values[i], kCommaFormat);
        benchmark::DoNotOptimize(s);
        if (++i == std::size(values)) i = 0;
    }
}
BENCHMARK(BM_FormatGeneral);

void BM_ParseNumber(benchmark::State& state) {
    const char* texts[] = {"0", "67,5", "1482,2882", " 12,5 ", "11,293", "2,5e-3", "600"};
    std::size_t i = 0;
    for (auto _ : state) {
        long double x = ParseNumber(texts[i], kCommaFormat);
        benchmark::DoNotOptimize(x);
        if (++i == std::size(texts)) i = 0;
    }
}
BENCHMARK(BM_ParseNumber);

// ">В отчет" without the window: eight lines, the verdict and the reset.
// The report keeps growing; it is replaced now and then, since a run can
// take more blocks than its capacity holds.
void BM_AppendReportBlockAndReset(benchmark::State& state) {
    Verification v;
    LoadWorkedExample(v);
    v.AppendReportHeader(Date{15, 12, 2024});
    std::size_t blocks = 0;
    for (auto _ : state) {
        v.AppendReportBlock("12345");
        v.ResetForNextDevice();
        benchmark::DoNotOptimize(v.state);
        if (++blocks % 20000 == 0) {
            // Start a fresh report well before the capacity is reached.
            state.PauseTiming();
            v.report = ReportText{};
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_AppendReportBlockAndReset);

// The report button as the window runs it: the pass, the completeness check,
// the block, the commit and the reset. Each iteration puts the worked
// example's record back first, as the operator would type it again.
void BM_TakeReportBlock(benchmark::State& state) {
    Verification v;
    LoadWorkedExample(v);
    const VerificationState typed = v.state;
    v.AppendReportHeader(Date{15, 12, 2024});
    std::size_t commits = 0;
    v.report.AddCommitListener([&] { ++commits; });
    std::size_t blocks = 0;
    for (auto _ : state) {
        v.state = typed;
        for (InputField f : kInputFields) v.NoteTyped(f);
        v.NoteDeviceNumberTyped();
        v.TakeReportBlock({"12345"});
        benchmark::DoNotOptimize(v.state);
        if (++blocks % 20000 == 0) {
            state.PauseTiming();
            v.report = ReportText{};
            v.report.AddCommitListener([&] { ++commits; });
            state.ResumeTiming();
        }
    }
    if (commits != blocks) state.SkipWithError("a block was not taken");
    if (!v.report.Lines().empty() && v.report.Lines().back() != kVerdictFit)
        state.SkipWithError("unexpected verdict");
}
BENCHMARK(BM_TakeReportBlock);

// The preview of a tick with "Время" being edited: the click's checks and
// pass on a copy of the record. Goal: under 50 us.
void BM_PreviewFieldBeingEdited(benchmark::State& state) {
    Verification v;
    LoadWorkedExample(v);
    for (InputField f : kInputFields) v.NoteTyped(f);
    v.NoteDeviceNumberTyped();
    BlockRequest shown{"12345"};
    const char* texts[] = {"100", "0", "67,5", "20", "7,76", "776", "16,42", "10", "11,293", "601"};
    for (std::size_t i = 0; i < kInputFields.size(); ++i) shown.texts[i] = texts[i];
    BlockPreview preview{};
    for (auto _ : state) {
        preview = v.Preview(shown, InputField::MeasureDuration);
        benchmark::DoNotOptimize(preview);
    }
    if (preview == BlockPreview::NoReadings) state.SkipWithError("the preview refused the block");
}
BENCHMARK(BM_PreviewFieldBeingEdited);

// The fit: stopping after the first sweep that changes no bit, against all
// 50,000,001 sweeps. Both must end on the same four doubles.
FitResult g_settled;
FitResult g_all;

void BM_FitUntilSettled(benchmark::State& state) {
    Verification v;
    for (auto _ : state) {
        g_settled = v.FitHighTemperatureSet(FitSweeps::UntilSettled);
        benchmark::DoNotOptimize(g_settled);
    }
    state.counters["sweeps"] = static_cast<double>(g_settled.sweepsRun);
}
BENCHMARK(BM_FitUntilSettled)->Unit(benchmark::kMillisecond);

void BM_FitAllSweeps(benchmark::State& state) {
    Verification v;
    for (auto _ : state) {
        g_all = v.FitHighTemperatureSet(FitSweeps::All);
        benchmark::DoNotOptimize(g_all);
    }
    state.counters["sweeps"] = static_cast<double>(g_all.sweepsRun);
    if (g_settled.sweepsRun != 0 &&
        std::memcmp(&g_settled.coefficients, &g_all.coefficients, sizeof g_all.coefficients) != 0)
        state.SkipWithError("the settled fit and the full fit differ");
}
BENCHMARK(BM_FitAllSweeps)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_FitAllSweeps/iterations:1", "BM_FitUntilSettled", 500.0, 1e300);
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}
