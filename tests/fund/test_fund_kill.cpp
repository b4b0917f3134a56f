// The Fund export written once and whole: a process killed between the
// file and its marks, two exports started together. The exports run in
// child processes of this test program (started again with
// kFundExportChild), so that a kill ends a real process on every system.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <exception>
#include <string>
#include <thread>

#include "fund_export_fixture.h"
#include "fund_fixture.h"
#include "journal.h"
#include "records_support.h"

using namespace fundtest;
using recordstest::kKilled;
using recordstest::RunThisProgram;

namespace {

const QDateTime kNow(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);

// Runs the child `what` on `database`, exporting into `out`; its exit code.
int InChild(const char* what, const QString& database, const QString& out) {
    return RunThisProgram({kFundExportChild, what, database.toStdString(), out.toStdString()});
}

}  // namespace

int fundtest::RunFundExportChild(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != kFundExportChild) return -1;
    const std::string what = argv[2];
    int status = 0;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("child"));
        db.setDatabaseName(QString::fromLocal8Bit(argv[3]));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=20000"));
        if (!db.open()) return 20;
        FundExportOptions options;
        if (what == "killed-after-files") {
            options.afterFiles = [] { recordstest::KillThisProcess(); };
        } else {
            options.now = kNow;  // the same second: the same name asked for
        }
        try {
            ExportFund(db, QString::fromLocal8Bit(argv[4]), options);
        } catch (const std::exception&) {
            status = 21;
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("child"));
    return status;
}

TEST_F(FundExport, AKillBetweenTheFileAndTheMarksLeavesNeither) {
    for (int i = 0; i < 3; ++i)
        AddRecord(db_, QDate(2026, 12, 1), QString::number(i + 1), kFitErrors, &lab_);
    const QString database = db_.databaseName();
    const QString out = Out();
    // The process dies with the file on disk and nothing marked.
    EXPECT_EQ(InChild("killed-after-files", database, out), kKilled);
    EXPECT_EQ(FilesIn(Out()).size(), 1);
    // The next export takes the unmarked file back and writes them again.
    EXPECT_EQ(RecoverFundExports(db_), 1);
    EXPECT_EQ(FilesIn(Out()), QStringList());
    const FundExportResult result = Export();
    EXPECT_EQ(result.records, 3);
    EXPECT_EQ(FilesIn(Out()).size(), 1);
    QSqlQuery marks(db_);
    ASSERT_TRUE(marks.exec(QStringLiteral("SELECT COUNT(*) FROM fund_exports")) && marks.next());
    EXPECT_EQ(marks.value(0).toInt(), 3);

    // Claims left by an earlier boot, or by an earlier process that had this
    // one's id, hold nothing up: the file of the first is taken back.
    const QString orphan = QDir(Out()).filePath(QStringLiteral("fgis-orphan.xml"));
    QFile(orphan).open(QIODevice::WriteOnly);
    QSqlQuery claim(db_);
    const struct {
        QString path, boot;
    } claims[] = {{orphan, QStringLiteral("another boot")},
                  {QStringLiteral("*export*"), QString::fromStdString(poverka::journal::BootId())}};
    for (const auto& c : claims) {
        ASSERT_TRUE(claim.prepare(
            QStringLiteral("INSERT INTO fund_export_pending(path, pid, boot) VALUES(?, ?, ?)")));
        claim.addBindValue(c.path);
        claim.addBindValue(QCoreApplication::applicationPid());
        claim.addBindValue(c.boot);
        ASSERT_TRUE(claim.exec()) << claim.lastError().text().toStdString();
    }
    AddRecord(db_, QDate(2026, 12, 1), QStringLiteral("4"), kFitErrors, &lab_);
    EXPECT_EQ(Export().records, 1);
    EXPECT_FALSE(QFileInfo::exists(orphan));
    ASSERT_TRUE(claim.exec(QStringLiteral("SELECT COUNT(*) FROM fund_export_pending")) &&
                claim.next());
    EXPECT_EQ(claim.value(0).toInt(), 0);
}

TEST_F(FundExport, TwoExportsStartedTogetherNeitherOverwritesNorRepeats) {
    for (int i = 0; i < 20; ++i)
        AddRecord(db_, QDate(2026, 12, 1), QString::number(i + 1), kFitErrors, &lab_);
    const QString database = db_.databaseName();
    const QString out = Out();
    int first = -1;
    std::thread other([&] { first = InChild("export-once", database, out); });
    const int second = InChild("export-once", database, out);
    other.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);

    // Every record once, in one file; no file lost to the other.
    QStringList devices;
    for (const QString& f : FilesIn(Out())) {
        EXPECT_EQ(SchemaComplaint(QDir(Out()).filePath(f)), QString());
        for (const ReadResult& r : ReadDocument(QDir(Out()).filePath(f)))
            devices << r.Leaf("miInfo/singleMI/manufactureNum");
    }
    EXPECT_EQ(devices.size(), 20);
    devices.removeDuplicates();
    EXPECT_EQ(devices.size(), 20);
    QSqlQuery marks(db_);
    ASSERT_TRUE(marks.exec(QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT record_id) FROM "
                                          "fund_exports")) &&
                marks.next());
    EXPECT_EQ(marks.value(0).toInt(), 20);
    EXPECT_EQ(marks.value(1).toInt(), 20);
}
