// The records store as the report session drives it: a record equals its
// block bit for bit, the schema migrates from every earlier version, failures
// queue and arrive in order, the report and the records agree after a
// recovery, annulling keeps the record. Databases live in temporary folders.
// What needs POSIX (child processes killed mid-write, private mounts, file
// modes, another user) is in test_record_store_posix.cpp.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "archive_query.h"
#include "journal.h"
#include "labdata.h"
#include "local_disk.h"
#include "migrations.h"
#include "record_fields.h"
#include "lab_at_click.h"
#include "record_store.h"
#include "record_store_fixture.h"
#include "record_worker.h"
#include "records_support.h"
#include "report_grammar.h"
#include "report_session.h"

using namespace poverka;
using namespace poverka::records;
using namespace recordstest;

namespace {

// A record as the store's own connection reads it.
std::optional<Record> Kept(RecordStore& store, const std::string& id) {
    QSqlDatabase db = store.Database();
    return RecordById(db, id);
}

}  // namespace

// Blocks go through the store and are read back, then compared field by field with the TakenBlock
// they came from. Texts are compared as texts and numbers as bit patterns, so a value that was
// rounded or reparsed on its way to the database would show.
TEST(RecordStore, RecordEqualsItsBlockBitForBit) {
    const BlockInput inputs[] = {
        {"412"},
        // Not fit; no current output; divisor 256; a device number with
        // quotes, wildcards and Cyrillic.
        {"RK-\"17\"_%ё",
         {"150", "12,5", "99,7", "61,3", "7,78", "3", "0", "12,345", "13,121", "360"},
         OutputSelector::CurrentNone,
         OutputSelector::FrequencyDivisor256},
        {"0005",
         {"1E3", "0", "101,2", "20", "0,001", "777", "4,01", "0", "1E-5", "0,5"},
         OutputSelector::Current0To5},
    };
    // The fixture is declared before the store, so the folder and the failure list outlive the
    // store that uses them.
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    // One Verification serves the whole loop, so each block is taken from a state the previous one
    // has already used.
    Verification v = recordstest::NewVerification();
    std::size_t index = 0;
    for (const BlockInput& input : inputs) {
        SCOPED_TRACE(input.device);
        // Block places count from 1, and the index also moves the time: the third input is block
        // 3, taken at kT0 + 3 ms.
        ++index;
        const TakenBlock b = recordstest::Take(v, input, index, kT0 + std::int64_t(index));
        ASSERT_TRUE(store.BlockTaken(b)) << (f.failures.empty() ? "" : f.failures[0]);
        const std::optional<Record> r = Kept(store, b.recordId);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->runId, b.runId);
        EXPECT_EQ(r->journalName, b.journalName);
        EXPECT_EQ(r->blockIndex, std::int64_t(b.blockIndex));
        EXPECT_EQ(r->bench, "bench-7");
        EXPECT_EQ(r->verifier, "");
        EXPECT_EQ(r->takenUtcMs, b.takenUtcMs);
        EXPECT_EQ(r->utcOffsetSeconds, b.utcOffsetSeconds);
        EXPECT_EQ(r->reportDate, "2026-12-16");
        EXPECT_EQ(r->deviceNumber, input.device);
        EXPECT_EQ(r->verdict, b.verdict);
        for (std::size_t i = 0; i < kInputFields.size(); ++i) {
            EXPECT_EQ(r->inputTexts[i], b.inputTexts[i]) << kInputColumns[i];
            // The stored bits are optional, so their presence is asserted before the dereference
            // on the next line.
            ASSERT_TRUE(r->inputBits[i]);
            // Bits are compared because == on doubles is too loose here: 0.0 == -0.0 holds
            // although the two differ in the sign bit.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*r->inputBits[i]),
                      std::bit_cast<std::uint64_t>(b.state.*kInputMembers[i]))
                << kInputColumns[i];
        }
        for (std::size_t i = 0; i < kResultFieldCount; ++i) {
            EXPECT_EQ(r->resultTexts[i], b.resultTexts[i]) << kResultColumns[i];
            ASSERT_TRUE(r->resultBits[i]);
            // With equal bits the value comparison can fail for NaN alone, so this also demands
            // that no result is NaN.
            EXPECT_EQ(
                std::bit_cast<double>(*r->resultBits[i]) == b.state.*kResultMembers[i] &&
                    *r->resultBits[i] == std::bit_cast<std::int64_t>(b.state.*kResultMembers[i]),
                true)
                << kResultColumns[i];
        }
        EXPECT_EQ(r->currentRange, CurrentRangeText(input.range));
        // The column holds the divisor as a number: 256 for FrequencyDivisor256, and 1 for the
        // inputs that don't name it.
        EXPECT_EQ(r->frequencyDivisor,
                  input.divisor == OutputSelector::FrequencyDivisor256 ? 256.0 : 1.0);
        EXPECT_EQ(r->soundSpeedBits, std::bit_cast<std::int64_t>(b.state.soundSpeed));
        EXPECT_EQ(r->programVersion, "9.9.9");
        EXPECT_TRUE(r->inReport);
        EXPECT_FALSE(r->restored);
        EXPECT_FALSE(r->annulment);
        // Recomputed from the stored readings, the block gives the same bits.
        Verification again = recordstest::NewVerification();
        // The fresh Verification gets its numbers from the stored bits, not from the texts, so no
        // parsing stands between the record and the recalculation.
        for (std::size_t i = 0; i < kInputFields.size(); ++i)
            again.state.*kInputMembers[i] = std::bit_cast<double>(*r->inputBits[i]);
        // The sound speed is kept apart from the input fields, so the loop above doesn't bring it
        // back. It has to be set before Recalculate().
        again.state.soundSpeed = std::bit_cast<double>(r->soundSpeedBits);
        again.SelectOutput(input.range);
        again.SelectOutput(input.divisor);
        again.Recalculate();
        // The loop stops one short of kResultFieldCount, so the last result field is left out of
        // the recomputation check; its stored bits were compared above.
        for (std::size_t i = 0; i + 1 < kResultFieldCount; ++i)
            EXPECT_EQ(std::bit_cast<std::int64_t>(again.state.*kResultMembers[i]),
                      *r->resultBits[i])
                << kResultColumns[i];
    }
    // Handed twice, written once.
    const TakenBlock again = recordstest::Take(v, {"999"}, 4, kT0 + 9);
    // Both calls carry the same recordId. The repeat reports success and adds no row: three inputs
    // and this block make four.
    EXPECT_TRUE(store.BlockTaken(again));
    EXPECT_TRUE(store.BlockTaken(again));
    EXPECT_EQ(WrittenOrder(store).size(), 4u);
    EXPECT_TRUE(f.failures.empty());
}


