// The report session and its journal, without any window: what counts as
// kept, what a journal holds and when it is complete, what a later start
// offers back, and which folders and files it trusts. On every platform;
// the tests that kill a child process or need POSIX modes and owners are in
// test_journal_posix.cpp.
#include <gtest/gtest.h>

#include <algorithm>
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

// ---------------------------------------------------------------------------
// What counts as kept

TEST_F(SessionTest, OnlyTheBlocksOfASnapshotThatSucceededAreKept) {
    // T take a block, S snapshot, K the last snapshot succeeded, F it failed.
    struct Row {
        // One letter per step, run left to right. In "STK" the snapshot is taken before the block,
        // so it holds 0 blocks and marking it kept leaves 1 unkept.
        const char* steps;
        std::size_t unkept;
    } rows[] = {
        {"", 0},       {"TT", 2},        {"TTSK", 0},  {"TTSTK", 1}, {"TTSF", 2},
        {"TSKTSF", 1}, {"TSTSKK", 0},    {"STK", 1},   {"TTSKTTSF", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steps);
        std::error_code ignored;
        // Each row needs an empty folder: the rows end without Finish, so the journal of the row
        // before would be offered to the next run and its blocks would be counted there too.
        fs::remove_all(folder, ignored);
        auto run = StartRun(At(16, 10));
        // Holds the latest snapshot, since each S replaces the one before. In "TSTSKK" both K
        // steps mark the second snapshot, which has 2 blocks, and marking it twice changes
        // nothing. A row must have an S before its first K, as K dereferences this.
        std::optional<ReportSession::Snapshot> snapshot;
        int device = 0;
        // F matches no branch below: a failed snapshot is one that is never marked kept. In
        // "TTSKTTSF" the first two blocks are kept and the last two stay unkept.
        for (const char* s = row.steps; *s; ++s) {
            if (*s == 'T') Take(*run, std::to_string(++device));
            if (*s == 'S') snapshot = run->session->TakeSnapshot();
            if (*s == 'K') run->session->MarkKept(*snapshot);
        }
        EXPECT_EQ(run->session->UnkeptBlocks(), row.unkept);
        // Blocks counts every block taken, kept or not, so marking a snapshot kept must not lower
        // it.
        EXPECT_EQ(run->session->Blocks(), std::size_t(device));
    }
}

TEST_F(SessionTest, ASnapshotHoldsTheReportAsItWasThen) {
    auto run = StartRun(At(16, 10));
    Take(*run, "1");
    const ReportSession::Snapshot snapshot = run->session->TakeSnapshot();
    Take(*run, "2");
    EXPECT_EQ(snapshot.blocks, 1u);
    // The report only grew after the snapshot, so the older text must be an exact beginning of the
    // newer one.
    EXPECT_TRUE(run->core.report.Text().starts_with(snapshot.text));
    EXPECT_EQ(ReadReport(snapshot.text).blocks, 1u);
    EXPECT_EQ(snapshot.firstDate, (Date{16, 12, 2026}));
}

// ---------------------------------------------------------------------------
// The journal

TEST_F(SessionTest, JournalIsTheReportAndIsCompletedAtANormalEnd) {
    auto run = StartRun(At(16, 10, 20, 30));
    // No journal before the first block: only its name, held by an empty file.
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_10-20-30.partial.tmp"});
    EXPECT_EQ(ReadFile(folder + "/report-2026-12-16_10-20-30.partial.tmp"), "");
    // A line break inside the device number must not make the journal and the report differ.
    Take(*run, "17\n18");
    Take(*run, "19");
    const std::string path = run->session->JournalFile().Path();
    EXPECT_EQ(path, folder + "/report-2026-12-16_10-20-30.partial.txt");
    EXPECT_EQ(ReadFile(path), run->core.report.Text());
    // JournalFileNow turns the name a journal had while its run was going into the name the file
    // has now. During the run the two are the same.
    EXPECT_EQ(run->session->JournalFileNow("report-2026-12-16_10-20-30.partial.txt"),
              "report-2026-12-16_10-20-30.partial.txt");
    run->session->Finish();
    EXPECT_EQ(Files(folder), std::vector<std::string>{"report-2026-12-16_10-20-30.txt"});
    // A later start, after Finish has renamed the journal from .partial.txt to .txt: a completed
    // journal raises no question, and its old name still leads to the file.
    auto next = StartRun(At(16, 11));
    EXPECT_TRUE(next->questions.empty());
    EXPECT_EQ(next->session->JournalFileNow("report-2026-12-16_10-20-30.partial.txt"),
              "report-2026-12-16_10-20-30.txt");
    // A name with no journal in the folder comes back unchanged.
    EXPECT_EQ(next->session->JournalFileNow("report-2026-12-01_10-00-00.partial.txt"),
              "report-2026-12-01_10-00-00.partial.txt");
}

