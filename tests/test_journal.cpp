#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "journal.h"
#include "verification.h"

namespace fs = std::filesystem;
using namespace poverka::journal;

namespace {

constexpr Stamp kEarly{2026, 12, 16, 4, 23, 41};
constexpr Stamp kLate{2026, 12, 17, 9, 5, 0};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

int ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 07777);
}

// What "left untouched" means: same kind, same bytes (or link target), same mtime.
struct Snapshot {
    mode_t type = 0;
    std::string bytes;
    timespec mtime{};
    static Snapshot Of(const std::string& path) {
        Snapshot s;
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        s.type = st.st_mode & S_IFMT;
        s.mtime = st.st_mtim;
        if (S_ISREG(st.st_mode)) s.bytes = ReadFile(path);
        if (S_ISLNK(st.st_mode)) s.bytes = fs::read_symlink(path).string();
        return s;
    }
    friend bool operator==(const Snapshot& a, const Snapshot& b) {
        return a.type == b.type && a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec &&
               a.mtime.tv_nsec == b.mtime.tv_nsec;
    }
};

// The report of a run as the core makes it: the header, then `blocks`
// blocks, fit and not fit in turn. Device numbers include an empty one and
// one pasted with a line break, which the journal must carry whole.
std::vector<std::string> CoreReport(int blocks) {
    poverka::Verification v;
    v.StartVerification();
    v.AppendReportHeader(poverka::Date{16, 12, 2026});
    const char* devices[] = {"1001", "17\n18", "", "A-77 "};
    for (int i = 0; i < blocks; ++i) {
        v.state.flowError = i % 2 == 0 ? 0.0 : 1.0;
        v.AppendReportBlock(devices[i % 4]);
    }
    return v.report.Lines();
}

std::string WithoutLastLineEnd(std::string text) {
    text.pop_back();
    return text;
}

std::vector<std::string> Head(const std::vector<std::string>& lines, std::size_t count) {
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count)};
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/poverka-journal-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root + "/state/poverka";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string Name(const Stamp& stamp, const char* ending) {
        return folder + "/report-" + StampText(stamp) + ending;
    }

    // A journal of a run that died: written through Journal, never finished.
    std::string CrashedJournal(const Stamp& stamp, const std::vector<std::string>& lines) {
        Journal journal;
        EXPECT_TRUE(journal.Start(folder, stamp));
        for (const std::string& line : lines) journal.AppendLine(line);
        return journal.Path();
    }

    std::string root;
    std::string folder;
};

TEST_F(JournalTest, FileIsTheReportTextByteForByteAndReadsBackWhole) {
    poverka::Verification v;
    v.StartVerification();
    Journal journal;
    ASSERT_TRUE(journal.Start(folder, kEarly));
    v.report.AddListener([&](const std::string& line) { journal.AppendLine(line); });
    v.AppendReportHeader(poverka::Date{16, 12, 2026});
    const char* devices[] = {"1001", "17\n18", "", "A-77 "};
    for (int i = 0; i < 4; ++i) {
        v.state.flowError = i % 2 == 0 ? 0.0 : 1.0;
        v.AppendReportBlock(devices[i]);
    }
    EXPECT_EQ(journal.Blocks(), 4u);
    EXPECT_EQ(journal.Path(), Name(kEarly, ".partial.txt"));
    EXPECT_EQ(ReadFile(journal.Path()), v.report.Text());

    journal = Journal();  // the run dies here
    const std::optional<Recovery> found = FindRecovery(folder);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lines, v.report.Lines());
    EXPECT_EQ(found->blocks, 4u);
    EXPECT_EQ(found->droppedLines, 0u);
    EXPECT_EQ(found->start, kEarly);
    EXPECT_EQ(found->path, Name(kEarly, ".partial.txt"));
}

TEST_F(JournalTest, StructureTextsAreTheCoresOwn) {
    EXPECT_EQ(kVerdictFit, poverka::kVerdictFit);
    EXPECT_EQ(kVerdictNotFit, poverka::kVerdictNotFit);
    const std::vector<std::string> lines = CoreReport(1);
    ASSERT_EQ(lines.size(), kHeaderLines + kBlockLines);
    EXPECT_EQ(lines[0], kHeaderTitle);
    EXPECT_EQ(lines[1], kHeaderSubtitle);
    EXPECT_TRUE(lines[2].starts_with(kHeaderDatePrefix));
    EXPECT_EQ(lines[3], kBlockFirstLine);
    EXPECT_TRUE(lines[4].starts_with(kBlockSecondLinePrefix));
}