// Durability rests on connection settings. In SQLite the synchronous, foreign_keys and
// busy_timeout settings belong to a connection and not to the file, so they are asked on the
// store's own connection; another one would answer with its own values.
TEST(RecordStore, OpensDurable) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    QSqlDatabase db = store.Database();
    EXPECT_EQ(One(db, "PRAGMA journal_mode").toString(), "wal");
    // In WAL mode FULL syncs the log at each commit. With NORMAL the last commits could be lost
    // when the power fails.
    EXPECT_EQ(One(db, "PRAGMA synchronous").toInt(), 2);  // FULL
    EXPECT_EQ(One(db, "PRAGMA foreign_keys").toInt(), 1);
    // In milliseconds; this is what FastOptions() gives without an argument.
    EXPECT_EQ(One(db, "PRAGMA busy_timeout").toInt(), 100);
    EXPECT_EQ(SchemaVersion(db), LatestSchemaVersion());
    EXPECT_EQ(NetworkFileSystem(f.Path()), "");
    EXPECT_TRUE(f.failures.empty());
}

// For each earlier schema version a database is built by the migration steps themselves, given a
// row by plain SQL, closed, and then opened through the store, which must bring it up to date and
// keep the row usable.
TEST(RecordStore, MigratesFromEveryEarlierVersion) {
    // Version 0 is a database no step has touched. With steps 1, 2 and 3 the list would be 0, 1,
    // 2: the latest is left out, as there is nothing to migrate from it.
    std::vector<int> versions{0};
    for (const MigrationStep& step : MigrationSteps())
        if (step.version < LatestSchemaVersion()) versions.push_back(step.version);
    for (const int version : versions) {
        SCOPED_TRACE(version);
        Fixture f;
        const std::string path = (f.dir.path() + "/records.sqlite").toStdString();
        {
            // A database as that version left it, with a record in it.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old");
            db.setDatabaseName(QString::fromStdString(path));
            ASSERT_TRUE(db.open());
            QString error;
            // Migrate() is given the version to stop at, so the file stays at the old schema until
            // the store opens it.
            ASSERT_TRUE(Migrate(db, version, &error)) << error.toStdString();
            ASSERT_EQ(SchemaVersion(db), version);
            // Version 0 has no tables yet, so there is nowhere to put a row; that pass checks just
            // the migration and the new block.
            if (version >= 1) {
                QSqlQuery q(db);
                // The record below refers to run r1, so the run's row goes in first.
                ASSERT_TRUE(
                    q.exec("INSERT INTO runs (id, bench, journal_name, began_utc_ms, utc_offset_s)"
                           " VALUES ('r1', 'b', 'j.txt', 1, 0)"));
                // 4591870180066957722 is the bit pattern of the double 0.1 read as a 64-bit
                // integer, matching the text 0,1. The verifier and the readings are not given, and
                // the checks below expect an empty verifier and absent readings.
                ASSERT_TRUE(q.exec(
                    "INSERT INTO records (id, run_id, journal_name, block_index, bench,"
                    " taken_utc_ms, utc_offset_s, report_date, device_number, verdict,"
                    " volume_error_text, volume_error_bits, current_range, frequency_divisor,"
                    " sound_speed_bits, program_version)"
                    " VALUES ('old-1', 'r1', 'j.txt', 1, 'b', 5, 0, '2026-01-02', '412', 1,"
                    " '0,1', 4591870180066957722, '4-20', 1, 0, '1.0.0')"));
            }
            db.close();
        }
        // Qt wants no QSqlDatabase or query left on a connection when its name is removed, so this
        // comes after the block that held them. The next pass uses the name "old" again.
        QSqlDatabase::removeDatabase("old");
        RecordStore store(f.Listener(), FastOptions());
        ASSERT_TRUE(store.Open(path));
        QSqlDatabase db = store.Database();
        EXPECT_EQ(SchemaVersion(db), LatestSchemaVersion());
        if (version >= 1) {
            const std::optional<Record> r = Kept(store, "old-1");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->deviceNumber, "412");
            EXPECT_EQ(r->verifier, "");
            EXPECT_EQ(r->resultTexts[std::size_t(ResultField::VolumeError)], "0,1");
            // The bits must come through the migration as the same integer, not as a number
            // converted on the way.
            EXPECT_EQ(r->resultBits[std::size_t(ResultField::VolumeError)], 4591870180066957722);
            EXPECT_FALSE(r->inputTexts[0]);
            // Annulling writes to the old row, so this shows that a migrated record can be changed
            // as well as read.
            EXPECT_TRUE(store.Annul("old-1", "lab", "тест", 7).ok);
        }
        // And it takes new blocks.
        Verification v = recordstest::NewVerification();
        EXPECT_TRUE(store.BlockTaken(recordstest::Take(v, {"500"}, 2, kT0)));
    }
    // A database newer than this program is left alone, with a reason.
    Fixture f;
    {
        RecordStore store(f.Listener(), FastOptions());
        ASSERT_TRUE(store.Open(f.Path()));
        // The first store is closed at the end of this block, so the second one meets the changed
        // version when it opens the file.
        QSqlQuery(store.Database()).exec("UPDATE schema_version SET version = 99");
    }
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_FALSE(store.Open(f.Path()));
    // The refusal reaches the listener once, and its text names the version that was found.
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find("99"), std::string::npos);
}