TEST_F(SessionTest, RecordsHearOfEveryBlockInOrderAfterTheJournal) {
    FakeSink sink;
    // The sink refuses this many calls and then accepts again, so with 1 only the first attempt at
    // the next block fails.
    sink.refuse = 1;
    auto run = StartRun(At(16, 10), true, &sink);
    Take(*run, "1");  // refused: kept back
    EXPECT_EQ(run->session->QueuedRecords(), 1u);
    Take(*run, "2");  // 1 goes first, then 2
    EXPECT_EQ(run->session->QueuedRecords(), 0u);
    sink.refuse = 1;
    Take(*run, "3");
    // The queue can also be emptied without a new block: the retry delivers block 3 and returns
    // true.
    EXPECT_TRUE(run->session->RetryRecords());
    run->session->Finish();
    const std::string name = "report-2026-12-16_10-00-00.partial.txt";
    // Every attempt is logged, refused ones too. Block 1 is delivered before block 2 although it
    // failed first, and the end is reported last, after the queue has emptied.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"started " + name, "refused 1", "block 1",
                                                    "block 2", "refused 3", "block 3", "ended"}));
    ASSERT_EQ(sink.blocks.size(), 3u);
    const TakenBlock& b = sink.blocks[1];
    EXPECT_TRUE(IsUuidV4(b.recordId)) << b.recordId;
    EXPECT_TRUE(IsUuidV4(b.runId)) << b.runId;
    // The record ID is new for each block, while the run ID is shared by all blocks of the
    // session.
    EXPECT_NE(b.recordId, sink.blocks[0].recordId);
    EXPECT_EQ(b.runId, run->session->RunId());
    EXPECT_EQ(b.journalName, name);
    // The index counts from 1, so the second block taken has index 2.
    EXPECT_EQ(b.blockIndex, 2u);
    EXPECT_EQ(b.takenUtcMs, At(16, 10).utcMs);
    EXPECT_EQ(b.utcOffsetSeconds, 3 * 3600);
    EXPECT_EQ(b.reportDate, (Date{16, 12, 2026}));
    EXPECT_EQ(b.inputTexts[0], "150");
    EXPECT_EQ(b.currentRange, OutputSelector::Current4To20);
    // The state before the reset, the texts as shown.
    EXPECT_EQ(b.state.measuredCurrent, 16.45);
    // A value calculated from the inputs is still there, which shows that the state was copied
    // before taking the block cleared it.
    EXPECT_NE(b.state.calculatedFlow, 0.0);
    EXPECT_EQ(b.resultTexts[static_cast<std::size_t>(ResultField::CalculatedFlow)],
              run->core.Text(ResultField::CalculatedFlow));
    ASSERT_EQ(b.lines.size(), 8u);
    EXPECT_EQ(b.lines[1], "Погрешность при измерении:  RK371 № 2");
    // The verdict is held twice, as a value and as the block's last line, and the two must agree.
    EXPECT_EQ(b.verdict == Verdict::Fit, b.lines[7] == kVerdictFit);
}

