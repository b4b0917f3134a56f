// The records store as the report session drives it: a record equals its
// block bit for bit, the schema migrates from every earlier version, failures
// queue and arrive in order, the report and the records agree after a
// recovery, annulling keeps the record. Databases live in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "archive_query.h"
#include "journal.h"
#include "labdata.h"
#include "local_disk.h"
#include "migrations.h"
#include "record_fields.h"
#include "record_store.h"
#include "record_worker.h"
#include "records_support.h"
#include "report_grammar.h"
#include "report_session.h"

using namespace poverka;
using namespace poverka::records;
using recordstest::BlockInput;
using recordstest::KillingSink;

namespace {

constexpr std::int64_t kT0 = 1'797'400'000'000;  // December 2026, UTC

struct Fixture {
    QTemporaryDir dir;
    std::vector<std::string> failures;
    std::string Path() const { return (dir.path() + "/data/poverka/records.sqlite").toStdString(); }
    RecordStore::FailureListener Listener() {
        return [this](const std::string& m) { failures.push_back(m); };
    }
};

RecordStoreOptions FastOptions(int busyMs = 100) {
    RecordStoreOptions o;
    o.bench = "bench-7";
    o.programVersion = "9.9.9";
    o.busyTimeoutMs = busyMs;
    return o;
}

// The device numbers of the records, in the order they were written.
std::vector<std::string> WrittenOrder(RecordStore& store) {
    QSqlDatabase db = store.Database();
    QSqlQuery q(db);
    q.exec("SELECT device_number FROM records ORDER BY seq");
    std::vector<std::string> out;
    while (q.next()) out.push_back(q.value(0).toString().toStdString());
    return out;
}

QVariant One(QSqlDatabase db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next()) return {};
    return q.value(0);
}

}  // namespace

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
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    Verification v = recordstest::NewVerification();
    std::size_t index = 0;
    for (const BlockInput& input : inputs) {
        SCOPED_TRACE(input.device);
        ++index;
        const TakenBlock b = recordstest::Take(v, input, index, kT0 + std::int64_t(index));
        ASSERT_TRUE(store.BlockTaken(b)) << (f.failures.empty() ? "" : f.failures[0]);
        const std::optional<Record> r = store.RecordById(b.recordId);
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
            ASSERT_TRUE(r->inputBits[i]);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*r->inputBits[i]),
                      std::bit_cast<std::uint64_t>(b.state.*kInputMembers[i]))
                << kInputColumns[i];
        }
        for (std::size_t i = 0; i < kResultFieldCount; ++i) {
            EXPECT_EQ(r->resultTexts[i], b.resultTexts[i]) << kResultColumns[i];
            ASSERT_TRUE(r->resultBits[i]);
            EXPECT_EQ(
                std::bit_cast<double>(*r->resultBits[i]) == b.state.*kResultMembers[i] &&
                    *r->resultBits[i] == std::bit_cast<std::int64_t>(b.state.*kResultMembers[i]),
                true)
                << kResultColumns[i];
        }
        EXPECT_EQ(r->currentRange, CurrentRangeText(input.range));
        EXPECT_EQ(r->frequencyDivisor,
                  input.divisor == OutputSelector::FrequencyDivisor256 ? 256.0 : 1.0);
        EXPECT_EQ(r->soundSpeedBits, std::bit_cast<std::int64_t>(b.state.soundSpeed));
        EXPECT_EQ(r->programVersion, "9.9.9");
        EXPECT_TRUE(r->inReport);
        EXPECT_FALSE(r->restored);
        EXPECT_FALSE(r->annulment);
        // Recomputed from the stored readings, the block gives the same bits.
        Verification again = recordstest::NewVerification();
        for (std::size_t i = 0; i < kInputFields.size(); ++i)
            again.state.*kInputMembers[i] = std::bit_cast<double>(*r->inputBits[i]);
        again.state.soundSpeed = std::bit_cast<double>(r->soundSpeedBits);
        again.SelectOutput(input.range);
        again.SelectOutput(input.divisor);
        again.Recalculate();
        for (std::size_t i = 0; i + 1 < kResultFieldCount; ++i)
            EXPECT_EQ(std::bit_cast<std::int64_t>(again.state.*kResultMembers[i]),
                      *r->resultBits[i])
                << kResultColumns[i];
    }
    // Handed twice, written once.
    const TakenBlock again = recordstest::Take(v, {"999"}, 4, kT0 + 9);
    EXPECT_TRUE(store.BlockTaken(again));
    EXPECT_TRUE(store.BlockTaken(again));
    EXPECT_EQ(WrittenOrder(store).size(), 4u);
    EXPECT_TRUE(f.failures.empty());
}

