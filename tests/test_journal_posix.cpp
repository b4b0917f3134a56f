// The report session's tests that need POSIX: a child process killed at
// any moment (fork and SIGKILL), a file size limit, modes, owners, FIFOs and
// symlinks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.h"

using namespace poverka;
using namespace poverka::journal;
using namespace poverka::journal::testing;

namespace {

// Uses lstat, so a symlink would show its own mode and not its target's. The mask drops the file
// type but keeps setuid, setgid and sticky, so a stray special bit also breaks a comparison with
// 0700 or 0600. If lstat fails, the expectation is recorded and the zeroed struct gives 0.
int ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 07777);
}

TEST_F(SessionTest, TheFolderAndTheJournalAreTheUsersAlone) {
    auto run = StartRun(At(16, 10));
    Take(*run, "1");
    EXPECT_EQ(ModeOf(folder), 0700);
    EXPECT_EQ(ModeOf(run->session->JournalFile().Path()), 0600);
}

TEST_F(SessionTest, ARunWithoutABlockLeavesNoFileEvenWhenKilled) {
    // Killed: the session is never finished.
    for (bool finished : {true, false}) {
        auto run = StartRun(At(16, 10));
        if (finished) run->session->Finish();
    }
    // SIGKILL cannot be caught and runs no destructors, so the child leaves the folder just as a
    // crash would. The _exit after it keeps a child that somehow survived from running on into the
    // parent's part of the test.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto run = StartRun(At(16, 12));
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A killed run leaves the name it held (the earlier one's went at this start).
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_12-00-00.partial.tmp"});

    // Those, and header-only and empty journals of older versions, go at the
    // next start.
    WriteFile(folder + "/report-2026-12-10_08-00-00.partial.txt", ReportOf(0));
    WriteFile(folder + "/report-2026-12-10_09-00-00.partial.txt", "");
    // This one holds two whole blocks and is still expected to go unasked: under the .partial.tmp
    // name the contents do not count, unlike under .partial.txt.
    WriteFile(folder + "/report-2026-12-10_09-30-00.partial.tmp", ReportOf(2));
    auto run = StartRun(At(16, 13));
    EXPECT_TRUE(run->questions.empty());
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_13-00-00.partial.tmp"});
    run->session->Finish();
    EXPECT_TRUE(Files(folder).empty());
}

TEST_F(SessionTest, AFailedJournalStaysPartialAndIsOfferedAsFarAsItGoes) {
    // By default a write past the file size limit ends the process with SIGXFSZ. With the signal
    // ignored the write returns EFBIG instead, the error looked for below.
    std::signal(SIGXFSZ, SIG_IGN);
    {
        auto run = StartRun(At(16, 10));
        Take(*run, "1");
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // The limit is the journal's exact size after block 1, so the next append has no room for
        // even one byte and cannot leave a torn piece of block 2. Lowering the soft limit alone
        // lets the process raise it again without privileges.
        small.rlim_cur = run->session->JournalFile().BytesWritten();
        setrlimit(RLIMIT_FSIZE, &small);
        Take(*run, "2");
        Take(*run, "3");
        // The limit holds for the whole process, so it is lifted before the assertions: a failed
        // ASSERT returns at once and would leave it on for later tests.
        setrlimit(RLIMIT_FSIZE, &saved);
        // Blocks 2 and 3 both came after the limit, yet one failure is told.
        ASSERT_EQ(run->failures.size(), 1u);
        EXPECT_NE(run->failures[0].find(std::strerror(EFBIG)), std::string::npos) << run->failures[0];
        // The report in memory loses nothing: 3 lines plus 8 for each of the three blocks, 27 in
        // all.
        EXPECT_EQ(run->core.report.Lines().size(), 3u + 3 * 8);
        // Block 1 did reach the journal and is counted all the same, so this is not a count of
        // failed writes.
        EXPECT_EQ(run->session->UnkeptBlocks(), 3u);
        run->session->Finish();
    }
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_10-00-00.partial.txt"});
    auto next = StartRun(At(16, 11));
    ASSERT_EQ(next->questions.size(), 1u);
    // The comma is part of the match, so a count such as 12 would not pass for 1.
    EXPECT_NE(next->questions[0].find("блоков: 1,"), std::string::npos) << next->questions[0];
}

// With records, ">В отчет" writes the block's entry and the journal's lines
// before it syncs either. A write that fails, of either file, is told once;
// the report goes on, and the journal is offered as far as it was kept.
TEST_F(SessionTest, AFailedWriteBesideTheEntryIsToldOnce) {
    std::signal(SIGXFSZ, SIG_IGN);
    // In the first row 40 old blocks make the journal the larger file: block 1 brings it to 41,
    // and block 2 gets its entry but no place in the journal. That gives two entries and an offer
    // of 41. In the second row the journal starts empty and the entries file is the larger, so it
    // stops at one line.
    const struct {
        const char* what;
        int takenOver;        // blocks of an earlier journal taken over at the start
        bool entriesFail;     // the size limit is the entries file's, else the journal's
        std::size_t entries;  // lines of the run's entries file at the end
        const char* offered;  // what the next start offers; "" for nothing
    } rows[] = {
        {"the journal fails, its entry written", 40, false, 2, "блоков: 41,"},
        {"the entries fail, the journal goes on", 0, true, 1, ""},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row has a folder of its own, since the first row leaves a failed journal behind
        // that the second row's start would otherwise find.
        folder = root + "/" + std::to_string(++n) + "/state/poverka";
        MakeStateFolder();
        if (row.takenOver > 0)
            WriteFile(folder + "/report-2026-12-15_10-00-00.partial.txt", ReportOf(row.takenOver));
        FakeSink sink;
        auto run = StartRun(At(16, 10), true, &sink);
        Take(*run, "1");
        const std::string entries = folder + "/" + run->session->RunId() + ".entries";
        const std::size_t journalBytes = run->session->JournalFile().BytesWritten();
        const std::size_t entryBytes = ReadFile(entries).size();
        // The limit stops the one file and lets the other, smaller, grow.
        ASSERT_NE(entryBytes < journalBytes, row.entriesFail);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = row.entriesFail ? entryBytes : journalBytes;
        setrlimit(RLIMIT_FSIZE, &small);
        Take(*run, "2");
        Take(*run, "3");
        setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_EQ(run->failures.size(), 1u);
        EXPECT_NE(run->failures[0].find(std::strerror(EFBIG)), std::string::npos)
            << run->failures[0];
        EXPECT_EQ(run->session->JournalFile().Failed(), !row.entriesFail);
        // The count takes in the blocks taken over: 40 + 3 = 43 in the first row, 0 + 3 = 3 in the
        // second, where the journal itself did not fail.
        EXPECT_EQ(run->session->UnkeptBlocks(), std::size_t(row.takenOver) + 3);
        const std::string kept = ReadFile(entries);
        // Counts newlines, so an entry cut off before its line end would not count.
        EXPECT_EQ(std::size_t(std::count(kept.begin(), kept.end(), '\n')), row.entries);
        EXPECT_EQ(sink.blocks.size(), 3u);
        run->session->Finish();
        auto next = StartRun(At(16, 11), false);
        if (*row.offered == '\0') {
            EXPECT_TRUE(next->questions.empty());
        } else {
            ASSERT_EQ(next->questions.size(), 1u);
            EXPECT_NE(next->questions[0].find(row.offered), std::string::npos)
                << next->questions[0];
        }
    }
}

TEST_F(SessionTest, AKillAtAnyMomentOfTakingOverLeavesTheReportOfferedOnce) {
    // Killed after a growing delay, the take-over stops at ever later steps;
    // whatever step, the next start finds the same report, once.
    const std::string text = ReportOf(3000);
    const std::vector<std::string> lines = ReadReport(text).lines;
    // Microseconds. At 0 the child may die before it has touched the folder; at the long end it
    // may already sit in pause() with the take-over done. Both ends must give the same result as a
    // kill in between.
    for (int delayUs : {0, 200, 500, 1000, 2000, 4000, 7000, 10000, 15000, 25000, 40000, 80000}) {
        SCOPED_TRACE(delayUs);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        WriteFile(folder + "/report-2026-12-15_08-00-00.partial.txt", text);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            auto run = StartRun(At(16, 10));
            ::pause();
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delayUs));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping comes before the search, so the child is surely gone and its pid no longer names
        // a process.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::optional<Recovery> first = FindRecovery(folder);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->report.lines, lines);
        // The first recovery is still held here, so this search can turn up only another copy of
        // the report beside it.
        EXPECT_FALSE(FindRecovery(folder)) << "a second journal offered";
    }
}