// One connection holds the write lock while the store is handed blocks 2 and 3. They wait in the
// queue, and the first write after the lock is gone brings them in before its own block.
TEST(RecordStore, LockedBeyondTheBusyTimeoutQueuesInOrderWithOneMessage) {
    Fixture f;
    // A refused write waits out the busy timeout first, so a short one keeps the test quick.
    RecordStore store(f.Listener(), FastOptions(50));
    ASSERT_TRUE(store.Open(f.Path()));
    Verification v = recordstest::NewVerification();
    ASSERT_TRUE(store.BlockTaken(recordstest::Take(v, {"1"}, 1, kT0 + 1)));
    {
        // Another program holds the write lock.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
        other.setDatabaseName(QString::fromStdString(f.Path()));
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first
        // statement, and the store would write unhindered.
        ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
        // False means not written yet, not lost: the block stays in the queue, as Pending() shows
        // below.
        EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"2"}, 2, kT0 + 2)));
        EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"3"}, 3, kT0 + 3)));
        EXPECT_FALSE(store.Retry());
        EXPECT_EQ(store.Pending(), 2u);
        // Three refused attempts, two blocks and one Retry(), give a single message: a failure
        // that goes on is not told again.
        ASSERT_EQ(f.failures.size(), 1u);
        const std::string& m = f.failures[0];
        // rfind with position 0 looks at the start of the string alone, so this checks the prefix.
        EXPECT_EQ(m.rfind("База записей не записывается: ", 0), 0u) << m;
        // The word comes from SQLite's own error text, so the message must pass the database's
        // reason on.
        EXPECT_NE(m.find("locked"), std::string::npos) << m;
        EXPECT_TRUE(m.ends_with("; блоки сохраняются в отчете")) << m;
        ASSERT_TRUE(lock.exec("ROLLBACK"));
        // The query is replaced by an empty one to let go of the connection before it is closed
        // and its name removed.
        lock = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("other");
    // The next block brings the queued ones first, in order.
    EXPECT_TRUE(store.BlockTaken(recordstest::Take(v, {"4"}, 4, kT0 + 4)));
    EXPECT_EQ(WrittenOrder(store), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(store.Failing());
    // Catching up adds no failure message; the one from the locked time is still the only one.
    EXPECT_EQ(f.failures.size(), 1u);
}