TEST_F(SessionTest, ARunWithRecordsStillQueuedAtItsEndIsHandedBackAtTheNextStart) {
    FakeSink sink;
    RunInfo first;
    {
        auto run = StartRun(At(16, 10), true, &sink);
        Take(*run, "1");
        // Far more refusals than this run makes calls, so block 2 is still queued when Finish is
        // called.
        sink.refuse = 100;  // the records fail until the program ends
        Take(*run, "2");
        // Taken before Finish renames the journal: the records know the run by its .partial.txt
        // name, and the next start has to find the completed file from that name.
        first = RunInfo{run->session->RunId(), run->session->JournalFile().Name(), 0, 0};
        run->session->Finish();
    }
    // Finish does not report the end while a record is queued. A run without an end is what tells
    // the next start that its records may be incomplete.
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "ended"), 0);
    // The next start: the records name the run without an end; its journal
    // was completed, so it is handed back whole (heading + 2 blocks); a run
    // whose journal is gone is skipped.
    sink.refuse = 0;
    // Cleared so that the list compared below holds only what the next start does.
    sink.calls.clear();
    // What the sink answers when asked for runs without an end. The first has a completed journal
    // of 19 lines, 3 of heading and 2 x 8 of blocks; the second has no file and must leave no call
    // behind.
    sink.unended = {first, RunInfo{"gone", "report-2026-12-01_08-00-00.partial.txt", 0, 0}};
    auto next = StartRun(At(16, 11), true, &sink);
    // The sink's own queue goes first; then the run's blocks come back
    // whole from the entries their clicks wrote (a record written already is
    // written once), then the report.
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"started report-2026-12-16_11-00-00.partial.txt",
                                        "block 2", "block 1", "block 2",
                                        "completed " + first.journalName + " 19"}));
    EXPECT_TRUE(next->questions.empty());
    // With every record written, a run ends.
    Take(*next, "3");
    // The queue is empty this time, so Finish reports the end, unlike in the first run.
    next->session->Finish();
    EXPECT_EQ(sink.calls.back(), "ended");
}

TEST_F(SessionTest, AnAnnulmentNoteIsJournaledAndUnkeptUntilAPrintHoldsIt) {
    FakeSink sink;
    auto run = StartRun(At(16, 10), true, &sink);
    Take(*run, "1");
    Take(*run, "2");
    const ReportSession::Snapshot before = run->session->TakeSnapshot();
    run->session->MarkKept(before);
    EXPECT_FALSE(run->session->Unkept());
    // The session's own run ID is enough, whatever journal name comes with it.
    EXPECT_TRUE(run->session->HoldsRecord(run->session->RunId(), "any"));
    // Neither the run nor the journal belongs to this report, as nothing was taken over.
    EXPECT_FALSE(run->session->HoldsRecord("another run", "report-2026-12-15_08-00-00.partial.txt"));

    // The reason contains a line break, which has to become a space: the note is one line of the
    // report, and a second line would upset reading the report back.
    run->session->AppendAnnulment("1", 1, "номер\nнабран неверно");
    const std::vector<std::string>& lines = run->core.report.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{" ", "Блок № 1 (блок 1 отчета) аннулирован: номер набран неверно"}));
    EXPECT_EQ(ReadFile(run->session->JournalFile().Path()), run->core.report.Text());
    // A note is not a block, so the count of unkept blocks stays 0 while Unkept turns true. Code
    // that asks whether anything would be lost needs Unkept, not the count.
    EXPECT_EQ(run->session->UnkeptBlocks(), 0u);
    EXPECT_TRUE(run->session->Unkept());
    run->session->MarkKept(before);  // printed before the note: not on that paper
    EXPECT_TRUE(run->session->Unkept());
    run->session->MarkKept(run->session->TakeSnapshot());
    EXPECT_FALSE(run->session->Unkept());
    // A block after the note goes on the journal whole.
    Take(*run, "3");
    EXPECT_EQ(ReadFile(run->session->JournalFile().Path()), run->core.report.Text());

    // A full report takes no half note.
    const std::string text = run->core.report.Text();
    // Room for a part of the note only: its blank first line takes 1 + 2 = 3 of the 10 spare
    // bytes, the text line needs far more. Neither line may stay, in the report or in the journal.
    run->core.report.SetCapacityBytes(run->core.report.StoredBytes() + 10);
    EXPECT_THROW(run->session->AppendAnnulment("2", 2, "ошибка"), ELineInsertionError);
    EXPECT_EQ(run->core.report.Text(), text);
    EXPECT_EQ(ReadFile(run->session->JournalFile().Path()), text);

    // Killed: the next run takes the report over with its note, and its
    // records are this report's blocks too.
    const std::string oldName = run->session->JournalFile().Name();
    // The session goes without Finish, so the journal keeps its .partial.txt name as after a kill.
    // The report lives on in the core, hence its listeners are dropped before the session is.
    run->core.report.ClearListeners();
    run->session.reset();
    auto next = StartRun(At(16, 12), true, &sink);
    ASSERT_EQ(next->questions.size(), 1u);
    EXPECT_EQ(next->core.report.Text(), text);
    // Three blocks: the note is taken over with the text but not counted.
    EXPECT_EQ(next->session->Blocks(), 3u);
    // The run ID given here matches no run, so the record is recognised by the name of the journal
    // that was taken over.
    EXPECT_TRUE(next->session->HoldsRecord("the killed run", oldName));
}