// ---------------------------------------------------------------------------
// Only the user's own

TEST_F(SessionTest, HostileFoldersAndFilesAreRefusedAndLeftAlone) {
    // Giving a file to another user takes root, so rows marked needsRoot are skipped for anyone
    // else. The underscore keeps the name apart from the fixture's root folder.
    const bool root_ = ::geteuid() == 0;
    const std::string other = root + "/other";
    const std::string text = ReportOf(2);
    const std::string journalName = "report-2026-12-15_08-00-00.partial.txt";
    struct Row {
        const char* what;
        std::function<void()> make;
        bool folderRefused;  // a box and no journal
        bool offered;
        bool needsRoot;
    } rows[] = {
        {"a symlinked state folder", [&] {
             fs::create_directories(other);
             ::chmod(other.c_str(), 0755);
             fs::create_directories(root + "/state");
             fs::create_directory_symlink(other, folder);
         }, true, false, false},
        {"a folder of another user", [&] {
             fs::create_directories(folder);
             WriteFile(folder + "/" + journalName, text);
             ::chown((folder + "/" + journalName).c_str(), 65534, 65534);
             ::chown(folder.c_str(), 65534, 65534);
         }, true, false, true},
        {"mode 0777", [&] {
             // A folder that is the user's own but too open is not refused: the start narrows it
             // to 0700, as checked below, and still offers its journal.
             fs::create_directories(folder);
             ::chmod(folder.c_str(), 0777);
             WriteFile(folder + "/" + journalName, text);
         }, false, true, false},
        {"a journal of another user", [&] {
             fs::create_directories(folder);
             WriteFile(folder + "/" + journalName, text);
             ::chown((folder + "/" + journalName).c_str(), 65534, 65534);
         }, false, false, true},
        {"a journal readable by others", [&] {
             fs::create_directories(folder);
             WriteFile(folder + "/" + journalName, text, static_cast<fs::perms>(0644));
         }, false, false, false},
        {"a FIFO", [&] {
             // A plain open of a FIFO for reading waits until a writer comes, so a start that
             // opened it like a file would hang here.
             fs::create_directories(folder);
             ::mkfifo((folder + "/" + journalName).c_str(), 0600);
         }, false, false, false},
        {"a symlinked journal", [&] {
             fs::create_directories(folder);
             // The target is a readable report outside the folder, so following the link would
             // show up as a question.
             WriteFile(root + "/elsewhere.txt", text);
             fs::create_symlink(root + "/elsewhere.txt", folder + "/" + journalName);
         }, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && !root_) continue;
        std::error_code ignored;
        // remove_all deletes a symlink itself and not what it points to, so the first row's target
        // needs its own removal.
        fs::remove_all(root + "/state", ignored);
        fs::remove_all(other, ignored);
        row.make();
        struct stat before {};
        ::lstat((folder + "/" + journalName).c_str(), &before);
        auto run = StartRun(At(16, 10));
        EXPECT_EQ(run->questions.size(), row.offered ? 1u : 0u);
        Take(*run, "1");
        if (row.folderRefused) {
            ASSERT_EQ(run->failures.size(), 1u);
            EXPECT_TRUE(run->session->JournalFile().Failed());
            EXPECT_EQ(run->session->JournalFile().Path(), "");
        } else {
            // The streamed failures[0] is evaluated only when the expectation fails, that is, when
            // there is an element to read.
            EXPECT_TRUE(run->failures.empty()) << run->failures[0];
            EXPECT_EQ(ModeOf(folder), 0700);
        }
        if (!row.offered && !row.folderRefused) {
            struct stat after {};
            ASSERT_EQ(::lstat((folder + "/" + journalName).c_str(), &after), 0);
            // st_mode from lstat includes the file type, so a FIFO or link replaced by a regular
            // file would be noticed as well as a chmod.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        run->session->Finish();
        if (fs::exists(other)) {
            EXPECT_TRUE(Files(other).empty()) << "nothing written through the link";
            // Still 0755 means the narrowing to 0700 did not reach the target through the link.
            EXPECT_EQ(ModeOf(other), 0755);
        }
    }
}

}  // namespace