// The database and the journal each miss something the other has: block 4 is absent from the
// journal, blocks 2 and 3 from the records. Recovery adds the missing records and marks the one
// whose block is not in the report, without deleting it.
TEST(RecordStore, RecoveredReportAndRecordsAgree) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    const std::string journal = "report-2026-12-16_09-00-00.partial.txt";
    Verification v = recordstest::NewVerification();
    // The run is registered under the journal's name, which ReportRecovered() is later given; the
    // restored records are expected under run-1.
    store.RunStarted({"run-1", journal, kT0, 10800});
    // Blocks 1 and 4 have records; the journal holds 1..3 whole (4 was torn),
    // with an annulment note between 2 and 3.
    std::vector<TakenBlock> blocks;
    for (std::size_t i = 1; i <= 4; ++i)
        blocks.push_back(recordstest::Take(v, {"D" + std::to_string(i)}, i, kT0 + std::int64_t(i)));
    // Blocks 2 and 3 are taken but not handed to the store, which leaves them in the journal
    // alone.
    ASSERT_TRUE(store.BlockTaken(blocks[0]));
    ASSERT_TRUE(store.BlockTaken(blocks[3]));
    // The first three report lines are its heading. The report already holds four blocks by now,
    // so the rest is cut off and the chosen blocks are added by hand.
    std::vector<std::string> lines(v.report.Lines().begin(), v.report.Lines().begin() + 3);
    for (std::size_t i = 0; i < 3; ++i) {
        lines.insert(lines.end(), blocks[i].lines.begin(), blocks[i].lines.end());
        if (i == 1)
            // A note of an older report, without the block's place.
            for (const char* l : {" ", "Блок № D2 аннулирован: номер набран неверно"})
                lines.push_back(l);
    }
    lines.push_back(" ");  // the torn start of block 4

    for (int pass = 0; pass < 2; ++pass) {  // a second recovery changes nothing
        store.ReportRecovered(journal, lines);
        QSqlDatabase db = store.Database();
        const std::vector<Record> all = Search(db, {});
        // Two records were written and two are restored, which makes four; the second pass must
        // find the same four.
        ASSERT_EQ(all.size(), 4u);
        int inReport = 0;
        for (std::size_t i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            std::vector<Record> of;
            for (const Record& r : all)
                if (r.blockIndex == std::int64_t(i)) of.push_back(r);
            ASSERT_EQ(of.size(), 1u);  // exactly one record per block
            const Record& r = of[0];
            EXPECT_EQ(r.deviceNumber, "D" + std::to_string(i));
            EXPECT_EQ(r.restored, i == 2 || i == 3);
            EXPECT_EQ(r.inReport, i != 4);
            // The flag adds 0 or 1; blocks 1, 2 and 3 make the total of 3 checked after the loop.
            inReport += r.inReport;
            if (r.restored) {
                EXPECT_EQ(r.runId, "run-1");
                EXPECT_EQ(r.reportDate, "2026-12-16");
                EXPECT_EQ(r.verdict, blocks[i - 1].verdict);
                // The report's text shows just some of the results, so a restored record is
                // compared on those.
                for (ResultField e : kShownErrors)
                    EXPECT_EQ(r.resultTexts[std::size_t(e)],
                              blocks[i - 1].resultTexts[std::size_t(e)]);
                // These journal lines carry no readings, so a record rebuilt from them has none.
                EXPECT_FALSE(r.inputTexts[0]);
            }
        }
        EXPECT_EQ(inReport, 3);
    }
    // A journal the database never heard of gets a run of its own.
    store.ReportRecovered("report-2026-12-15_08-30-00.partial.txt", lines);
    EXPECT_EQ(One(store.Database(), "SELECT COUNT(*) FROM runs").toInt(), 2);
    // Two records were restored for the first journal. The same lines under the unknown name bring
    // three more, since none of its blocks had a record: 2 + 3 = 5.
    EXPECT_EQ(One(store.Database(), "SELECT COUNT(*) FROM records WHERE restored = 1").toInt(), 5);
}

