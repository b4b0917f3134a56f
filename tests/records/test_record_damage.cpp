// A damaged records database, damaged the way disks and copies damage files:
// it is found, set aside byte for byte under a name of its own, and the store
// goes on in a new database that passes its integrity check, holds what could
// be salvaged and the current report's blocks, with one box that says so. A
// database of a newer schema is refused and left where it is.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lab_copy.h"
#include "labdata.h"
#include "record_access.h"
#include "lab_at_click.h"
#include "record_damage.h"
#include "report_session.h"
#include "record_store.h"
#include "record_store_fixture.h"
#include "records_support.h"

using namespace poverka;
using namespace poverka::records;

namespace {

constexpr std::int64_t kT0 = 1'797'400'000'000;  // December 2026, UTC
const std::string kOldJournal = "report-2026-12-15_09-00-00.partial.txt";
const std::string kJournal = "report-2026-12-16_09-00-00.partial.txt";

RecordStoreOptions Options() {
    RecordStoreOptions o;
    o.bench = "bench-7";
    o.programVersion = "9.9.9";
    o.busyTimeoutMs = 100;
    return o;
}

QByteArray Bytes(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Write(const std::string& path, const QByteArray& bytes) {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

void Scramble(QByteArray& bytes, qsizetype at, qsizetype count) {
    std::mt19937 random(29);
    for (qsizetype i = at; i < at + count && i < bytes.size(); ++i)
        bytes[i] = char(random() & 0xff);
}

// 99 records of an earlier run. With `keepLog`, the files as a crash leaves
// them: the records still in the -wal, not yet in the main file.
void MakeDatabase(const std::string& path, bool keepLog) {
    Verification v = recordstest::NewVerification();
    std::optional<RecordStore> store(std::in_place, RecordStore::FailureListener(), Options());
    ASSERT_TRUE(store->Open(path));
    store->RunStarted({"run-1", kOldJournal, kT0, 10800});
    for (std::size_t i = 1; i <= 99; ++i)
        ASSERT_TRUE(store->BlockTaken(recordstest::Take(v, {"OLD" + std::to_string(i)}, i,
                                                        kT0 + std::int64_t(i), kOldJournal)));
    // A row that fails the new database's own checks: an annulment of no
    // record, written past the foreign keys.
    {
        QSqlDatabase raw = QSqlDatabase::addDatabase("QSQLITE", "orphan");
        raw.setDatabaseName(QString::fromStdString(path));
        ASSERT_TRUE(raw.open());
        ASSERT_TRUE(QSqlQuery(raw).exec(
            "INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason)"
            " VALUES ('no-such-record', 'x', 1, 'y')"));
        raw.close();
    }
    QSqlDatabase::removeDatabase("orphan");
    if (!keepLog) return;
    const QByteArray main = Bytes(path), log = Bytes(path + "-wal");
    ASSERT_GT(log.size(), 100'000);
    store.reset();  // checkpoints: the crash's files are put back
    Write(path, main);
    Write(path + "-wal", log);
    QFile::remove(QString::fromStdString(path + "-shm"));
}

std::vector<std::string> SetAsideFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("records-damaged-", 0) == 0 && name.ends_with(".sqlite"))
            names.push_back(e.path().generic_string());
    }
    return names;
}

QVariant One(QSqlDatabase db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next()) return {};
    return q.value(0);
}

enum class Damage { Middle, Records, Half, Header, Log, Emptied, NewerSchema };

struct Case {
    const char* name;
    Damage damage;
};

class DamagedDatabase : public testing::TestWithParam<Case> {};

