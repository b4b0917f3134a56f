// The report session killed on Windows: a child process (this test program
// again, running one test) is ended by TerminateProcess at a chosen moment,
// and the next start must find the report exactly once.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.h"

using namespace poverka;
using namespace poverka::journal;
using namespace poverka::journal::testing;

namespace {

// What the child is told: the folder, and the take-over step after which it
// ends itself (kBeforeABlock: right after the start; kAfterABlock: it takes
// one block and waits to be killed).
constexpr const char* kFolderVariable = "POVERKA_TEST_KILL_FOLDER";
constexpr const char* kStepVariable = "POVERKA_TEST_KILL_STEP";
constexpr int kBeforeABlock = -1;
constexpr int kAfterABlock = -2;

[[noreturn]] void KillSelf() {
    TerminateProcess(GetCurrentProcess(), 9);
    for (;;) Sleep(INFINITE);
}

// Starts this program's ChildRun test in a process of its own.
std::optional<PROCESS_INFORMATION> StartChild(const std::string& folder, int step) {
    wchar_t exe[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return std::nullopt;
    SetEnvironmentVariableA(kFolderVariable, folder.c_str());
    SetEnvironmentVariableA(kStepVariable, std::to_string(step).c_str());
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=SessionKill.ChildRun";
    // The child's own test output goes nowhere.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = nowhere;
    startup.hStdError = nowhere;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(nowhere);
    SetEnvironmentVariableA(kFolderVariable, nullptr);
    SetEnvironmentVariableA(kStepVariable, nullptr);
    if (!started) return std::nullopt;
    return process;
}

// Waits until the child is gone. True when it was killed (exit code 9).
bool Reap(const PROCESS_INFORMATION& process) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code == 9;
}

// Runs the child until it ends itself at `step`. True when it did.
bool RunKilledChild(const std::string& folder, int step) {
    const std::optional<PROCESS_INFORMATION> child = StartChild(folder, step);
    return child && Reap(*child);
}

class SessionKill : public SessionTest {};

// The child's part; does nothing when run on its own.
TEST_F(SessionKill, ChildRun) {
    const char* killFolder = std::getenv(kFolderVariable);
    const char* step = std::getenv(kStepVariable);
    if (killFolder == nullptr || step == nullptr) return;
    std::error_code ignored;
    fs::remove_all(root, ignored);  // the fixture's own, unused here
    folder = killFolder;
    const int at = std::atoi(step);
    onAdoptStep = [at](AdoptStep reached) {
        if (static_cast<int>(reached) == at) KillSelf();
    };
    auto run = StartRun(At(16, 10));
    if (at == kBeforeABlock) KillSelf();
    if (at == kAfterABlock) {
        Take(*run, "1");
        Sleep(INFINITE);
    }
    std::exit(3);  // the take-over never reached the step
}

TEST_F(SessionKill, ALiveRunsJournalIsNotOfferedUntilItIsKilled) {
    MakeStateFolder();
    const std::optional<PROCESS_INFORMATION> child = StartChild(folder, kAfterABlock);
    ASSERT_TRUE(child);
    // The journal comes into being whole, with its first block.
    const std::string journal = folder + "/report-2026-12-16_10-00-00.partial.txt";
    for (int i = 0; i < 1200 && !fs::exists(journal); ++i) Sleep(50);
    const bool written = fs::exists(journal);
    EXPECT_TRUE(written) << "the child wrote no journal";
    EXPECT_FALSE(FindRecovery(folder)) << "a live instance's journal offered";
    EXPECT_TRUE(ProcessAlive(long(child->dwProcessId)));
    TerminateProcess(child->hProcess, 9);
    ASSERT_TRUE(Reap(*child));
    EXPECT_FALSE(ProcessAlive(long(child->dwProcessId)));
    if (!written) return;
    std::optional<Recovery> offered = FindRecovery(folder);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->report.blocks, 1u);
    EXPECT_FALSE(offered->unreadTail);
}

TEST_F(SessionKill, AKilledRunWithoutABlockLeavesOnlyTheNameItHeld) {
    ASSERT_TRUE(RunKilledChild(folder, kBeforeABlock));
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_10-00-00.partial.tmp"});
    // The next start removes it, and its own run without a block leaves nothing.
    auto run = StartRun(At(16, 13));
    EXPECT_TRUE(run->questions.empty());
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_13-00-00.partial.tmp"});
    run->session->Finish();
    EXPECT_TRUE(Files(folder).empty());
}

TEST_F(SessionKill, AKillAtAnyStepOfTakingOverLeavesTheReportOfferedOnce) {
    const std::string text = ReportOf(30);
    const std::vector<std::string> lines = ReadReport(text).lines;
    for (const AdoptStep step : {AdoptStep::CopySynced, AdoptStep::LinksKept, AdoptStep::OldKept,
                                 AdoptStep::Switched, AdoptStep::Named}) {
        SCOPED_TRACE(static_cast<int>(step));
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        MakeStateFolder();
        WriteFile(folder + "/report-2026-12-15_08-00-00.partial.txt", text);
        ASSERT_TRUE(RunKilledChild(folder, static_cast<int>(step)));
        std::optional<Recovery> first = FindRecovery(folder);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->report.lines, lines);
        EXPECT_FALSE(FindRecovery(folder)) << "a second journal offered";
        // Taken over by the next start, it is offered no more.
        first.reset();
        auto next = StartRun(At(16, 11));
        EXPECT_EQ(next->questions.size(), 1u);
        EXPECT_EQ(next->core.report.Text(), text);
        next->session->Finish();
        EXPECT_FALSE(FindRecovery(folder));
    }
}

// A symbolic link in the folder's place or a journal's is never followed.
TEST_F(SessionKill, LinksAreRefusedAndLeftAlone) {
    const std::string other = root + "/other";
    const std::string journalName = "report-2026-12-15_08-00-00.partial.txt";
    struct Row {
        const char* what;
        bool folderRefused;
    } rows[] = {{"a linked state folder", true}, {"a linked journal", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::error_code ignored;
        fs::remove_all(root + "/state", ignored);
        fs::remove_all(other, ignored);
        fs::create_directories(other);
        WriteFile(other + "/" + journalName, ReportOf(2));
        // Without the developer mode Windows lets only administrators link.
        const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
        const std::string link = row.folderRefused ? folder : folder + "/" + journalName;
        const std::string target = row.folderRefused ? other : other + "/" + journalName;
        if (row.folderRefused)
            fs::create_directories(root + "/state");
        else
            MakeStateFolder();
        CreateSymbolicLinkW(fs::path(link).wstring().c_str(), fs::path(target).wstring().c_str(),
                            (row.folderRefused ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | unprivileged);
        // Wine 8 reports success and makes nothing.
        const DWORD made = GetFileAttributesW(fs::path(link).wstring().c_str());
        if (made == INVALID_FILE_ATTRIBUTES || (made & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            GTEST_SKIP() << "no symbolic link can be made here";
        auto run = StartRun(At(16, 10));
        EXPECT_TRUE(run->questions.empty());
        Take(*run, "1");
        EXPECT_EQ(run->failures.size(), row.folderRefused ? 1u : 0u);
        run->session->Finish();
        EXPECT_EQ(Files(other), std::vector<std::string>{journalName})
            << "written through the link";
        EXPECT_EQ(ReadFile(other + "/" + journalName), ReportOf(2));
    }
}

}  // namespace