// Killed twice: the second run took the first one's report over, so its
// journal opens with the first run's blocks, which keep their records.
TEST(RecordStore, ATakenOverReportKeepsItsRecords) {
    Fixture f;
    const std::string j1 = "report-2026-12-16_09-00-00.partial.txt";
    const std::string j2 = "report-2026-12-16_10-00-00.partial.txt";
    const std::string j3 = "report-2026-12-16_11-00-00.partial.txt";
    Verification v = recordstest::NewVerification();
    // Copied before any block is taken, so at this point it holds just the heading.
    std::vector<std::string> lines(v.report.Lines());
    std::vector<TakenBlock> blocks;
    for (std::size_t i = 1; i <= 4; ++i) {
        // The places run on from 1 to 4 across both runs, because the second run continues the
        // first one's report.
        blocks.push_back(recordstest::Take(v, {"T" + std::to_string(i)}, i, kT0 + std::int64_t(i),
                                           i <= 2 ? j1 : j2, i <= 2 ? "run-1" : "run-2"));
        lines.insert(lines.end(), blocks.back().lines.begin(), blocks.back().lines.end());
    }
    // Three heading lines and two blocks of eight lines each: 3 + 2 * 8 = 19 lines, the report as
    // the first run left it.
    const std::vector<std::string> firstReport(lines.begin(), lines.begin() + 3 + 16);
    {
        // The store goes away at the end of the block with nothing said about the run's end, which
        // stands for a killed program.
        RecordStore store(f.Listener(), FastOptions());
        ASSERT_TRUE(store.Open(f.Path()));
        store.RunStarted({"run-1", j1, kT0, 0});
        ASSERT_TRUE(store.BlockTaken(blocks[0]));
        ASSERT_TRUE(store.BlockTaken(blocks[1]));
    }
    {
        RecordStore store(f.Listener(), FastOptions());
        ASSERT_TRUE(store.Open(f.Path()));
        store.RunStarted({"run-2", j2, kT0 + 100, 0});
        // Blocks 1 and 2 already have their records from run-1, so this recovery has nothing to
        // add.
        store.ReportRecovered(j1, firstReport);
        ASSERT_TRUE(store.BlockTaken(blocks[2]));  // block 4 reached the journal only
    }
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    store.RunStarted({"run-3", j3, kT0 + 200, 0});
    // The second journal holds all four blocks. Blocks 1 and 2 are recorded under run-1 and j1,
    // and must not be restored again under run-2.
    store.ReportRecovered(j2, lines);
    QSqlDatabase db = store.Database();
    // Newest first: T4 gets run-2's start, kT0 + 100, and so stands before T3, taken at kT0 + 3.
    std::vector<std::string> devices;
    for (const Record& r : Search(db, {}))
        devices.push_back(r.deviceNumber + (r.restored ? " restored" : ""));
    // The restored record is dated at its run's start: the report keeps no time.
    EXPECT_EQ(devices, (std::vector<std::string>{"T4 restored", "T3", "T2", "T1"}));
}