TEST_F(JournalTest, FolderAndFileAreOwnerOnly) {
    const mode_t saved = ::umask(022);
    {
        Journal journal;
        ASSERT_TRUE(journal.Start(folder, kEarly));
        EXPECT_EQ(ModeOf(folder), 0700);
        EXPECT_EQ(ModeOf(root + "/state"), 0700);  // a missing parent, made too
        EXPECT_EQ(ModeOf(journal.Path()), 0600);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    {
        Journal journal;
        ASSERT_TRUE(journal.Start(folder, kLate));
        EXPECT_EQ(ModeOf(folder), 0700);  // ours, so tightened
    }
    if (::geteuid() == 0) {  // someone else's folder is left as it is
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
        Journal journal;
        ASSERT_TRUE(journal.Start(folder, kLate));
        EXPECT_EQ(ModeOf(folder), 0755);
    }
    ::umask(saved);
}

TEST_F(JournalTest, FinishedRunIsArchivedAndNotOffered) {
    const std::vector<std::string> lines = CoreReport(2);
    Journal journal;
    ASSERT_TRUE(journal.Start(folder, kEarly));
    for (const std::string& line : lines) journal.AppendLine(line);
    ASSERT_TRUE(journal.Finish());
    EXPECT_FALSE(fs::exists(Name(kEarly, ".partial.txt")));
    EXPECT_EQ(ReadFile(Name(kEarly, ".txt")), Joined(lines));
    EXPECT_FALSE(journal.Writing());
    EXPECT_FALSE(FindRecovery(folder));

    // A run that reported no block leaves nothing behind.
    ASSERT_TRUE(journal.Start(folder, kLate));
    for (const std::string& line : Head(lines, kHeaderLines)) journal.AppendLine(line);
    ASSERT_TRUE(journal.Finish());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(JournalTest, RunsOfTheSameSecondGetTheirOwnFiles) {
    const std::vector<std::string> lines = CoreReport(1);
    Journal first;
    ASSERT_TRUE(first.Start(folder, kEarly));
    for (const std::string& line : lines) first.AppendLine(line);
    ASSERT_TRUE(first.Finish());  // report-<stamp>.txt now exists
    Journal second, third;
    ASSERT_TRUE(second.Start(folder, kEarly));
    ASSERT_TRUE(third.Start(folder, kEarly));
    EXPECT_EQ(second.Path(), folder + "/report-" + StampText(kEarly) + "-2.partial.txt");
    EXPECT_EQ(third.Path(), folder + "/report-" + StampText(kEarly) + "-3.partial.txt");
    EXPECT_EQ(ReadFile(Name(kEarly, ".txt")), Joined(lines));
}

TEST_F(JournalTest, TornTailGivesBackTheCompleteBlocks) {
    const std::vector<std::string> report = CoreReport(4);
    const std::size_t two = kHeaderLines + 2 * kBlockLines;
    const std::vector<std::string> third(report.begin() + two, report.begin() + two + kBlockLines);
    std::vector<std::string> shortBlock = third;
    shortBlock.erase(shortBlock.begin() + 4);
    struct Row {
        const char* what;
        std::string content;
        std::size_t blocks;  // 0: not offered
        std::size_t dropped;
    } rows[] = {
        {"whole", Joined(Head(report, two)), 2, 0},
        {"five lines of a third block", Joined(Head(report, two + 5)), 2, 5},
        {"verdict without its line end", WithoutLastLineEnd(Joined(Head(report, two + 8))), 2, 8},
        {"half a line", Joined(Head(report, two + 2)) + "времени распр", 2, 3},
        {"a block cut short, then a whole one", Joined(Head(report, two + 3)) + Joined(third), 2,
         3 + 8},
        {"a block short of a line", Joined(Head(report, two)) + Joined(shortBlock), 2, 7},
        {"binary after the blocks", Joined(Head(report, two)) + std::string("\0\xff\xfe\n", 4), 2,
         1},
        {"header and a torn block", Joined(Head(report, kHeaderLines + 7)), 0, 0},
        {"header only", Joined(Head(report, kHeaderLines)), 0, 0},
        {"torn header", Joined(Head(report, 2)) + "Дата", 0, 0},
    };
    fs::create_directories(folder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = Name(kEarly, ".partial.txt");
        WriteFile(path, row.content);
        const std::optional<Recovery> found = FindRecovery(folder);
        EXPECT_EQ(found.has_value(), row.blocks > 0);
        if (found) {
            EXPECT_EQ(found->blocks, row.blocks);
            EXPECT_EQ(found->droppedLines, row.dropped);
            EXPECT_EQ(found->lines, Head(report, kHeaderLines + row.blocks * kBlockLines));
        }
        EXPECT_EQ(ReadFile(path), row.content);
    }
}

TEST_F(JournalTest, ForeignAndUnreadableEntriesAreSkippedAndLeftAlone) {
    const std::vector<std::string> report = CoreReport(2);
    const std::string valid = CrashedJournal(kEarly, report);  // the oldest: offered
    std::string notUtf8 = Joined(report);
    notUtf8.replace(notUtf8.find("1001"), 4, "10\xff\x31");
    const std::string outside = root + "/elsewhere.txt";
    WriteFile(outside, Joined(report));

    // Each newer than the valid journal, so skipping one must go on to it.
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    std::vector<Row> rows = {
        {"report-2026-12-20_00-00-01.partial.txt",
         [](const std::string& p) { WriteFile(p, std::string("\177ELF\0\0\1\n\377", 9)); }},
        {"report-2026-12-20_00-00-02.partial.txt",
         [](const std::string& p) { WriteFile(p, "Список покупок\nмолоко\n"); }},
        {"report-2026-12-20_00-00-03.partial.txt",
         [&](const std::string& p) { WriteFile(p, notUtf8); }},
        {"report-2026-12-20_00-00-04.partial.txt",
         [](const std::string& p) { fs::create_directory(p); }},
        {"report-2026-12-20_00-00-05.partial.txt",
         [&](const std::string& p) { fs::create_symlink(outside, p); }},
        {"report-2026-12-20_00-00-06.partial.txt",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        // Names of another shape are not journals of unfinished runs at all.
        {"report-2026-13-01_00-00-00.partial.txt",
         [&](const std::string& p) { WriteFile(p, Joined(report)); }},
        {"report-2026-12-20_00-00-08.partial.txt~",
         [&](const std::string& p) { WriteFile(p, Joined(report)); }},
        {"report-2026-12-20_00-00-09-02.partial.txt",
         [&](const std::string& p) { WriteFile(p, Joined(report)); }},
        {"notes.partial.txt", [&](const std::string& p) { WriteFile(p, Joined(report)); }},
    };
    if (::geteuid() != 0)  // root reads it all the same
        rows.push_back({"report-2026-12-20_00-00-07.partial.txt", [&](const std::string& p) {
                            WriteFile(p, Joined(report));
                            ASSERT_EQ(::chmod(p.c_str(), 0), 0);
                        }});
    std::vector<Snapshot> before;
    for (const Row& row : rows) {
        row.make(folder + "/" + row.name);
        before.push_back(Snapshot::Of(folder + "/" + row.name));
    }

    const std::optional<Recovery> found = FindRecovery(folder);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, valid);
    EXPECT_EQ(found->lines, report);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(Snapshot::Of(folder + "/" + rows[i].name) == before[i]) << rows[i].name;
    EXPECT_EQ(ReadFile(outside), Joined(report));
}

TEST_F(JournalTest, LockedJournalsAreNotOffered) {
    const std::vector<std::string> report = CoreReport(1);
    Journal live;
    ASSERT_TRUE(live.Start(folder, kEarly));
    for (const std::string& line : report) live.AppendLine(line);
    EXPECT_FALSE(FindRecovery(folder)) << "a live instance's journal";

    live = Journal();
    std::optional<Recovery> asked = FindRecovery(folder);
    ASSERT_TRUE(asked);
    EXPECT_FALSE(FindRecovery(folder)) << "a journal another instance is offering";
    asked.reset();
    EXPECT_TRUE(FindRecovery(folder));
}

TEST_F(JournalTest, DecliningLeavesTheOldJournalUntouched) {
    std::vector<std::string> torn = CoreReport(3);
    torn.resize(torn.size() - 2);
    const std::string old = CrashedJournal(kEarly, torn);
    const Snapshot before = Snapshot::Of(old);
    {
        std::optional<Recovery> asked = FindRecovery(folder);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->droppedLines, kBlockLines - 2);
        Journal next;  // "No": a new report starts beside it
        ASSERT_TRUE(next.Start(folder, kLate));
    }
    EXPECT_TRUE(Snapshot::Of(old) == before);
    const std::optional<Recovery> again = FindRecovery(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, old);
}

TEST_F(JournalTest, TakeOverWritesTheRecoveredLinesFirstAndRetiresTheOld) {
    const std::vector<std::string> report = CoreReport(3);
    std::vector<std::string> torn = report;
    torn.resize(kHeaderLines + 2 * kBlockLines + 4);
    const std::string old = CrashedJournal(kEarly, torn);
    const Snapshot before = Snapshot::Of(old);
    std::optional<Recovery> asked = FindRecovery(folder);
    ASSERT_TRUE(asked);

    Journal next;
    ASSERT_TRUE(next.Start(folder, kLate));
    next.AppendLine(kHeaderTitle);
    EXPECT_FALSE(next.TakeOver(*asked)) << "before the recovered lines are written";
    EXPECT_TRUE(Snapshot::Of(old) == before);

    ASSERT_TRUE(next.Start(folder, kLate));
    for (const std::string& line : asked->lines) next.AppendLine(line);
    ASSERT_TRUE(next.TakeOver(*asked));
    const std::string retired = Name(kEarly, ".recovered.txt");
    EXPECT_EQ(asked->path, retired);
    EXPECT_FALSE(fs::exists(old));
    Snapshot after = Snapshot::Of(retired);
    EXPECT_TRUE(after == before) << "renamed, never rewritten";

    // The journal goes on after the recovered lines.
    const std::vector<std::string> block(report.end() - kBlockLines, report.end());
    for (const std::string& line : block) next.AppendLine(line);
    EXPECT_EQ(next.Blocks(), 3u);
    const std::string path = next.Path();
    next = Journal();  // this run dies too: its journal is the one offered now
    const std::optional<Recovery> found = FindRecovery(folder);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, path);
    std::vector<std::string> expected = Head(report, kHeaderLines + 2 * kBlockLines);
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(found->lines, expected);
    EXPECT_EQ(ReadFile(path), Joined(expected));
}