TEST(RecordStore, OpensPrivateDurableAndRefusesNetworkDisks) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    struct stat st {};
    ASSERT_EQ(stat((f.dir.path() + "/data/poverka").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(stat((f.Path() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    QSqlDatabase db = store.Database();
    EXPECT_EQ(One(db, "PRAGMA journal_mode").toString(), "wal");
    EXPECT_EQ(One(db, "PRAGMA synchronous").toInt(), 2);  // FULL
    EXPECT_EQ(One(db, "PRAGMA foreign_keys").toInt(), 1);
    EXPECT_EQ(One(db, "PRAGMA busy_timeout").toInt(), 100);
    EXPECT_EQ(SchemaVersion(db), LatestSchemaVersion());

    const struct {
        long magic;
        const char* fuseType;
        const char* network;
    } kinds[] = {
        {0x6969, "", "nfs"},
        {0xFF534D42, "", "cifs"},
        {0xFE534D42, "", "smb2"},
        {0x517B, "", "smb"},
        {0x65735546, "fuse.sshfs", "fuse.sshfs"},
        {0x65735546, "fuse.gocryptfs", ""},  // a local FUSE file system
        {0xEF53, "", ""},                    // ext4
        {0x01021994, "", ""},                // tmpfs
    };
    for (const auto& k : kinds)
        EXPECT_EQ(NetworkFileSystemName(k.magic, k.fuseType), k.network) << std::hex << k.magic;
    EXPECT_EQ(NetworkFileSystem(f.Path()), "");

    EXPECT_EQ(RecordsPath("/x/data", "/home/lab"), "/x/data/poverka/records.sqlite");
    EXPECT_EQ(RecordsPath("relative", "/home/lab/"),
              "/home/lab/.local/share/poverka/records.sqlite");
    EXPECT_EQ(RecordsPath(nullptr, nullptr), "");
}

// A records folder another user owns could be read or swapped by that user.
TEST(RecordStore, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    Fixture f;
    const std::string folder = (f.dir.path() + "/theirs").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 4321, 4321), 0);
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_FALSE(store.Open(folder + "/records.sqlite"));
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find(std::strerror(EPERM)), std::string::npos) << f.failures[0];
    struct stat st {};
    ASSERT_EQ(stat((folder + "/records.sqlite").c_str(), &st), -1) << "nothing made in it";
}

TEST(RecordStore, MigratesFromEveryEarlierVersion) {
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
            ASSERT_TRUE(Migrate(db, version, &error)) << error.toStdString();
            ASSERT_EQ(SchemaVersion(db), version);
            if (version >= 1) {
                QSqlQuery q(db);
                ASSERT_TRUE(
                    q.exec("INSERT INTO runs (id, bench, journal_name, began_utc_ms, utc_offset_s)"
                           " VALUES ('r1', 'b', 'j.txt', 1, 0)"));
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
        QSqlDatabase::removeDatabase("old");
        RecordStore store(f.Listener(), FastOptions());
        ASSERT_TRUE(store.Open(path));
        QSqlDatabase db = store.Database();
        EXPECT_EQ(SchemaVersion(db), LatestSchemaVersion());
        if (version >= 1) {
            const std::optional<Record> r = store.RecordById("old-1");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->deviceNumber, "412");
            EXPECT_EQ(r->verifier, "");
            EXPECT_EQ(r->resultTexts[std::size_t(ResultField::VolumeError)], "0,1");
            EXPECT_EQ(r->resultBits[std::size_t(ResultField::VolumeError)], 4591870180066957722);
            EXPECT_FALSE(r->inputTexts[0]);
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
        QSqlQuery(store.Database()).exec("UPDATE schema_version SET version = 99");
    }
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_FALSE(store.Open(f.Path()));
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find("99"), std::string::npos);
}

TEST(RecordStore, LockedBeyondTheBusyTimeoutQueuesInOrderWithOneMessage) {
    Fixture f;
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
        ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
        EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"2"}, 2, kT0 + 2)));
        EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"3"}, 3, kT0 + 3)));
        EXPECT_FALSE(store.Retry());
        EXPECT_EQ(store.Pending(), 2u);
        ASSERT_EQ(f.failures.size(), 1u);
        const std::string& m = f.failures[0];
        EXPECT_EQ(m.rfind("База записей не записывается: ", 0), 0u) << m;
        EXPECT_NE(m.find("locked"), std::string::npos) << m;
        EXPECT_TRUE(m.ends_with("; блоки сохраняются в отчете")) << m;
        ASSERT_TRUE(lock.exec("ROLLBACK"));
        lock = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("other");
    // The next block brings the queued ones first, in order.
    EXPECT_TRUE(store.BlockTaken(recordstest::Take(v, {"4"}, 4, kT0 + 4)));
    EXPECT_EQ(WrittenOrder(store), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(store.Failing());
    EXPECT_EQ(f.failures.size(), 1u);
}

// Read-only and full disks need a mount of our own: a private mount namespace
// (root or CAP_SYS_ADMIN); skipped where there is none.
class PrivateMounts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here (needs root): "
                         << std::strerror(errno);
    }
    void TearDown() override {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    std::vector<std::string> mounted_;
    Fixture f;  // outlives the mounts in it
};

TEST_F(PrivateMounts, ReadOnlyFolderQueuesUntilWritable) {
    const std::string folder = (f.dir.path() + "/ro").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_.push_back(folder);
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);

    RecordStore store(f.Listener(), FastOptions());
    EXPECT_FALSE(store.Open(folder + "/poverka/records.sqlite"));
    Verification v = recordstest::NewVerification();
    store.RunStarted({"run-1", "j.partial.txt", kT0, 0});
    EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"A"}, 1, kT0 + 1)));
    EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"B"}, 2, kT0 + 2)));
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find("Read-only file system"), std::string::npos) << f.failures[0];

    ASSERT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
    mounted_.clear();
    EXPECT_TRUE(store.Retry());
    EXPECT_EQ(WrittenOrder(store), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(One(store.Database(), "SELECT COUNT(*) FROM runs").toInt(), 1);
}