// Annulling adds who, when and why to a record and leaves its results as they were. Refused
// attempts come first, then one that succeeds, then a second on the same record.
TEST(RecordStore, AnnulKeepsTheRecordAndNeedsAReason) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    Verification v = recordstest::NewVerification();
    const TakenBlock b = recordstest::Take(v, {"412"}, 3, kT0);
    ASSERT_TRUE(store.BlockTaken(b));

    // A reason of spaces and tabs counts as empty.
    EXPECT_FALSE(store.Annul(b.recordId, "lab", "  \t", kT0 + 5).ok);
    EXPECT_FALSE(store.Annul("no-such-id", "lab", "ошибка", kT0 + 5).ok);
    // The reason is given with spaces around it; the record below must hold it without them.
    const RecordStore::AnnulResult done =
        store.Annul(b.recordId, "lab", " номер набран неверно ", kT0 + 5);
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.record->blockIndex, 3);
    // A second annulment is refused, and the checks below still find the first one's time and
    // reason.
    EXPECT_EQ(store.Annul(b.recordId, "lab", "снова", kT0 + 6).error, "Запись уже аннулирована");

    const std::optional<Record> r = Kept(store, b.recordId);
    ASSERT_TRUE(r && r->annulment);
    EXPECT_EQ(r->annulment->by, "lab");
    EXPECT_EQ(r->annulment->utcMs, kT0 + 5);
    EXPECT_EQ(r->annulment->reason, "номер набран неверно");
    for (std::size_t i = 0; i < kResultFieldCount; ++i)
        EXPECT_EQ(r->resultTexts[i], b.resultTexts[i]);
    QSqlDatabase db = store.Database();
    SearchFilter of412;
    of412.devicePrefix = "412";
    // An annulled record stays in the search results and carries its annulment with it.
    const std::vector<Record> history = Search(db, of412);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].annulment);
    // The line break inside the reason becomes a space. The note has exactly two lines, and a
    // break let through would put an extra line into a report that is read back line by line.
    EXPECT_EQ(AnnulmentLines("412", 1, "номер\nнабран"),
              (std::array<std::string, 2>{" ", "Блок № 412 (блок 1 отчета) аннулирован: номер набран"}));
}

// Seven blocks with chosen numbers, times and verdicts are searched by a table of filters, and the
// order of the results is compared as well as their content.
TEST(RecordStore, SearchByPrefixDateAndVerdictNewestFirst) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    Verification v = recordstest::NewVerification();
    const recordstest::Readings notFit = {"150", "0",     "101,2",  "20,0",   "9,9",
                                          "777", "16,45", "12,345", "13,121", "360"};
    // The numbers are picked against wrong matching: 5412 contains 412 but does not begin with it,
    // and 4%2 and 4_12 hold the LIKE wildcards as ordinary characters.
    const struct {
        const char* device;
        std::int64_t at;
        bool fit;
    } taken[] = {{"412", 10, true}, {"4120", 20, false}, {"41", 30, true}, {"5412", 40, true},
                 {"4%2", 50, true}, {"4_12", 60, false}, {"412", 70, true}};
    std::size_t i = 0;
    for (const auto& t : taken)
        ASSERT_TRUE(store.BlockTaken(recordstest::Take(
            v, {t.device, t.fit ? recordstest::kExample : notFit}, ++i, kT0 + t.at)));

    const struct {
        const char* prefix;
        // The range takes in its start and leaves out its end: from kT0 + 20 to kT0 + 50 finds the
        // blocks at 20, 30 and 40, but not 4%2 at 50.
        std::optional<std::int64_t> from, to;
        VerdictFilter verdict;
        // The limit cuts after the ordering: of the two fit 412 blocks, at 10 and at 70, a limit
        // of 1 should give the later. The two share a number, so the comparison can't tell them
        // apart.
        int limit;
        std::vector<std::string> devices;  // newest first
    } cases[] = {
        {"412", {}, {}, VerdictFilter::Any, 200, {"412", "4120", "412"}},
        {"41", {}, {}, VerdictFilter::Any, 200, {"412", "41", "4120", "412"}},
        {"4%", {}, {}, VerdictFilter::Any, 200, {"4%2"}},
        {"4_", {}, {}, VerdictFilter::Any, 200, {"4_12"}},
        {"", kT0 + 20, kT0 + 50, VerdictFilter::Any, 200, {"5412", "41", "4120"}},
        {"4", {}, {}, VerdictFilter::NotFit, 200, {"4_12", "4120"}},
        {"412", {}, {}, VerdictFilter::Fit, 1, {"412"}},
        {"9", {}, {}, VerdictFilter::Any, 200, {}},
    };
    QSqlDatabase db = store.Database();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        SearchFilter filter{QString::fromUtf8(c.prefix), c.from, c.to, c.verdict, c.limit};
        QString error;
        std::vector<std::string> got;
        for (const Record& r : Search(db, filter, &error)) got.push_back(r.deviceNumber);
        // A failed query could also give an empty list, which the prefix 9 expects, so the error
        // is checked separately.
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(got, c.devices);
    }
    SearchFilter of412;
    of412.devicePrefix = "412";
    const std::vector<Record> found = Search(db, of412);
    // The prefix 412 also brings 4120. Whoever wants one device's history has to compare the whole
    // number, which leaves two.
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const Record& r) { return r.deviceNumber == "412"; }),
              2);
}