// ---------------------------------------------------------------------------
// One heading per day

TEST_F(SessionTest, ABlockOfANewDayComesUnderItsOwnHeading) {
    auto run = StartRun(At(16, 23, 59, 58));
    Take(*run, "1");
    // The session reads the time from here, so the next block falls on the 17th, three seconds
    // after the start of the run.
    run->now = At(17, 0, 0, 1);
    Take(*run, "2");
    Take(*run, "3");
    const ReadReportResult read = ReadReport(run->core.report.Text());
    EXPECT_EQ(read.headings, 2u);
    EXPECT_EQ(read.blocks, 3u);
    // Index 13: 3 heading lines and 8 lines of the first block come before the second heading,
    // whose third line is the date.
    EXPECT_EQ(run->core.report.Lines()[3 + 8 + 2], "Дата поверки:17.12.2026г.");
    EXPECT_EQ(run->session->TakeSnapshot().firstDate, (Date{16, 12, 2026}));
    const std::string journal = ReadFile(run->session->JournalFile().Path());
    EXPECT_EQ(journal, run->core.report.Text());
    run.reset();  // killed

    // Taken over the next day: both headings back, a third for today.
    FakeSink sink;
    auto next = StartRun(At(18, 9), true, &sink);
    ASSERT_EQ(next->questions.size(), 1u);
    EXPECT_NE(next->questions[0].find("отчет от 16.12.2026 (дней поверки: 2, последний 17.12.2026), блоков: 3, приборы № 1 - № 3."),
              std::string::npos)
        << next->questions[0];
    // Taking over adds no heading for the 18th by itself; that one comes with the first block of
    // the day, below.
    EXPECT_EQ(next->core.report.Text(), journal);
    // The report date is that of the last heading, the first report date that of the first one.
    EXPECT_EQ(next->core.ReportDate(), (Date{17, 12, 2026}));
    EXPECT_EQ(next->core.FirstReportDate(), (Date{16, 12, 2026}));
    Take(*next, "4");
    EXPECT_EQ(ReadReport(next->core.report.Text()).headings, 3u);
    EXPECT_EQ(ReadFile(next->session->JournalFile().Path()), next->core.report.Text());
    // Blocks taken over count as unkept whatever happened to them in the old run: 3 from the
    // journal and 1 new.
    EXPECT_EQ(next->session->UnkeptBlocks(), 4u);
    // The second call, after the one for the start of the new run. The number is the lines taken
    // over: heading 3, block 8, heading 3, two blocks 16, together 30.
    EXPECT_EQ(sink.calls[1], "recovered report-2026-12-16_23-59-58.partial.txt " +
                                 std::to_string(3 + 8 + 3 + 16));
}

// ---------------------------------------------------------------------------
// Taking over

