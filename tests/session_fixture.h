// The report session's tests on every platform: a session of its own core
// in a fresh state folder, a fake of the records, the worked example's block.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "journal.h"
#include "report_session.h"
#include "verification.h"

namespace poverka::journal::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A journal's mode by default.
inline void WriteFile(const std::string& path, const std::string& content,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary) << content;
    std::error_code ignored;
    fs::permissions(path, mode, ignored);
}

inline std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder, ignored))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Local time 16.12.2026 at `hour`:`minute`:`second`, UTC+3.
inline Moment At(int day, int hour, int minute = 0, int second = 0) {
    constexpr std::int64_t k2026_12_01 = 1796083200;  // 2026-12-01 00:00:00 UTC
    const std::int64_t local = k2026_12_01 + (day - 1) * 86400 + hour * 3600 + minute * 60 + second;
    return Moment{(local - 3 * 3600) * 1000, 3 * 3600};
}

// The report text of a run with `blocks` blocks, as the core writes it.
inline std::string ReportOf(int blocks, Date date = {15, 12, 2026}, int first = 1) {
    Verification v;
    v.StartVerification();
    v.AppendReportHeader(date);
    for (int i = 0; i < blocks; ++i) v.AppendReportBlock(std::to_string(first + i));
    return v.report.Text();
}

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hex.
inline bool IsUuidV4(const std::string& id) {
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
}

class FakeSink : public RecordSink {
  public:
    std::vector<std::string> calls;
    std::vector<TakenBlock> blocks;
    int refuse = 0;                  // the next `refuse` writes of a block fail
    std::deque<TakenBlock> waiting;  // the sink's own queue, as the store keeps it
    void RunStarted(const RunInfo& run) override { calls.push_back("started " + run.journalName); }
    bool BlockTaken(const TakenBlock& block) override {
        waiting.push_back(block);
        return Retry();
    }
    bool Retry() override {
        while (!waiting.empty()) {
            if (refuse > 0) {
                --refuse;
                calls.push_back("refused " + waiting.front().deviceNumber);
                return false;
            }
            calls.push_back("block " + waiting.front().deviceNumber);
            blocks.push_back(waiting.front());
            waiting.pop_front();
        }
        return true;
    }
    std::size_t Pending() const override { return waiting.size(); }
    void ReportRecovered(const std::string& name, const std::vector<std::string>& lines) override {
        calls.push_back("recovered " + name + " " + std::to_string(lines.size()));
    }
    void RunEnded(const RunInfo&, std::int64_t) override { calls.push_back("ended"); }
    std::vector<RunInfo> unended;
    std::vector<RunInfo> UnendedRuns() override { return unended; }
    bool ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                         std::int64_t) override {
        calls.push_back("completed " + run.journalName + " " + std::to_string(lines.size()));
        return true;
    }
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < 100 && root.empty(); ++attempt) {
            const fs::path made = base / ("poverka-session-test-" + std::to_string(random()));
            if (fs::create_directory(made)) root = made.string();
        }
        ASSERT_FALSE(root.empty());
        folder = root + "/state/poverka";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A session of its own core, started, answering the recovery question
    // with `takeOver`.
    struct Run {
        Verification core;
        std::unique_ptr<ReportSession> session;
        std::vector<std::string> questions;
        std::vector<std::string> failures;
        Moment now;
    };
    std::unique_ptr<Run> StartRun(Moment now, bool takeOver = true, RecordSink* sink = nullptr,
                                  std::size_t capacity = ReportText::kDefaultCapacityBytes) {
        auto run = std::make_unique<Run>();
        run->now = now;
        run->core.StartVerification();
        run->core.report.SetCapacityBytes(capacity);
        Run* r = run.get();
        ReportSession::Settings settings;
        settings.folder = folder;
        settings.clock = [r] { return r->now; };
        settings.records = sink;
        settings.onAdoptStep = onAdoptStep;
        ReportSession::Operator op;
        op.askRecovery = [r, takeOver](const RecoveryOffer&, const std::string& question) {
            r->questions.push_back(question);
            return takeOver;
        };
        op.showFailure = [r](const std::string& m) { r->failures.push_back(m); };
        run->session = std::make_unique<ReportSession>(run->core, settings, op);
        run->session->Start();
        return run;
    }

    // The worked example's readings, then ">В отчет".
    static void Take(Run& run, const std::string& device) {
        Verification& v = run.core;
        v.SelectOutput(OutputSelector::Current4To20);
        v.Recalculate();  // the speed of sound, as the window's first tick leaves it
        const std::pair<InputField, const char*> readings[] = {
            {InputField::SensorBase, "150"},        {InputField::MeasuredTransitTime, "101,2"},
            {InputField::WaterTemperature, "20"},   {InputField::IndicatorFlow, "7,78"},
            {InputField::MeasuredFrequency, "777"}, {InputField::MeasuredCurrent, "16,45"},
            {InputField::VolumeStart, "12,345"},    {InputField::VolumeEnd, "13,121"},
            {InputField::MeasureDuration, "360"}};
        BlockEntry entry;
        for (const auto& [field, text] : readings) {
            v.EnterField(field, text);
            entry.request.texts[static_cast<std::size_t>(field)] = text;
        }
        v.NoteDeviceNumberTyped();
        entry.request.deviceNumber = device;
        entry.currentRange = OutputSelector::Current4To20;
        run.session->TakeBlock(entry);
    }

    // The state folder as the program makes it: private, so that a later
    // start trusts what the test leaves in it.
    void MakeStateFolder() { ASSERT_TRUE(OpenPrivateFolder(folder).folder.IsOpen()); }

    std::string root;
    std::string folder;
    // Runs after each step of a take-over (where a test kills the process).
    std::function<void(AdoptStep)> onAdoptStep;
};

}  // namespace poverka::journal::testing