TEST_F(PrivateMounts, FullDiskQueuesUntilThereIsRoom) {
    const std::string folder = (f.dir.path() + "/small").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mount("poverka-test", folder.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0);
    mounted_.push_back(folder);

    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(folder + "/records.sqlite"));
    Verification v = recordstest::NewVerification();
    ASSERT_TRUE(store.BlockTaken(recordstest::Take(v, {"A"}, 1, kT0 + 1)));
    // Fill what is left.
    const std::string filler = folder + "/filler";
    {
        std::FILE* out = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::vector<char> chunk(4096, 'x');
        while (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size() &&
               std::fflush(out) == 0) {
        }
        std::fclose(out);
    }
    bool taken = true;
    for (int i = 0; i < 50 && taken; ++i)  // until the WAL needs a page it cannot have
        taken =
            store.BlockTaken(recordstest::Take(v, {"B" + std::to_string(i)}, 2 + i, kT0 + 2 + i));
    ASSERT_FALSE(taken);
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find("full"), std::string::npos) << f.failures[0];
    const std::size_t queued = store.Pending();
    EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"C"}, 99, kT0 + 99)));
    EXPECT_EQ(store.Pending(), queued + 1);

    std::remove(filler.c_str());
    EXPECT_TRUE(store.Retry());
    const std::vector<std::string> order = WrittenOrder(store);
    EXPECT_EQ(order.front(), "A");
    EXPECT_EQ(order.back(), "C");
    for (std::size_t i = 1; i + 1 < order.size(); ++i)
        EXPECT_EQ(order[i], "B" + std::to_string(i - 1));
    EXPECT_EQ(f.failures.size(), 1u);
}

TEST(RecordStore, RecoveredReportAndRecordsAgree) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    const std::string journal = "report-2026-12-16_09-00-00.partial.txt";
    Verification v = recordstest::NewVerification();
    store.RunStarted({"run-1", journal, kT0, 10800});
    // Blocks 1 and 4 have records; the journal holds 1..3 whole (4 was torn),
    // with an annulment note between 2 and 3.
    std::vector<TakenBlock> blocks;
    for (std::size_t i = 1; i <= 4; ++i)
        blocks.push_back(recordstest::Take(v, {"D" + std::to_string(i)}, i, kT0 + std::int64_t(i)));
    ASSERT_TRUE(store.BlockTaken(blocks[0]));
    ASSERT_TRUE(store.BlockTaken(blocks[3]));
    std::vector<std::string> lines(v.report.Lines().begin(), v.report.Lines().begin() + 3);
    for (std::size_t i = 0; i < 3; ++i) {
        lines.insert(lines.end(), blocks[i].lines.begin(), blocks[i].lines.end());
        if (i == 1)
            for (const std::string& l : AnnulmentLines("D2", "номер набран неверно"))
                lines.push_back(l);
    }
    lines.push_back(" ");  // the torn start of block 4

    for (int pass = 0; pass < 2; ++pass) {  // a second recovery changes nothing
        store.ReportRecovered(journal, lines);
        QSqlDatabase db = store.Database();
        const std::vector<Record> all = Search(db, {});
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
            inReport += r.inReport;
            if (r.restored) {
                EXPECT_EQ(r.runId, "run-1");
                EXPECT_EQ(r.reportDate, "2026-12-16");
                EXPECT_EQ(r.verdict, blocks[i - 1].verdict);
                for (ResultField e : kShownErrors)
                    EXPECT_EQ(r.resultTexts[std::size_t(e)],
                              blocks[i - 1].resultTexts[std::size_t(e)]);
                EXPECT_FALSE(r.inputTexts[0]);
            }
        }
        EXPECT_EQ(inReport, 3);
    }
    // A journal the database never heard of gets a run of its own.
    store.ReportRecovered("report-2026-12-15_08-30-00.partial.txt", lines);
    EXPECT_EQ(One(store.Database(), "SELECT COUNT(*) FROM runs").toInt(), 2);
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
    std::vector<std::string> lines(v.report.Lines());
    std::vector<TakenBlock> blocks;
    for (std::size_t i = 1; i <= 4; ++i) {
        blocks.push_back(recordstest::Take(v, {"T" + std::to_string(i)}, i, kT0 + std::int64_t(i),
                                           i <= 2 ? j1 : j2, i <= 2 ? "run-1" : "run-2"));
        lines.insert(lines.end(), blocks.back().lines.begin(), blocks.back().lines.end());
    }
    const std::vector<std::string> firstReport(lines.begin(), lines.begin() + 3 + 16);
    {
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
        store.ReportRecovered(j1, firstReport);
        ASSERT_TRUE(store.BlockTaken(blocks[2]));  // block 4 reached the journal only
    }
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    store.RunStarted({"run-3", j3, kT0 + 200, 0});
    store.ReportRecovered(j2, lines);
    QSqlDatabase db = store.Database();
    std::vector<std::string> devices;
    for (const Record& r : Search(db, {}))
        devices.push_back(r.deviceNumber + (r.restored ? " restored" : ""));
    // The restored record is dated at its run's start: the report keeps no time.
    EXPECT_EQ(devices, (std::vector<std::string>{"T4 restored", "T3", "T2", "T1"}));
}