TEST_F(SessionTest, TakingOverIsExactAndLeavesOneJournalToOffer) {
    MakeStateFolder();
    const std::string old = folder + "/report-2026-12-15_08-00-00.partial.txt";
    // Three whole blocks and the first 2 lines of a fourth, as when writing stopped inside a
    // block. Those are the 2 dropped lines that the question names.
    const std::string text = ReportOf(3) + " \nПогрешность при измерении:  RK371 № 9\n";
    WriteFile(old, text);
    {
        // Declining must leave the old journal as it is, so that the next start offers it again.
        auto declined = StartRun(At(16, 9), false);
        ASSERT_EQ(declined->questions.size(), 1u);
        EXPECT_NE(declined->questions[0].find("отброшено строк: 2."), std::string::npos);
    }
    EXPECT_EQ(ReadFile(old), text);
    auto run = StartRun(At(16, 10));
    ASSERT_EQ(run->questions.size(), 1u);
    EXPECT_EQ(run->core.report.Text(), ReportOf(3));
    EXPECT_EQ(run->session->UnkeptBlocks(), 3u);
    // Beside the journal, the take-over it stands at the end of.
    EXPECT_EQ(Files(folder), (std::vector<std::string>{"report-2026-12-15_08-00-00.recovered.txt",
                                                       "report-2026-12-16_10-00-00.partial.txt",
                                                       "report-2026-12-16_10-00-00.takeovers"}));
    // One line per take-over, with tabs between the new journal, the old journal and the number of
    // blocks taken, here 3.
    EXPECT_EQ(
        ReadFile(folder + "/report-2026-12-16_10-00-00.takeovers"),
        "report-2026-12-16_10-00-00.partial.txt\treport-2026-12-15_08-00-00.partial.txt\t3\n");
    // The old file keeps all its bytes, with the 2 dropped lines, while the new journal holds
    // whole blocks only.
    EXPECT_EQ(ReadFile(folder + "/report-2026-12-15_08-00-00.recovered.txt"), text);
    EXPECT_EQ(ReadFile(run->session->JournalFile().Path()), ReportOf(3));
    // Records name the journal their block was written to; it is now kept
    // under another name.
    EXPECT_EQ(run->session->JournalFileNow("report-2026-12-15_08-00-00.partial.txt"),
              "report-2026-12-15_08-00-00.recovered.txt");
    Take(*run, "4");
    EXPECT_EQ(ReadFile(run->session->JournalFile().Path()), run->core.report.Text());
}