// A record holds what its own block had: the verifier at the bench, and a
// base only when one was calculated for its device.
TEST(RecordStore, ARecordHoldsItsVerifierAndOnlyItsOwnBase) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    LabAtClick lab;
    {
        // The lab data is saved to the store's own database and read back through the same
        // connection; the block lets go of the handle before the session starts.
        QSqlDatabase db = store.Database();
        fund::SaveLabData(db, LabWithMeansValidUntil(QDate(2027, 12, 31)));
        lab = ReadLabAtClick(db);
    }
    Verification core;
    core.StartVerification();
    journal::ReportSession::Settings settings;
    settings.folder = StateOf(f);
    // A fixed clock gives both blocks the same moment, so the loop below tells the records apart
    // by device number and not by order.
    settings.clock = [] { return journal::Moment{kT0, 10800}; };
    settings.records = &store;
    journal::ReportSession session(core, settings, {});
    session.Start();
    // The lab is set before the first block is taken; both records are expected to carry its
    // verifier.
    session.SetLab(lab);
    // "Расчитать L" for the first device only.
    journal::BlockEntry entry;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        // Each reading goes both into the core, which calculates from it, and into the request,
        // which carries its text.
        core.EnterField(kInputFields[i], recordstest::kExample[i]);
        entry.request.texts[i] = recordstest::kExample[i];
    }
    core.NoteDeviceNumberTyped();
    entry.currentRange = OutputSelector::Current4To20;
    core.SelectOutput(OutputSelector::Current4To20);
    core.Recalculate();
    core.ComputeBase();
    const std::string base = core.Text(ResultField::CalculatedBase);
    // Were the base zero, the two records would look alike and the checks below would prove
    // nothing.
    ASSERT_NE(std::bit_cast<std::uint64_t>(core.state.calculatedBase), 0u);
    entry.request.deviceNumber = "G1";
    session.TakeBlock(entry);
    // No base is calculated for G2, though the core still holds the one for G1.
    TakeThroughSession(core, session, "G2");
    ASSERT_EQ(core.Text(ResultField::CalculatedBase), base) << "the field keeps its text";

    QSqlDatabase db = store.Database();
    std::vector<Record> all = Search(db, {});
    ASSERT_EQ(all.size(), 2u);
    const std::size_t b = std::size_t(ResultField::CalculatedBase);
    for (const Record& r : all) {
        SCOPED_TRACE(r.deviceNumber);
        EXPECT_EQ(r.verifier, "Иванов Иван Иванович");
        const bool own = r.deviceNumber == "G1";
        EXPECT_EQ(r.resultTexts[b], own ? base : "0");
        // An absent value also compares unequal to 0, so the record of G2 must hold a stored zero
        // and not an empty column.
        EXPECT_EQ(r.resultBits[b] != 0, own);
    }
}


// A run that ends normally while the database is locked keeps its last
// record queued: the run gets no end, and the next start restores the record
// from the run's completed journal and ends the run.
TEST(RecordStore, ARunEndedWithRecordsQueuedIsCompletedAtTheNextStart) {
    Fixture f;
    auto settingsAt = [&](std::int64_t utcMs, RecordSink* sink) {
        return SessionSettings(f, utcMs, sink);
    };
    {
        Verification core;
        core.StartVerification();
        RecordStore store(f.Listener(), FastOptions(50));
        ASSERT_TRUE(store.Open(f.Path()));
        journal::ReportSession session(core, settingsAt(kT0, &store), {});
        session.Start();
        // E1 is taken before the lock, so its record is written the ordinary way.
        TakeThroughSession(core, session, "E1");
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
        other.setDatabaseName(QString::fromStdString(f.Path()));
        ASSERT_TRUE(other.open());
        {
            // The query has a block of its own, so it is gone before the connection is closed.
            QSqlQuery lock(other);
            ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
            TakeThroughSession(core, session, "E2");
            // The run finishes while the lock is still held, so neither the record of E2 nor the
            // run's end can reach the database.
            session.Finish();
            lock.exec("ROLLBACK");
        }
        other.close();
    }
    QSqlDatabase::removeDatabase("other");
    ASSERT_EQ(f.failures.size(), 1u);
    Verification core;
    core.StartVerification();
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    // Asked before the new session starts, because Start() is what completes the old run.
    EXPECT_EQ(store.UnendedRuns().size(), 1u);
    // The second run begins an hour later, 3,600,000 ms.
    journal::ReportSession session(core, settingsAt(kT0 + 3'600'000, &store), {});
    session.Start();
    QSqlDatabase db = store.Database();
    std::vector<std::string> devices;
    for (const Record& r : Search(db, {}))
        devices.push_back(r.deviceNumber + (r.restored ? " restored" : "") +
                          (r.inputTexts[0] ? "" : " without readings"));
    // Rebuilt whole from what its click wrote beside the journal.
    EXPECT_EQ(devices, (std::vector<std::string>{"E2", "E1"}));
    // The store doesn't count its own current run here, while the SQL below does.
    EXPECT_TRUE(store.UnendedRuns().empty());
    EXPECT_EQ(One(db, "SELECT COUNT(*) FROM runs WHERE ended_utc_ms IS NULL").toInt(),
              1);  // this run
}