TEST(RecordStore, AnnulKeepsTheRecordAndNeedsAReason) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    Verification v = recordstest::NewVerification();
    const TakenBlock b = recordstest::Take(v, {"412"}, 3, kT0);
    ASSERT_TRUE(store.BlockTaken(b));

    EXPECT_FALSE(store.Annul(b.recordId, "lab", "  \t", kT0 + 5).ok);
    EXPECT_FALSE(store.Annul("no-such-id", "lab", "ошибка", kT0 + 5).ok);
    const RecordStore::AnnulResult done =
        store.Annul(b.recordId, "lab", " номер набран неверно ", kT0 + 5);
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.record->blockIndex, 3);
    EXPECT_EQ(store.Annul(b.recordId, "lab", "снова", kT0 + 6).error, "Запись уже аннулирована");

    const std::optional<Record> r = store.RecordById(b.recordId);
    ASSERT_TRUE(r && r->annulment);
    EXPECT_EQ(r->annulment->by, "lab");
    EXPECT_EQ(r->annulment->utcMs, kT0 + 5);
    EXPECT_EQ(r->annulment->reason, "номер набран неверно");
    for (std::size_t i = 0; i < kResultFieldCount; ++i)
        EXPECT_EQ(r->resultTexts[i], b.resultTexts[i]);
    QSqlDatabase db = store.Database();
    SearchFilter of412;
    of412.devicePrefix = "412";
    const std::vector<Record> history = Search(db, of412);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].annulment);
    EXPECT_EQ(AnnulmentLines("412", "номер\nнабран"),
              (std::array<std::string, 2>{" ", "Блок № 412 аннулирован: номер набран"}));
}

TEST(RecordStore, SearchByPrefixDateAndVerdictNewestFirst) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    Verification v = recordstest::NewVerification();
    const recordstest::Readings notFit = {"150", "0",     "101,2",  "20,0",   "9,9",
                                          "777", "16,45", "12,345", "13,121", "360"};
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
        std::optional<std::int64_t> from, to;
        VerdictFilter verdict;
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
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(got, c.devices);
    }
    SearchFilter of412;
    of412.devicePrefix = "412";
    const std::vector<Record> found = Search(db, of412);
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const Record& r) { return r.deviceNumber == "412"; }),
              2);
}

// The worked example typed as the window does, then ">В отчет" through the
// report session.
void TakeThroughSession(Verification& core, journal::ReportSession& session,
                        const std::string& device) {
    core.SelectOutput(OutputSelector::Current4To20);
    core.Recalculate();
    journal::BlockEntry entry;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        core.EnterField(kInputFields[i], recordstest::kExample[i]);
        entry.request.texts[i] = recordstest::kExample[i];
    }
    core.NoteDeviceNumberTyped();
    entry.request.deviceNumber = device;
    entry.currentRange = OutputSelector::Current4To20;
    session.TakeBlock(entry);
}

// Makes every later write to the open file `path` fail, as a failing disk
// would for the journal alone.
void BreakWritesTo(const std::string& path) {
    for (int fd = 3; fd < 1024; ++fd) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, std::size_t(n)) != path) continue;
        const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(readOnly, fd);
        close(readOnly);
    }
}

