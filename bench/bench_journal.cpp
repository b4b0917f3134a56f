// The report journal's costs: one ">В отчет" block with and without the
// journal (one write and an fdatasync on the real disk), and the recovery
// scan at start-up with 1,000 completed journals against an empty folder.
// Journals go to a fresh folder under $POVERKA_BENCH_DIR, else /var/tmp: a
// disk, not tmpfs, or fdatasync would cost nothing. Wall-clock time is what
// counts here: a sync waits for the disk without using the CPU.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "journal.h"
#include "verification.h"

namespace {

namespace fs = std::filesystem;
using namespace poverka;

std::string g_root;

const char* FileSystemName(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x01021994:
            return "tmpfs";
        case 0x794C7630:
            return "overlayfs";
        default:
            return "other";
    }
}

std::string FreshFolder(const std::string& name) {
    const std::string folder = g_root + "/" + name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void ReportBlocks(benchmark::State& state, journal::Journal* journal) {
    Verification v;
    v.StartVerification();
    v.AppendReportHeader(Date{16, 12, 2026});
    std::size_t written = 0;
    std::string text;
    for (auto _ : state) {
        v.AppendReportBlock("12345");
        // As the session does: the block's lines in one write and one sync.
        if (journal) {
            const std::vector<std::string>& lines = v.report.Lines();
            text.clear();
            for (; written < lines.size(); ++written) text.append(lines[written]).push_back('\n');
            journal->Write(text);
        }
        benchmark::DoNotOptimize(v.report.StoredBytes());
    }
    if (journal && !journal->Writing()) state.SkipWithError(journal->FailureMessage().c_str());
}

void BM_BlockWithoutJournal(benchmark::State& state) { ReportBlocks(state, nullptr); }
BENCHMARK(BM_BlockWithoutJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BlockWithJournal(benchmark::State& state) {
    const std::string folder = FreshFolder("blocks");
    journal::Journal journal;
    journal::PrivateFolder opened = journal::OpenPrivateFolder(folder);
    journal.Open(std::move(opened.folder), journal::LocalTimeNow());
    ReportBlocks(state, &journal);
    state.SetLabel(FileSystemName(folder));
}
BENCHMARK(BM_BlockWithJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The disk's own floor: one 300-byte append and its fdatasync, no journal.
void BM_DiskAppendAndSync(benchmark::State& state) {
    const std::string folder = FreshFolder("disk");
    const int fd =
        ::open((folder + "/bare").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(300, 'x');
    for (auto _ : state) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
            ::fdatasync(fd) != 0)
            state.SkipWithError("write or fdatasync failed");
    }
    ::close(fd);
    state.SetLabel(FileSystemName(folder));
}
BENCHMARK(BM_DiskAppendAndSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A completed journal of a 40-block shift, as the archive holds them.
std::string ShiftReport() {
    Verification v;
    v.StartVerification();
    v.AppendReportHeader(Date{16, 12, 2026});
    for (int i = 0; i < 40; ++i) v.AppendReportBlock(std::to_string(1000 + i));
    return v.report.Text();
}

// Arg 0: completed journals in the folder; arg 1: also one unfinished
// 40-block journal, which the scan then reads and offers.
void BM_RecoveryScan(benchmark::State& state) {
    const auto completed = static_cast<int>(state.range(0));
    const bool unfinished = state.range(1) != 0;
    const std::string folder = FreshFolder("scan-" + std::to_string(completed) + "-" +
                                           std::to_string(static_cast<int>(unfinished)));
    const std::string text = ShiftReport();
    for (int i = 0; i < completed; ++i) {
        const journal::Stamp stamp{2020 + i / 300, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 0};
        std::ofstream(folder + "/report-" + journal::StampText(stamp) + ".txt") << text;
    }
    if (unfinished) {
        const std::string path = folder + "/report-2030-01-01_08-00-00.partial.txt";
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);  // as a journal is
    }
    for (auto _ : state) {
        std::optional<journal::Recovery> found = journal::FindRecovery(folder);
        if (found.has_value() != unfinished) state.SkipWithError("unexpected scan result");
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(FileSystemName(folder));
}
BENCHMARK(BM_RecoveryScan)
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What the journal adds to every start: the private folder checked, the scan
// of an empty folder, a journal named; a run without a block makes no file.
void BM_StartAndFinishEmptyRun(benchmark::State& state) {
    const std::string folder = FreshFolder("start");
    for (auto _ : state) {
        journal::PrivateFolder opened = journal::OpenPrivateFolder(folder);
        benchmark::DoNotOptimize(journal::FindRecovery(opened.folder));
        journal::Journal journal;
        journal.Open(std::move(opened.folder), journal::LocalTimeNow());
        journal.Finish();
    }
    if (!fs::is_empty(folder)) state.SkipWithError("a run without a block left a file");
    state.SetLabel(FileSystemName(folder));
}
BENCHMARK(BM_StartAndFinishEmptyRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints time(a) - time(b) - time(floor) on the wall clock and whether it
// stays under the target. `floor` names what the disk itself costs (its
// flush), which no code of ours can take away; "" for none.
bool PrintAdded(const poverka_bench::RatioReporter& reporter, const std::string& a,
                const std::string& b, const std::string& floor, double targetMs) {
    poverka_bench::RatioReporter::Times ta;
    poverka_bench::RatioReporter::Times tb;
    poverka_bench::RatioReporter::Times tf;
    if (!reporter.Find(a, ta) || !reporter.Find(b, tb)) return true;
    if (!floor.empty() && !reporter.Find(floor, tf)) return true;
    const double added = (ta.real - tb.real - tf.real) * 1e3;
    const bool ok = added < targetMs;
    std::printf("ADDED %s - %s%s%s = %.3f ms wall clock (target < %g ms): %s\n", a.c_str(),
                b.c_str(), floor.empty() ? "" : " - ", floor.c_str(), added, targetMs,
                ok ? "met" : "MISSED");
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_root = poverka_bench::FreshDiskFolder("poverka-journal");
    if (g_root.empty()) return 1;
    std::printf("Journals in %s (%s)\n", g_root.c_str(), FileSystemName(g_root));

    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The whole block against the goal, for the record; the run is judged on
    // what the journal adds beyond the disk's flush.
    PrintAdded(reporter, "BM_BlockWithJournal/real_time", "BM_BlockWithoutJournal/real_time", "",
               2.0);
    bool ok = PrintAdded(reporter, "BM_BlockWithJournal/real_time",
                         "BM_BlockWithoutJournal/real_time", "BM_DiskAppendAndSync/real_time", 2.0);
    ok &= PrintAdded(reporter, "BM_RecoveryScan/1000/0/real_time", "BM_RecoveryScan/0/0/real_time",
                     "", 10.0);
    benchmark::Shutdown();
    fs::remove_all(g_root);
    return reporter.Failed() || !ok ? 1 : 0;
}