TEST_F(SessionTest, AKillDuringTakingOverLeavesExactlyOneJournalOffered) {
    // The states a kill can leave, step by step of the take-over.
    const std::string text = ReportOf(3);
    const std::string oldName = "report-2026-12-15_08-00-00";
    struct Row {
        const char* step;
        std::function<void(const std::string&)> leave;
    } rows[] = {
        {"the new journal half written", [&](const std::string& f) {
             // The old journal is still in place and the .tmp is cut short, so the offer must come
             // from the old one.
             WriteFile(f + "/" + oldName + ".partial.txt", text);
             WriteFile(f + "/report-2026-12-16_10-00-00.partial.tmp", text.substr(0, 500));
         }},
        {"the old bytes linked as recovered", [&](const std::string& f) {
             WriteFile(f + "/" + oldName + ".partial.txt", text);
             // Two names for the same bytes. The .recovered.txt name must not be offered as a
             // second report.
             fs::create_hard_link(f + "/" + oldName + ".partial.txt",
                                  f + "/" + oldName + ".recovered.txt");
             WriteFile(f + "/report-2026-12-16_10-00-00.partial.tmp", text);
         }},
        {"the new journal in the old one's place", [&](const std::string& f) {
             // Again one .partial.txt beside a .recovered.txt, now as two separate files, and it
             // still carries the old run's name.
             WriteFile(f + "/" + oldName + ".recovered.txt", text);
             WriteFile(f + "/" + oldName + ".partial.txt", text);
         }},
        {"renamed to the new run", [&](const std::string& f) {
             // The old name is gone, and the journal of the interrupted take-over is itself the
             // one to offer.
             WriteFile(f + "/" + oldName + ".recovered.txt", text);
             WriteFile(f + "/report-2026-12-16_10-00-00.partial.txt", text);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        MakeStateFolder();
        row.leave(folder);
        auto run = StartRun(At(16, 11));
        ASSERT_EQ(run->questions.size(), 1u);
        EXPECT_EQ(run->core.report.Text(), text);
        run->session->Finish();
        // Nothing is offered after that: one report, taken over once.
        auto next = StartRun(At(16, 12));
        EXPECT_TRUE(next->questions.empty());
        // The .tmp files of the killed run must have been cleared away; only the one holding the
        // live run's name may be there.
        for (const std::string& name : Files(folder))
            if (name != "report-2026-12-16_12-00-00.partial.tmp") {  // the live run's name
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
            }
    }
}

TEST_F(SessionTest, AJournalLargerThanTheReportIsOfferedAsFarAsItFits) {
    MakeStateFolder();
    const std::string text = ReportOf(50);
    WriteFile(folder + "/report-2026-12-15_08-00-00.partial.txt", text);
    std::size_t capacity = 0;
    const ReadReportResult whole = ReadReport(text);
    // The report counts 2 bytes per line beyond its text. This adds up the 3 heading lines and 10
    // blocks of 8, 83 lines in all.
    for (std::size_t i = 0; i < 3 + 10 * 8; ++i) capacity += whole.lines[i].size() + 2;
    // The 5 spare bytes would take the blank line that opens block 11 (1 + 2 = 3) but not the
    // block, so the take-over has to stop at a block's end: 10 taken, 40 left out.
    auto run = StartRun(At(16, 10), true, nullptr, capacity + 5);
    ASSERT_EQ(run->questions.size(), 1u);
    EXPECT_NE(run->questions[0].find("блоков: 10,"), std::string::npos) << run->questions[0];
    EXPECT_NE(run->questions[0].find("не войдут блоков: 40."), std::string::npos);
    EXPECT_EQ(run->core.report.Text(), ReportOf(10));
    EXPECT_EQ(ReadFile(run->session->JournalFile().Path()), ReportOf(10));
    // The whole old journal is kept as it was.
    EXPECT_EQ(ReadFile(folder + "/report-2026-12-15_08-00-00.recovered.txt"), text);
}

TEST_F(SessionTest, ADamagedMiddleBlockIsNamedAndTheRestTakenOver) {
    MakeStateFolder();
    std::string text = ReportOf(3);
    // Inserts a byte that is never valid in UTF-8 just before the digit: "№" is 3 bytes and the
    // space 1, hence 4.
    text.replace(text.find("№ 2") + 4, 0, "\xff");
    WriteFile(folder + "/report-2026-12-15_08-00-00.partial.txt", text);
    auto run = StartRun(At(16, 10));
    ASSERT_EQ(run->questions.size(), 1u);
    EXPECT_NE(run->questions[0].find("блок 2 поврежден"), std::string::npos) << run->questions[0];
    EXPECT_NE(run->questions[0].find("блоков после него: 1."), std::string::npos);
    // The damage is reported as a damaged block, without the wording checked for here.
    EXPECT_EQ(run->questions[0].find("не полностью"), std::string::npos);
    // The last device is 3, so reading went on past the damaged block instead of stopping there.
    EXPECT_EQ(ReadReport(run->core.report.Text()).lastDevice, "3");
}

TEST_F(SessionTest, LockedJournalsAreNotOffered) {
    // Must stay alive until the end of the test: the lock on its journal is what keeps the second
    // start from offering it.
    auto live = StartRun(At(16, 10));
    Take(*live, "1");
    auto second = StartRun(At(16, 11));
    EXPECT_TRUE(second->questions.empty()) << "a live instance's journal";
}

TEST(ThisProcess, IsAliveAndItsBootIsKnown) {
    EXPECT_TRUE(ProcessAlive(ProcessId()));
    // To POSIX kill, 0 means the caller's process group and -1 every process it may signal, so
    // neither names a single process and both must count as not alive.
    for (const long none : {0L, -1L}) EXPECT_FALSE(ProcessAlive(none)) << none;
    const std::string boot = BootId();
    EXPECT_FALSE(boot.empty());
    // The value must be the same on each call within one boot, or comparing a stored one with the
    // current one would tell nothing.
    EXPECT_EQ(BootId(), boot);
}

// An absolute first path wins, with its trailing slashes cut. If it is null, empty or relative,
// .local/state under the home folder is used; if the home folder is not absolute either, the
// result is empty, never a path relative to the working folder.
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