// A bench killed at any moment of ">В отчет" (the journal commits a block
// first, then the database), or whose journal failed before the kill. After
// the restart, which takes the report over, every block of the recovered
// report has exactly one record, and a record whose block is in no report is
// marked so.
TEST(RecordStore, KilledAtAnyMomentEveryRecoveredBlockHasOneRecord) {
    enum class Kill { BeforeJournal, InsideJournalBlock, BetweenCommits, AfterBoth, JournalFailed };
    constexpr std::size_t kWhole = 3;  // blocks fully taken before the last one
    const struct {
        Kill kill;
        const char* what;
        std::size_t inReport;  // blocks of the recovered report
        std::size_t records;
        bool lastRestored;
    } rows[] = {
        {Kill::BeforeJournal, "before the journal", kWhole, kWhole, false},
        {Kill::InsideJournalBlock, "inside the journal's write", kWhole, kWhole, false},
        {Kill::BetweenCommits, "between the commits", kWhole + 1, kWhole + 1, true},
        {Kill::AfterBoth, "after both", kWhole + 1, kWhole + 1, false},
        {Kill::JournalFailed, "journal failed, then killed", kWhole, kWhole + 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        const std::string state = (f.dir.path() + "/state/poverka").toStdString();
        const std::string path = f.Path();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Verification core;
            core.StartVerification();
            bool armed = false;
            // Registered before the session's own: runs before its journal write.
            core.report.AddCommitListener([&] {
                if (armed &&
                    (row.kill == Kill::BeforeJournal || row.kill == Kill::InsideJournalBlock))
                    raise(SIGKILL);
            });
            RecordStore store({}, FastOptions());
            store.Open(path);
            KillingSink sink(store);
            if (row.kill == Kill::BetweenCommits) sink.killBefore = kWhole + 1;
            if (row.kill == Kill::AfterBoth || row.kill == Kill::JournalFailed)
                sink.killAfter = kWhole + 1;
            journal::ReportSession::Settings settings;
            settings.folder = state;
            settings.clock = [] { return journal::Moment{kT0, 10800}; };
            settings.records = &sink;
            journal::ReportSession session(core, settings, {});
            session.Start();
            for (std::size_t i = 1; i <= kWhole + 1; ++i) {
                if (i == kWhole + 1) {
                    armed = true;
                    if (row.kill == Kill::JournalFailed)
                        BreakWritesTo(session.JournalFile().Path());
                }
                TakeThroughSession(core, session, "K" + std::to_string(i));
            }
            raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::string oldName;
        for (const QString& name : QDir(QString::fromStdString(state)).entryList(QDir::Files))
            if (name.endsWith(".partial.txt")) oldName = name.toStdString();
        ASSERT_FALSE(oldName.empty());
        if (row.kill == Kill::InsideJournalBlock) {
            // What the kill tore off: the block's first lines without the rest.
            std::ofstream(state + "/" + oldName, std::ios::app)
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
        }
        EXPECT_TRUE(f.failures.empty()) << f.failures[0];
    }
}

// --- The fault table ---------------------------------------------------------
//
// Each row works benches in child processes (a real core, session and store
// on one state folder and one database) through a failure, killing them
// where the row says; then the next start, which takes any unfinished report
// over, must leave the report, the journals and the records agreeing: the
// records in the report are exactly the blocks of the journals (one each),
// and the journal of the new run is its report.

namespace {

constexpr std::int64_t kHourMs = 3'600'000;

struct Bench {
    std::int64_t at = kT0;                     // the session's clock
    std::string dbPath;                        // empty: the fixture's database
    bool killAfterRecovered = false;           // once the store committed the recovery
    std::optional<journal::AdoptStep> killAt;  // after this step of the take-over
    // Works the started session; returns the child's exit code (a kill
    // never returns).
    std::function<int(Verification&, journal::ReportSession&)> body;
    // How long a write waits for another program's lock; short, so that a
    // held lock fails a write at once.
    int busyMs = 50;
};

// Lab data whose one means is valid through `validUntil`.
fund::LabData LabWithMeansValidUntil(const QDate& validUntil) {
    fund::LabData lab;
    lab.organisation = "Лаборатория";
    lab.typeNumber = "71234-18";
    lab.modification = "RK371";
    lab.signCipher = "ГСИ";
    lab.docTitle = "МП 0123-2018";
    lab.verifiers = {"Иванов Иван Иванович"};
    lab.currentVerifier = lab.verifiers.first();
    fund::Means means;
    means.id = "m-1";
    means.name = "Имитатор сигналов";
    means.typeNumber = "12345-67";
    means.serialNumber = "0457";
    means.validUntil = validUntil;
    lab.means = {means};
    return lab;
}

// The store of the bench running in this child process.
RecordStore* g_childStore = nullptr;

std::string StateOf(const Fixture& f) { return (f.dir.path() + "/state/poverka").toStdString(); }

// Runs `bench` in a child process; its wait status.
int RunBench(const Fixture& f, const Bench& bench) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int code = 0;
        {
            Verification core;
            core.StartVerification();
            RecordStore store({}, FastOptions(bench.busyMs));
            store.SetBlockExtra(&fund::WriteCurrentRecordLab);
            store.Open(bench.dbPath.empty() ? f.Path() : bench.dbPath);
            KillingSink sink(store);
            sink.killAfterRecovered = bench.killAfterRecovered;
            journal::ReportSession::Settings settings;
            settings.folder = StateOf(f);
            settings.clock = [at = bench.at] { return journal::Moment{at, 10800}; };
            settings.records = &sink;
            if (bench.killAt)
                settings.onAdoptStep = [step = *bench.killAt](journal::AdoptStep now) {
                    if (now == step) raise(SIGKILL);
                };
            journal::ReportSession::Operator op;
            op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
            journal::ReportSession session(core, settings, op);
            session.AddBlockCheck(
                [&store](const journal::ReportSession::BlockToCheck& block) {
                    return store.ExpiredMeansRefusal(block.day);
                });
            g_childStore = &store;
            session.Start();
            if (bench.body) code = bench.body(core, session);
        }
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Takes `devices` and is killed.
std::function<int(Verification&, journal::ReportSession&)> TakeAndDie(
    std::vector<std::string> devices) {
    return [devices](Verification& core, journal::ReportSession& session) {
        for (const std::string& d : devices) TakeThroughSession(core, session, d);
        raise(SIGKILL);
        return 1;
    };
}

// Takes `devices` and ends normally.
std::function<int(Verification&, journal::ReportSession&)> TakeAndEnd(
    std::vector<std::string> devices) {
    return [devices](Verification& core, journal::ReportSession& session) {
        for (const std::string& d : devices) TakeThroughSession(core, session, d);
        session.Finish();
        return 0;
    };
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the next start leaves.
struct Agreement {
    std::vector<std::string> journals;     // blocks of every journal, sorted
    std::vector<std::string> inReport;     // records in the report, sorted
    std::vector<std::string> restored;     // of those, restored from a report
    std::vector<std::string> notInReport;  // records no report holds
    bool journalIsReport = false;          // the new run's journal holds its report
    std::vector<std::string> report;       // the new run's report's blocks, in order
    std::vector<std::string> notes;        // the annulment notes of every report
    std::vector<std::string> annulled;     // records annulled (device: reason)
};

Agreement NextStart(Fixture& f, std::int64_t at) {
    Agreement a;
    Verification core;
    core.StartVerification();
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_TRUE(store.Open(f.Path()));
    journal::ReportSession::Settings settings;
    settings.folder = StateOf(f);
    settings.clock = [at] { return journal::Moment{at, 10800}; };
    settings.records = &store;
    journal::ReportSession::Operator op;
    op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
    journal::ReportSession session(core, settings, op);
    session.Start();
    for (const ReportBlock& b : ReadReport(core.report.Text()).blockList)
        a.report.push_back(b.deviceNumber);
    const journal::Journal& own = session.JournalFile();
    a.journalIsReport =
        own.BytesWritten() == 0 ? a.report.empty() : FileText(own.Path()) == core.report.Text();
    // Every report on disk: the completed ones and the one this run holds;
    // a .recovered.txt file's blocks live on in the journal that took it.
    for (const QString& name : QDir(QString::fromStdString(StateOf(f))).entryList(QDir::Files)) {
        if (!name.endsWith(".txt") || name.endsWith(".recovered.txt")) continue;
        const std::string text = FileText(StateOf(f) + "/" + name.toStdString());
        const ReadReportResult report = ReadReport(text);
        for (const ReportBlock& b : report.blockList) a.journals.push_back(b.deviceNumber);
        for (const std::string& line : report.lines)
            if (line.starts_with(kAnnulmentPrefix)) a.notes.push_back(line);
    }
    QSqlDatabase db = store.Database();
    SearchFilter all;
    all.limit = 100000;
    for (const Record& r : Search(db, all)) {
        (r.inReport ? a.inReport : a.notInReport).push_back(r.deviceNumber);
        if (r.inReport && r.restored) a.restored.push_back(r.deviceNumber);
        if (r.annulment) a.annulled.push_back(r.deviceNumber + ": " + r.annulment->reason);
    }
    for (auto* list : {&a.journals, &a.inReport, &a.restored, &a.notInReport, &a.annulled})
        std::sort(list->begin(), list->end());
    session.Finish();
    return a;
}

// Another connection holds the database's write lock while it lives.
class WriteLock {
  public:
    explicit WriteLock(const std::string& path) {
        db_ = QSqlDatabase::addDatabase("QSQLITE", "write-lock");
        db_.setDatabaseName(QString::fromStdString(path));
        locked_ = db_.open() && QSqlQuery(db_).exec("BEGIN IMMEDIATE");
    }
    ~WriteLock() {
        QSqlQuery(db_).exec("ROLLBACK");
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase("write-lock");
    }
    bool locked() const { return locked_; }

  private:
    QSqlDatabase db_;
    bool locked_ = false;
};

// Makes the middle block of the one unfinished journal unreadable, its
// neighbours whole.
void DamageBlock(const Fixture& f, const std::string& device) {
    for (const QString& name : QDir(QString::fromStdString(StateOf(f))).entryList(QDir::Files)) {
        if (!name.endsWith(".partial.txt")) continue;
        const std::string path = StateOf(f) + "/" + name.toStdString();
        std::string text = FileText(path);
        const std::size_t at = text.find(std::string(kBlockNumberPrefix) + device + "\n");
        ASSERT_NE(at, std::string::npos);
        const std::size_t error = text.find('\n', at) + 1;
        text.replace(error, text.find('\n', error) - error, "испорчено");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
}

}  // namespace

TEST(RecordStore, TheReportTheJournalsAndTheRecordsAgreeThroughEveryFailure) {
    using journal::AdoptStep;
    using Devices = std::vector<std::string>;
    struct Row {
        const char* what;
        std::function<void(Fixture&)> work;
        Devices report;    // the next start's report
        Devices restored;  // records restored from a report
        Devices notInReport;
        Devices annulled;  // "device: reason", also noted in the report
    };
    // A take-over killed at `step` (or once the store committed it).
    auto takeOverKilledAt = [](std::optional<AdoptStep> step, bool afterCommit) {
        return [step, afterCommit](Fixture& f) {
            ASSERT_TRUE(Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"C1", "C2", "C3"})})));
            Bench again{kT0 + kHourMs, {}, afterCommit, step, {}};
            again.body = [](Verification&, journal::ReportSession&) { return 0; };
            ASSERT_TRUE(Killed(RunBench(f, again)));
        };
    };
    const Row rows[] = {
        {"the database down for a whole run that ends normally",
         [](Fixture& f) {
             // Its folder is a file: nothing of the run reaches the database.
             const std::string blocked = (f.dir.path() + "/blocked").toStdString();
             std::ofstream(blocked) << "x";
             const int status = RunBench(
                 f, {kT0, blocked + "/records.sqlite", false, {}, TakeAndEnd({"A1", "A2"})});
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         {},
         {"A1", "A2"},
         {},
         {}},
        {"a take-over with the database down, then a kill",
         [](Fixture& f) {
             ASSERT_TRUE(Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"B1", "B2"})})));
             WriteLock lock(f.Path());
             ASSERT_TRUE(lock.locked());
             ASSERT_TRUE(Killed(RunBench(f, {kT0 + kHourMs, {}, false, {}, TakeAndDie({"B3"})})));
         },
         {"B1", "B2", "B3"},
         {"B3"},
         {},
         {}},
        {"a take-over killed with its copy synced",
         takeOverKilledAt(AdoptStep::CopySynced, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed with its links kept",
         takeOverKilledAt(AdoptStep::LinksKept, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed with the old bytes kept",
         takeOverKilledAt(AdoptStep::OldKept, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed at its switch",
         takeOverKilledAt(AdoptStep::Switched, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed with the new run's name",
         takeOverKilledAt(AdoptStep::Named, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed after the store's commit",
         takeOverKilledAt(std::nullopt, true),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a damaged middle block with records",
         [](Fixture& f) {
             ASSERT_TRUE(
                 Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"D1", "D2", "D3", "D4"})})));
             DamageBlock(f, "D2");
         },
         {"D1", "D3", "D4"},
         {},
         {"D2"},
         {}},
        {"an expired means while the store is closed by a failed write",
         [](Fixture& f) {
             {
                 RecordStore store({}, FastOptions());
                 ASSERT_TRUE(store.Open(f.Path()));
                 QSqlDatabase db = store.Database();
                 fund::SaveLabData(db, LabWithMeansValidUntil(QDate(2026, 12, 15)));
             }
             WriteLock lock(f.Path());
             ASSERT_TRUE(lock.locked());
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 session.RetryRecords();  // fails and closes the store
                 try {
                     TakeThroughSession(core, session, "E1");
                 } catch (const EPoverkaError& e) {
                     session.Finish();
                     return std::string(e.what()).find("Истек срок поверки") != std::string::npos
                                ? 0
                                : 2;
                 }
                 return 1;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status));
             EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the block was taken";
         },
         {},
         {},
         {},
         {}},
        {"two instances started in the same second",
         [](Fixture& f) {
             // The database is made first: the race here is the journals'
             // names, not two programs making one new database.
             {
                 RecordStore made(f.Listener(), FastOptions());
                 ASSERT_TRUE(made.Open(f.Path()));
             }
             // Both start before either takes a block.
             int ready[2], go[2];
             ASSERT_EQ(pipe(ready), 0);
             ASSERT_EQ(pipe(go), 0);
             std::vector<pid_t> children;
             for (const char* device : {"F1", "F2"}) {
                 const pid_t child = fork();
                 ASSERT_GE(child, 0);
                 if (child == 0) {
                     Bench bench{kT0, {}, false, {}, {}};
                     // Each waits out the other's commit, however slow the
                     // machine: both records are written at once.
                     bench.busyMs = 10000;
                     bench.body = [&](Verification& core, journal::ReportSession& session) {
                         char c = 0;
                         if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) return 3;
                         TakeThroughSession(core, session, device);
                         session.Finish();
                         return 0;
                     };
                     const int status = RunBench(f, bench);
                     _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
                 }
                 children.push_back(child);
             }
             char c = 0;
             for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
             ASSERT_EQ(write(go[1], "gg", 2), 2);
             for (pid_t child : children) {
                 int status = 0;
                 ASSERT_EQ(waitpid(child, &status, 0), child);
                 EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
             }
             for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
             // Each run names the journal its records name, and that file.
             RecordStore store(f.Listener(), FastOptions());
             ASSERT_TRUE(store.Open(f.Path())) << (f.failures.empty() ? "" : f.failures.back());
             QSqlQuery q(store.Database());
             ASSERT_TRUE(
                 q.exec("SELECT DISTINCT r.journal_name, c.journal_name FROM runs r"
                        " JOIN records c ON c.run_id = r.id"));
             int runs = 0;
             while (q.next()) {
                 ++runs;
                 EXPECT_EQ(q.value(0).toString(), q.value(1).toString());
             }
             EXPECT_EQ(runs, 2);
         },
         {},
         {},
         {},
         {}},
        {"annulled in the records, killed before the note",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "H1");
                 TakeThroughSession(core, session, "H2");
                 QSqlDatabase db = g_childStore->Database();
                 SearchFilter filter;
                 filter.devicePrefix = "H1";
                 const std::vector<Record> found = Search(db, filter);
                 if (found.size() != 1 ||
                     !g_childStore->Annul(found[0].id, "lab", "номер набран неверно", kT0).ok)
                     return 1;
                 raise(SIGKILL);
                 return 1;
             };
             ASSERT_TRUE(Killed(RunBench(f, bench)));
         },
         {"H1", "H2"},
         {},
         {},
         {"H1: номер набран неверно"}},
        {"the note on the paper, killed before the records",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "H1");
                 TakeThroughSession(core, session, "H2");
                 session.AppendAnnulment("H1", "номер набран неверно");
                 raise(SIGKILL);
                 return 1;
             };
             ASSERT_TRUE(Killed(RunBench(f, bench)));
         },
         {"H1", "H2"},
         {},
         {},
         {"H1: номер набран неверно"}},
        {"annulled with the records locked, the run ending normally",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [&f](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "J1");
                 TakeThroughSession(core, session, "J2");
                 QSqlDatabase db = g_childStore->Database();
                 SearchFilter filter;
                 filter.devicePrefix = "J1";
                 const std::vector<Record> found = Search(db, filter);
                 if (found.size() != 1) return 1;
                 const Record& r = found[0];
                 WriteLock lock(f.Path());
                 if (!lock.locked()) return 2;
                 const AnnulOutcome outcome = session.Annul(
                     {r.id, r.runId, r.journalName, r.deviceNumber, true, "lab", " неверный номер "});
                 if (outcome.state != AnnulState::Queued) return 3;
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status));
             ASSERT_EQ(WEXITSTATUS(status), 0);
         },
         {},
         {},
         {},
         {"J1: неверный номер"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        row.work(f);
        if (::testing::Test::HasFatalFailure()) return;
        const Agreement a = NextStart(f, kT0 + 2 * kHourMs);
        EXPECT_EQ(a.report, row.report);
        EXPECT_TRUE(a.journalIsReport);
        // One record in the report per block of the journals, none twice.
        EXPECT_EQ(a.inReport, a.journals);
        EXPECT_EQ(a.restored, row.restored);
        EXPECT_EQ(a.notInReport, row.notInReport);
        EXPECT_EQ(a.annulled, row.annulled);
        // Each annulled record's note is on the paper, once.
        Devices notes;
        for (const std::string& annulled : row.annulled)
            notes.push_back(std::string(kAnnulmentPrefix) + annulled.substr(0, annulled.find(':')) +
                            std::string(kAnnulmentMiddle) +
                            annulled.substr(annulled.find(':') + 2));
        EXPECT_EQ(a.notes, notes);
        EXPECT_TRUE(f.failures.empty()) << f.failures[0];
    }
}