TEST_P(DamagedDatabase, IsSetAsideWholeAndTheBenchGoesOnInANewOne) {
    const Case c = GetParam();
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    const std::string path = folder + "/records.sqlite";
    MakeDatabase(path, c.damage == Damage::Log);

    QByteArray main = Bytes(path), log = Bytes(path + "-wal");
    switch (c.damage) {
        // Here the middle is the schema's last pages: nothing can be read.
        case Damage::Middle:
            Scramble(main, main.size() / 2, 4096);
            break;
        // Among the records' own pages: the rest of them can.
        case Damage::Records:
            Scramble(main, main.size() / 4 * 3, 4096);
            break;
        case Damage::Half:
            main.truncate(main.size() / 2);
            break;
        case Damage::Header:
            Scramble(main, 0, 100);
            break;
        case Damage::Log:
            Scramble(log, log.size() / 2, 4096);
            break;
        case Damage::Emptied:
            main.clear();
            break;
        case Damage::NewerSchema: {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "newer");
                db.setDatabaseName(QString::fromStdString(path));
                ASSERT_TRUE(db.open());
                ASSERT_TRUE(QSqlQuery(db).exec("UPDATE schema_version SET version = 9999"));
                db.close();
            }
            QSqlDatabase::removeDatabase("newer");
            main = Bytes(path);
            break;
        }
    }
    Write(path, main);
    if (!log.isEmpty()) Write(path + "-wal", log);

    // The window's part: the store opens, the session starts and takes two
    // blocks, the check runs once the window is up.
    std::vector<std::string> boxes, damageBoxes;
    RecordStore store([&](const std::string& m) { boxes.push_back(m); }, Options());
    store.SetDamageListener([&](const std::string& m) { damageBoxes.push_back(m); });
    Verification v = recordstest::NewVerification();
    store.SetReportLines([&] { return v.report.Lines(); });
    store.Open(path);
    store.RunStarted({"run-2", kJournal, kT0 + 1000, 10800});
    for (std::size_t i = 1; i <= 2; ++i)
        store.BlockTaken(recordstest::Take(v, {"NEW" + std::to_string(i)}, i,
                                           kT0 + 1000 + std::int64_t(i), kJournal, "run-2"));
    if (damageBoxes.empty())
        if (auto found = QuickCheck(path)) store.SetAsideDamaged(*found);

    if (c.damage == Damage::NewerSchema) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find("новее"), std::string::npos) << boxes[0];
        EXPECT_TRUE(damageBoxes.empty());
        EXPECT_TRUE(SetAsideFiles(folder).empty());
        EXPECT_EQ(Bytes(path), main);
        EXPECT_FALSE(store.IsOpen());
        return;
    }
    ASSERT_EQ(damageBoxes.size(), 1u);
    EXPECT_TRUE(boxes.empty()) << boxes[0];
    const std::vector<std::string> aside = SetAsideFiles(folder);
    ASSERT_EQ(aside.size(), 1u);
    const std::string& box = damageBoxes[0];
    EXPECT_NE(box.find(aside[0]), std::string::npos) << box;
    EXPECT_NE(box.find("Начата новая база записей"), std::string::npos) << box;
    // Kept as it was found, its log beside it.
    EXPECT_EQ(Bytes(aside[0]), main);
    if (!log.isEmpty()) {
        EXPECT_EQ(Bytes(aside[0] + "-wal"), log);
    }

    ASSERT_TRUE(store.IsOpen());
    QSqlDatabase db = store.Database();
    EXPECT_EQ(One(db, "PRAGMA integrity_check").toString(), "ok");
    // The report's blocks, once each.
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QString("SELECT device_number FROM records WHERE journal_name = '%1'"
                               " AND in_report = 1 ORDER BY block_index")
                           .arg(QString::fromStdString(kJournal))));
    std::vector<std::string> devices;
    while (q.next()) devices.push_back(q.value(0).toString().toStdString());
    EXPECT_EQ(devices, (std::vector<std::string>{"NEW1", "NEW2"}));
    // What was salvaged is counted in the box and marked in the database.
    const int salvaged =
        One(db, "SELECT count(*) FROM salvaged_rows WHERE table_name = 'records'").toInt();
    const int old = One(db, QString("SELECT count(*) FROM records WHERE journal_name = '%1'")
                                .arg(QString::fromStdString(kOldJournal)))
                        .toInt();
    // The two blocks reached the damaged file first when it was found late.
    EXPECT_GE(salvaged, old);
    EXPECT_LE(salvaged, old + 2);
    EXPECT_LE(old, 99);
    if (c.damage == Damage::Records || c.damage == Damage::Log) {
        EXPECT_GT(old, 0) << box;
    }
    EXPECT_NE(box.find("Спасено записей: " + std::to_string(salvaged)), std::string::npos) << box;
    EXPECT_EQ(One(db, "SELECT count(*) FROM annulments WHERE record_id = 'no-such-record'").toInt(),
              0);
    // (In the log case it was past the garbage: SQLite never reads it.)
    if (c.damage == Damage::Records) {
        EXPECT_EQ(box.find("отброшено строк: 0."), std::string::npos) << box;
    }

    // A later start finds nothing wrong and no second box.
    db = QSqlDatabase();
    RecordStore next([&](const std::string& m) { boxes.push_back(m); }, Options());
    next.SetDamageListener([&](const std::string& m) { damageBoxes.push_back(m); });
    EXPECT_TRUE(next.Open(path));
    EXPECT_FALSE(QuickCheck(path));
    EXPECT_EQ(damageBoxes.size(), 1u);
    EXPECT_TRUE(boxes.empty());
}