TEST_F(JournalTest, FailureIsReportedOnceAndLaterCallsDoNothing) {
    WriteFile(root + "/file", "x");
    struct Row {
        const char* what;
        std::function<bool(Journal&)> start;
        std::string message;
    } rows[] = {
        {"the folder's parent is a regular file",
         [&](Journal& j) { return j.Start(root + "/file/poverka", kEarly); },
         "Журнал отчета не записывается: " + root + "/file/poverka: " + std::strerror(ENOTDIR) +
             "; отчет хранится только в окне"},
        {"a disk that takes no data", [](Journal& j) { return j.StartAtFile("/dev/full"); },
         std::string("Журнал отчета не записывается: /dev: ") + std::strerror(ENOSPC) +
             "; отчет хранится только в окне"},
    };
    const std::vector<std::string> report = CoreReport(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> messages;
        Journal journal([&](const std::string& m) { messages.push_back(m); });
        row.start(journal);
        for (const std::string& line : report) journal.AppendLine(line);
        journal.Commit();
        journal.Finish();
        EXPECT_EQ(messages, std::vector<std::string>{row.message});
        EXPECT_TRUE(journal.Failed());
        EXPECT_EQ(journal.FailureMessage(), row.message);
    }
    EXPECT_EQ(ReadFile(root + "/file"), "x");
}