// A record holds what its own block had: the verifier at the bench, and a
// base only when one was calculated for its device.
TEST(RecordStore, ARecordHoldsItsVerifierAndOnlyItsOwnBase) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    store.SetBlockExtra(&fund::WriteCurrentRecordLab);
    ASSERT_TRUE(store.Open(f.Path()));
    {
        QSqlDatabase db = store.Database();
        fund::SaveLabData(db, LabWithMeansValidUntil(QDate(2027, 12, 31)));
    }
    Verification core;
    core.StartVerification();
    journal::ReportSession::Settings settings;
    settings.folder = StateOf(f);
    settings.clock = [] { return journal::Moment{kT0, 10800}; };
    settings.records = &store;
    journal::ReportSession session(core, settings, {});
    session.Start();
    // "Расчитать L" for the first device only.
    journal::BlockEntry entry;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        core.EnterField(kInputFields[i], recordstest::kExample[i]);
        entry.request.texts[i] = recordstest::kExample[i];
    }
    core.NoteDeviceNumberTyped();
    entry.currentRange = OutputSelector::Current4To20;
    core.SelectOutput(OutputSelector::Current4To20);
    core.Recalculate();
    core.ComputeBase();
    const std::string base = core.Text(ResultField::CalculatedBase);
    ASSERT_NE(std::bit_cast<std::uint64_t>(core.state.calculatedBase), 0u);
    entry.request.deviceNumber = "G1";
    session.TakeBlock(entry);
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
        EXPECT_EQ(r.resultBits[b] != 0, own);
    }
}

