// A bench killed at any moment of ">В отчет": the bench runs as a child
// process of this test program (the same program started again with
// kKilledBench and the row), so that the kill ends a real process on every
// system.
#include <gtest/gtest.h>

#include <QDir>
#include <QSqlDatabase>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "archive_query.h"
#include "record_store.h"
#include "record_store_fixture.h"
#include "records_support.h"
#include "report_grammar.h"
#include "report_session.h"

using namespace poverka;
using namespace poverka::records;
using namespace recordstest;

namespace {

enum class Kill { BeforeJournal, InsideJournalBlock, BetweenCommits, AfterBoth, JournalFailed };
constexpr std::size_t kWhole = 3;  // blocks fully taken before the last one

// The child's exit codes other than its kill.
constexpr int kNotKilled = 1;
constexpr int kCannotBreakWrites = 3;

// The bench: takes kWhole blocks, then the last one, killed where `kill`
// says.
int KilledBench(Kill kill, const std::string& state, const std::string& path) {
    Verification core;
    core.StartVerification();
    bool armed = false;
    // Registered before the session's own: runs before its journal write.
    core.report.AddCommitListener([&] {
        if (armed && (kill == Kill::BeforeJournal || kill == Kill::InsideJournalBlock))
            KillThisProcess();
    });
    RecordStore store({}, FastOptions());
    store.Open(path);
    KillingSink sink(store);
    if (kill == Kill::BetweenCommits) sink.killBefore = kWhole + 1;
    if (kill == Kill::AfterBoth || kill == Kill::JournalFailed) sink.killAfter = kWhole + 1;
    journal::ReportSession::Settings settings;
    settings.folder = state;
    settings.clock = [] { return journal::Moment{kT0, 10800}; };
    settings.records = &sink;
    journal::ReportSession session(core, settings, {});
    session.Start();
    for (std::size_t i = 1; i <= kWhole + 1; ++i) {
        if (i == kWhole + 1) {
            armed = true;
            if (kill == Kill::JournalFailed && !BreakWritesTo(session.JournalFile().Path()))
                return kCannotBreakWrites;
        }
        TakeThroughSession(core, session, "K" + std::to_string(i));
    }
    return kNotKilled;
}

}  // namespace

int recordstest::RunKilledBench(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != kKilledBench) return -1;
    return KilledBench(Kill(std::atoi(argv[2])), argv[3], argv[4]);
}

// A bench killed at any moment of ">В отчет" (the journal commits a block
// first, then the database), or whose journal failed before the kill. After
// the restart, which takes the report over, every block of the recovered
// report has exactly one record, and a record whose block is in no report is
// marked so.
TEST(RecordStore, KilledAtAnyMomentEveryRecoveredBlockHasOneRecord) {
    const struct {
        Kill kill;
        const char* what;
        std::size_t inReport;  // blocks of the recovered report
        std::size_t records;
        bool lastRestored;  // from the report's lines alone
    } rows[] = {
        {Kill::BeforeJournal, "before the journal", kWhole, kWhole, false},
        {Kill::InsideJournalBlock, "inside the journal's write", kWhole, kWhole, false},
        // Rebuilt whole from the entry its click wrote before the journal.
        {Kill::BetweenCommits, "between the commits", kWhole + 1, kWhole + 1, false},
        {Kill::AfterBoth, "after both", kWhole + 1, kWhole + 1, false},
        {Kill::JournalFailed, "journal failed, then killed", kWhole, kWhole + 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        const std::string state = (f.dir.path() + "/state/poverka").toStdString();
        const std::string path = f.Path();
        const int status =
            RunThisProgram({kKilledBench, std::to_string(int(row.kill)), state, path});
        if (status == kCannotBreakWrites) {
            std::printf("not run here: %s: this system cannot fail one file's writes\n", row.what);
            continue;
        }
        ASSERT_EQ(status, kKilled);
        std::string oldName;
        for (const QString& name : QDir(QString::fromStdString(state)).entryList(QDir::Files))
            if (name.endsWith(".partial.txt")) oldName = name.toStdString();
        ASSERT_FALSE(oldName.empty());
        if (row.kill == Kill::InsideJournalBlock) {
            // What the kill tore off: the block's first lines without the rest.
            std::ofstream(state + "/" + oldName, std::ios::app | std::ios::binary)
                << " \n"
                << kBlockNumberPrefix << "K4\n"
                << kBlockErrorPrefixes[0] << "0,1%\n";
        }

        Verification core;
        core.StartVerification();
        RecordStore store(f.Listener(), FastOptions());
        ASSERT_TRUE(store.Open(path));
        journal::ReportSession::Settings settings;
        settings.folder = state;
        settings.clock = [] { return journal::Moment{kT0 + 3'600'000, 10800}; };
        settings.records = &store;
        journal::ReportSession::Operator op;
        op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
        journal::ReportSession session(core, settings, op);
        session.Start();
        ASSERT_EQ(ReadReport(core.report.Text()).blocks, row.inReport);

        QSqlDatabase db = store.Database();
        std::vector<Record> all = Search(db, {});
        std::sort(all.begin(), all.end(),
                  [](const Record& a, const Record& b) { return a.blockIndex < b.blockIndex; });
        ASSERT_EQ(all.size(), row.records);
        for (std::size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(all[i].journalName, oldName);
            EXPECT_EQ(all[i].blockIndex, std::int64_t(i + 1));  // one record per block
            EXPECT_EQ(all[i].deviceNumber, "K" + std::to_string(i + 1));
            EXPECT_EQ(all[i].inReport, i < row.inReport);
            EXPECT_EQ(all[i].restored, row.lastRestored && i + 1 == row.inReport);
            EXPECT_EQ(all[i].inputTexts[0].has_value(), !all[i].restored);
        }
        EXPECT_TRUE(f.failures.empty()) << f.failures[0];
    }
}