// A block whose record went with the damaged file and could not be salvaged
// comes back from the report, marked restored, as a start-up restore gives it.
TEST(DamagedDatabase, AReportBlockNotSalvagedIsRestoredFromTheReport) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/records.sqlite";
    std::vector<std::string> boxes;
    RecordStore store({}, Options());
    store.SetDamageListener([&](const std::string& m) { boxes.push_back(m); });
    Verification v = recordstest::NewVerification();
    store.SetReportLines([&] { return v.report.Lines(); });
    ASSERT_TRUE(store.Open(path));
    store.RunStarted({"run-2", kJournal, kT0, 10800});
    ASSERT_TRUE(store.BlockTaken(recordstest::Take(v, {"NEW1"}, 1, kT0 + 1, kJournal, "run-2")));
    // Block 2 is in the report only: its record is what the damage took.
    recordstest::Take(v, {"NEW2"}, 2, kT0 + 2, kJournal, "run-2");

    ASSERT_TRUE(store.SetAsideDamaged("проверка"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Блоки текущего отчета в новой базе: 1 (NEW1), 2 (NEW2)"),
              std::string::npos)
        << boxes[0];
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT device_number, restored FROM records ORDER BY block_index"));
    std::vector<std::pair<std::string, bool>> rows;
    while (q.next()) rows.emplace_back(q.value(0).toString().toStdString(), q.value(1).toBool());
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{{"NEW1", false}, {"NEW2", true}}));
    // Later blocks go into the new database.
    EXPECT_TRUE(store.BlockTaken(recordstest::Take(v, {"NEW3"}, 3, kT0 + 3, kJournal, "run-2")));
    EXPECT_EQ(One(store.Database(), "SELECT count(*) FROM records").toInt(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedDatabase,
    testing::Values(Case{"RandomBytesInTheMiddle", Damage::Middle},
                    Case{"RandomBytesAmongTheRecords", Damage::Records},
                    Case{"HalfTheFile", Damage::Half}, Case{"TheHeader", Damage::Header},
                    Case{"GarbageInTheLog", Damage::Log}, Case{"EmptiedFile", Damage::Emptied},
                    Case{"NewerSchemaIsRefusedNotSetAside", Damage::NewerSchema}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The damages a lab meets, through the real store, on a database whose fit
// blocks took sticker numbers from a roll: each salvage gives back every row
// that can be read, keeps the lab data, and the next sticker is above the
// last one given. An intact file salvages whole: nothing added, renumbered or
// left out (no trigger fires during the copy).
enum class Harm { None, CutEnd, Header, Middle, Emptied, LogMiddle };
struct HarmCase {
    const char* name;
    Harm harm;
    // Records salvaged of 99: a cut end takes the last leaf of the records
    // with it, garbage in the middle the records of its pages.
    int atLeast;
    // The records the damaged file held, as the box counts them: those
    // lost are still named by the records' indexes.
    int held;
};
class SalvageOfADamagedFile : public testing::TestWithParam<HarmCase> {};

// The fixture's lab data with a roll of stickers.
fund::LabData LabWithRoll() {
    fund::LabData lab = recordstest::LabWithMeansValidUntil(QDate(2027, 12, 31));
    lab.rolls = {{"00000000101", 1000}};
    return lab;
}

// The copy beside the database holds the lab data whole: a salvage that
// takes it back loses nothing the lab saved.
TEST(LabCopy, HoldsTheLabDataWhole) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/records.sqlite";
    RecordStore store({}, Options());
    ASSERT_TRUE(store.Open(path));
    fund::LabData lab = LabWithRoll();
    lab.address = "г. Казань, ул. Мира, 1";
    lab.head = "Петров П. П.";
    lab.benchMark = "С2";
    lab.instrumentDueDays = 30;
    lab.standardDueDays = 15;
    lab.nonWorkingDays = {QDate(2027, 1, 1), QDate(2027, 5, 3)};
    lab.workingDays = {QDate(2027, 2, 20)};
    RecordAccess(path, 100).SaveLabData(lab);
    const std::optional<LabCopy> copy = ReadLabCopy(path);
    ASSERT_TRUE(copy);
    QSqlDatabase db = store.Database();
    EXPECT_EQ(copy->lab, fund::LoadLabData(db));
}

QList<QPair<qlonglong, QString>> Changes(QSqlDatabase db) {
    QList<QPair<qlonglong, QString>> rows;
    QSqlQuery q(db);
    q.exec("SELECT seq, id FROM record_changes ORDER BY seq");
    while (q.next()) rows.append({q.value(0).toLongLong(), q.value(1).toString()});
    return rows;
}

TEST_P(SalvageOfADamagedFile, GivesBackEveryReadableRowTheLabDataAndTheStickerOrder) {
    const HarmCase c = GetParam();
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    const std::string path = folder + "/records.sqlite";
    const bool keepLog = c.harm == Harm::LogMiddle;
    QString lastGiven;
    QList<QPair<qlonglong, QString>> changes;
    {
        Verification v = recordstest::NewVerification();
        std::optional<RecordStore> store(std::in_place, RecordStore::FailureListener(), Options());
        ASSERT_TRUE(store->Open(path));
        RecordAccess(path, 100).SaveLabData(LabWithRoll());
        store->RunStarted({"run-1", kOldJournal, kT0, 10800});
        QStringList ids;
        for (std::size_t i = 1; i <= 99; ++i) {
            TakenBlock b = recordstest::Take(v, {"OLD" + std::to_string(i)}, i,
                                             kT0 + std::int64_t(i), kOldJournal);
            // What the click fixes: the lab data and a fit block's number.
            QSqlDatabase db = store->Database();
            const LabAtClick lab = ReadLabAtClick(db);
            b.labKnown = true;
            b.labSnapshot = lab.snapshot;
            b.verifier = lab.verifier;
            const auto next = journal::NextStickerNumber(lab.rolls, {});
            if (b.verdict == Verdict::Fit && next && *next > 0)
                b.sticker = QStringLiteral("%1").arg(*next, 11, 10, QLatin1Char('0')).toStdString();
            ASSERT_TRUE(store->BlockTaken(b));
            ids << QString::fromStdString(b.recordId);
        }
        store->RunEnded({"run-1", kOldJournal, kT0, 10800}, kT0 + 500);
        QSqlDatabase db = store->Database();
        // Rows the triggers make: an owner given afterwards, a run's end.
        fund::AmendOwner(db, ids.mid(0, 3), "ООО «Водоканал»", "Иванов", kT0 + 600);
        lastGiven = One(db, "SELECT max(sticker) FROM record_lab").toString();
        ASSERT_GE(lastGiven, QString("00000000150"));
        changes = Changes(db);
        ASSERT_EQ(changes.size(), 3);
        db = QSqlDatabase();
        if (keepLog) {
            const QByteArray main = Bytes(path), log = Bytes(path + "-wal");
            store.reset();
            Write(path, main);
            Write(path + "-wal", log);
            QFile::remove(QString::fromStdString(path + "-shm"));
        }
    }
    QByteArray main = Bytes(path), log = Bytes(path + "-wal");
    switch (c.harm) {
        case Harm::None:
            break;
        case Harm::CutEnd:
            main.chop(5000);
            break;
        case Harm::Header:
            Scramble(main, 0, 100);
            break;
        case Harm::Middle:
            Scramble(main, main.size() / 4 * 3, 4096);
            break;
        case Harm::Emptied:
            main.clear();
            break;
        case Harm::LogMiddle:
            Scramble(log, log.size() / 2, 4096);
            break;
    }
    Write(path, main);
    if (!log.isEmpty()) Write(path + "-wal", log);

    std::vector<std::string> boxes;
    RecordStore store({}, Options());
    store.SetDamageListener([&](const std::string& m) { boxes.push_back(m); });
    store.Open(path);
    if (boxes.empty()) store.SetAsideDamaged(QuickCheck(path).value_or("проверка"));
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_TRUE(store.IsOpen());
    QSqlDatabase db = store.Database();
    const int salvaged = One(db, "SELECT count(*) FROM records").toInt();
    EXPECT_GE(salvaged, c.atLeast) << boxes[0];
    EXPECT_NE(boxes[0].find("Спасено записей: " + std::to_string(salvaged) + " из " +
                            std::to_string(c.held) + " "),
              std::string::npos)
        << boxes[0];
    EXPECT_EQ(One(db, "PRAGMA integrity_check").toString(), "ok");
    // The lab data, from the file or from its copy.
    const fund::LabData lab = fund::LoadLabData(db);
    EXPECT_EQ(lab.rolls, LabWithRoll().rolls);
    EXPECT_EQ(lab.verifiers, LabWithRoll().verifiers);
    EXPECT_EQ(lab.means, LabWithRoll().means);
    EXPECT_EQ(lab.organisation, LabWithRoll().organisation);
    // The next click's number is above every one given before the damage.
    const auto next = journal::NextStickerNumber(ReadLabAtClick(db).rolls, {});
    ASSERT_TRUE(next);
    EXPECT_GT(*next, lastGiven.toLongLong());
    if (c.harm == Harm::None) {
        EXPECT_EQ(salvaged, 99);
        EXPECT_EQ(Changes(db), changes);
        EXPECT_EQ(One(db, "SELECT count(*) FROM run_ends").toInt(), 1);
        EXPECT_NE(boxes[0].find("Спасено записей: 99 из 99 "), std::string::npos) << boxes[0];
        EXPECT_NE(boxes[0].find("отброшено строк: 0."), std::string::npos) << boxes[0];
        EXPECT_EQ(boxes[0].find("Не приняты"), std::string::npos) << boxes[0];
    }
    // The copy beside the database was never set aside with it.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(LabCopyPath(path))));
}

INSTANTIATE_TEST_SUITE_P(
    Harms, SalvageOfADamagedFile,
    testing::Values(HarmCase{"Intact", Harm::None, 99, 99},
                    HarmCase{"EndCut5000Bytes", Harm::CutEnd, 95, 99},
                    HarmCase{"GarbageInTheHeader", Harm::Header, 99, 99},
                    HarmCase{"GarbageInTheMiddle", Harm::Middle, 80, 99},
                    HarmCase{"ZeroBytes", Harm::Emptied, 0, 0},
                    HarmCase{"LogBrokenInTheMiddle", Harm::LogMiddle, 1, 99}),
    [](const testing::TestParamInfo<HarmCase>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