// A session of the fixture's state folder on a clock stopped at `utcMs`.
journal::ReportSession::Settings SessionSettings(const Fixture& f, std::int64_t utcMs,
                                                 RecordSink* sink) {
    journal::ReportSession::Settings settings;
    settings.folder = (f.dir.path() + "/state/poverka").toStdString();
    settings.clock = [utcMs] { return journal::Moment{utcMs, 10800}; };
    settings.records = sink;
    return settings;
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
        TakeThroughSession(core, session, "E1");
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
        other.setDatabaseName(QString::fromStdString(f.Path()));
        ASSERT_TRUE(other.open());
        {
            QSqlQuery lock(other);
            ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
            TakeThroughSession(core, session, "E2");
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
    EXPECT_EQ(store.UnendedRuns().size(), 1u);
    journal::ReportSession session(core, settingsAt(kT0 + 3'600'000, &store), {});
    session.Start();
    QSqlDatabase db = store.Database();
    std::vector<std::string> devices;
    for (const Record& r : Search(db, {}))
        devices.push_back(r.deviceNumber + (r.restored ? " restored" : ""));
    EXPECT_EQ(devices, (std::vector<std::string>{"E2 restored", "E1"}));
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
        {"held past the end", true, {"W2 restored", "W1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto settingsAt = [&](std::int64_t utcMs, RecordSink* sink) {
            return SessionSettings(f, utcMs, sink);
        };
        RecordWorker::Options options;
        options.store = FastOptions(50);
        options.retryMs = 20;
        options.drainMs = 2000;
        {
            {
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
            ASSERT_TRUE(worker.WaitIdle(30000));
            ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
            TakeThroughSession(core, session, "W2");
            // The click returned with its record still waiting.
            EXPECT_GE(session.QueuedRecords(), 1u);
            if (!row.heldPastTheEnd) {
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
        ASSERT_TRUE(worker.WaitIdle(30000));
        ReaderConnection reader(f.Path());
        std::vector<std::string> devices;
        for (const Record& r : Search(reader.db(), {}))
            devices.push_back(r.deviceNumber + (r.restored ? " restored" : ""));
        EXPECT_EQ(devices, row.devices);
        EXPECT_EQ(One(reader.db(), "SELECT COUNT(*) FROM runs WHERE ended_utc_ms IS NULL").toInt(),
                  1);  // this run
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