// The records on a thread of their own: a run's end gives them one bounded
// chance to drain. A lock gone before the end: every record is written whole
// and the run ends. A lock held past it: the end says nothing was written
// that was not, and the next start restores the waiting block from the
// completed journal. Either way each block has exactly one record.
TEST(RecordWorker, ARunsEndDrainsOnceAndWhatIsLeftComesBackAtTheNextStart) {
    const struct {
        const char* name;
        bool heldPastTheEnd;
        std::vector<std::string> devices;  // newest first
    } rows[] = {
        {"released before the end", false, {"W2", "W1"}},
        {"held past the end", true, {"W2", "W1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto settingsAt = [&](std::int64_t utcMs, RecordSink* sink) {
            return SessionSettings(f, utcMs, sink);
        };
        RecordWorker::Options options;
        // Refused writes give up quickly and are tried again after 20 ms, which leaves room for
        // many attempts within the drain time.
        options.store = FastOptions(50);
        options.retryMs = 20;
        options.drainMs = 2000;
        {
            {
                // This store opens the database and is closed again at once, so the schema is in
                // place before the other connections come.
                RecordStore store(f.Listener(), FastOptions());
                ASSERT_TRUE(store.Open(f.Path()));
            }
            // Declared first, so that a lock held past the end outlives the
            // worker's thread.
            ReaderConnection other(f.Path(), 50, true);
            QSqlQuery lock(other.db());
            Verification core;
            core.StartVerification();
            RecordWorker worker({}, options);
            worker.Open(f.Path());
            journal::ReportSession session(core, settingsAt(kT0, &worker), {});
            session.Start();
            TakeThroughSession(core, session, "W1");
            // The records are written on another thread. Without this wait the lock could come
            // before W1 was written, and two records would be waiting instead of one.
            ASSERT_TRUE(worker.WaitIdle(30000));
            // The database is in WAL mode, where EXCLUSIVE keeps other writers out but lets
            // readers in.
            ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
            TakeThroughSession(core, session, "W2");
            // The click returned with its record still waiting.
            EXPECT_GE(session.QueuedRecords(), 1u);
            if (!row.heldPastTheEnd) {
                // Nothing was written in this transaction; COMMIT just frees the lock, so the
                // drain in Finish() can get through.
                ASSERT_TRUE(lock.exec("COMMIT"));
            }
            session.Finish();
        }
        Verification core;
        core.StartVerification();
        RecordWorker worker({}, options);
        worker.Open(f.Path());
        journal::ReportSession session(core, settingsAt(kT0 + 3'600'000, &worker), {});
        session.Start();
        // Start() hands its work to the worker's thread, so the results are read after the worker
        // is idle.
        ASSERT_TRUE(worker.WaitIdle(30000));
        // A Qt database connection may be used only from the thread that made it, so the test
        // reads through its own and not the worker's.
        ReaderConnection reader(f.Path());
        std::vector<std::string> devices;
        for (const Record& r : Search(reader.db(), {}))
            devices.push_back(r.deviceNumber + (r.restored ? " restored" : "") +
                              (r.inputTexts[0] ? "" : " without readings"));
        EXPECT_EQ(devices, row.devices);
        // In both rows the first run has its end by now: from its own Finish(), or from the next
        // start.
        EXPECT_EQ(One(reader.db(), "SELECT COUNT(*) FROM runs WHERE ended_utc_ms IS NULL").toInt(),
                  1);  // this run
    }
}

// The same executable serves as the test program and as the child process that gets killed. The
// application object comes first because Qt's SQL drivers need it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // -1 means an ordinary test run. Another value is the child's exit code, returned before
    // GoogleTest starts, so a child runs no tests.
    if (const int child = RunKilledBench(argc, argv); child != -1) return child;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