TEST_F(JournalTest, RunKilledMidBlockIsOfferedWithItsCompleteBlocks) {
    const std::vector<std::string> report = CoreReport(4);
    const std::size_t written = kHeaderLines + 3 * kBlockLines + 4;
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        Journal journal;
        if (!journal.Start(folder, kEarly)) ::_exit(1);
        for (std::size_t i = 0; i < written; ++i) journal.AppendLine(report[i]);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::optional<Recovery> found = FindRecovery(folder);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->blocks, 3u);
    EXPECT_EQ(found->droppedLines, 4u);
    EXPECT_EQ(found->lines, Head(report, kHeaderLines + 3 * kBlockLines));
}

TEST(StateFolder, FromTheEnvironment) {
    struct Row {
        const char* xdg;
        const char* home;
        const char* folder;
    } rows[] = {
        {"/data/state", "/home/lab", "/data/state/poverka"},
        {"/data/state//", "/home/lab", "/data/state/poverka"},
        {nullptr, "/home/lab", "/home/lab/.local/state/poverka"},
        {"", "/home/lab/", "/home/lab/.local/state/poverka"},
        {"state", "/home/lab", "/home/lab/.local/state/poverka"},
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StateFolder(row.xdg, row.home), row.folder)
            << (row.xdg ? row.xdg : "null") << " " << (row.home ? row.home : "null");
}

}  // namespace
