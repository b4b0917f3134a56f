// Blocks for the records tests and benchmarks, taken by the real core as the
// report session takes them: the state, texts and lines of the pass that
// took the block, before the reset.
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "record_sink.h"
#include "verification.h"

namespace recordstest {

// Ends this process at once, as a power cut or a kill would: no destructor,
// no buffer flushed. One definition per system.
[[noreturn]] void KillThisProcess();

// What RunThisProgram returns for a child that KillThisProcess ended.
inline constexpr int kKilled = -9;

// Runs this test program again with `args` and waits for it: its exit
// code, kKilled if it was killed, another negative value if it could not run.
int RunThisProgram(const std::vector<std::string>& args);

// Makes every later write to the open file `path` fail, as a failing disk
// would for that file alone; false where this system cannot.
bool BreakWritesTo(const std::string& path);

using Readings = std::array<const char*, poverka::kInputFields.size()>;

// The worked example (comma separator).
inline constexpr Readings kExample = {"150", "0",     "101,2",  "20,0",   "7,78",
                                      "777", "16,45", "12,345", "13,121", "360"};

struct BlockInput {
    std::string device;
    Readings readings = kExample;
    poverka::OutputSelector range = poverka::OutputSelector::Current4To20;
    poverka::OutputSelector divisor = poverka::OutputSelector::FrequencyDivisor1;
};

// A verification whose report has its header: blocks are taken into it.
inline poverka::Verification NewVerification() {
    poverka::Verification v;
    v.SetFormat(poverka::kCommaFormat);
    v.StartVerification();
    v.AppendReportHeader(poverka::Date{16, 12, 2026});
    return v;
}

inline poverka::TakenBlock Take(poverka::Verification& v, const BlockInput& input, std::size_t index,
                                std::int64_t takenUtcMs,
                                std::string journal = "report-2026-12-16_09-00-00.partial.txt",
                                std::string runId = "run-1") {
    using namespace poverka;
    TakenBlock b;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        v.LeaveField(kInputFields[i], input.readings[i]);
        b.inputTexts[i] = input.readings[i];
    }
    v.SelectOutput(input.range);
    v.SelectOutput(input.divisor);
    // The window's ticks: the pass that takes the block follows an earlier one.
    v.Recalculate();
    // What ">В отчет" does, with the record taken before the reset.
    v.Recalculate();
    v.CheckBlockComplete();
    b.state = v.state;
    for (std::size_t i = 0; i < kResultFieldCount; ++i)
        b.resultTexts[i] = v.Text(static_cast<ResultField>(i));
    b.verdict = v.DecideVerdict();
    b.currentRange = input.range;
    b.frequencyOutput = input.divisor;
    const std::size_t before = v.report.Lines().size();
    v.AppendReportBlock(input.device);
    v.report.Commit();
    v.ResetForNextDevice();
    b.lines.assign(v.report.Lines().begin() + std::ptrdiff_t(before), v.report.Lines().end());
    b.recordId = "rec-" + journal + "-" + std::to_string(index);
    b.runId = std::move(runId);
    b.journalName = std::move(journal);
    b.blockIndex = index;
    b.takenUtcMs = takenUtcMs;
    b.utcOffsetSeconds = 3 * 3600;
    b.reportDate = v.ReportDate();
    b.deviceNumber = input.device;
    return b;
}

// Hands the session's calls to the records, killing the process just before
// or just after they commit block `killBefore` / `killAfter`, or once they
// committed a recovered report.
class KillingSink : public poverka::RecordSink {
  public:
    explicit KillingSink(poverka::RecordSink& records) : records_(records) {}
    std::size_t killBefore = 0;
    std::size_t killAfter = 0;
    bool killAfterRecovered = false;

    void RunStarted(const poverka::RunInfo& run) override { records_.RunStarted(run); }
    bool BlockTaken(const poverka::TakenBlock& block) override {
        if (block.blockIndex == killBefore) KillThisProcess();
        const bool written = records_.BlockTaken(block);
        if (block.blockIndex == killAfter) KillThisProcess();
        return written;
    }
    bool Retry() override { return records_.Retry(); }
    std::size_t Pending() const override { return records_.Pending(); }
    void TakeoversKnown(const std::vector<poverka::Takeover>& links) override {
        records_.TakeoversKnown(links);
    }
    void ReportRecovered(const std::string& name, const std::vector<std::string>& lines) override {
        records_.ReportRecovered(name, lines);
        if (killAfterRecovered) KillThisProcess();
    }
    void RunEnded(const poverka::RunInfo& run, std::int64_t at) override {
        records_.RunEnded(run, at);
    }
    std::vector<poverka::RunInfo> UnendedRuns() override { return records_.UnendedRuns(); }
    std::vector<poverka::AnnulledBlock> Annulled(const std::vector<std::string>& journals) override {
        return records_.Annulled(journals);
    }
    bool AnnulNoted(const std::vector<std::string>& journals,
                    const poverka::NotedAnnulment& note, std::int64_t at) override {
        return records_.AnnulNoted(journals, note, at);
    }
    poverka::AnnulOutcome AnnulRecord(const std::string& id, const std::string& by,
                                      const std::string& reason, std::int64_t at,
                                      bool noted) override {
        return records_.AnnulRecord(id, by, reason, at, noted);
    }
    bool ReportCompleted(const poverka::RunInfo& run, const std::vector<std::string>& lines,
                         std::int64_t at) override {
        return records_.ReportCompleted(run, lines, at);
    }

  private:
    poverka::RecordSink& records_;
};

}  // namespace recordstest
