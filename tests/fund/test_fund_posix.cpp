// The Fund export written once and whole: a process killed between the
// file and its marks, two exports started together. Both need child
// processes of this one (fork), so they are built on Linux only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <functional>

#include "fund_export_fixture.h"
#include "fund_fixture.h"
#include "journal.h"

using namespace fundtest;

namespace {

// Runs `body` in a child process with a connection of its own; its exit status.
int InChild(const QString& database, const std::function<void(QSqlDatabase&)>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 0;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("child"));
            db.setDatabaseName(database);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=20000"));
            if (!db.open()) ::_exit(20);
            try {
                body(db);
            } catch (const std::exception&) {
                status = 21;
            }
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST_F(FundExport, AKillBetweenTheFileAndTheMarksLeavesNeither) {
    for (int i = 0; i < 3; ++i)
        AddRecord(db_, QDate(2026, 12, 1), QString::number(i + 1), kFitErrors, &lab_);
    const QString database = db_.databaseName();
    const QString out = Out();
    // The process dies with the file on disk and nothing marked.
    EXPECT_EQ(InChild(database,
                      [&](QSqlDatabase& db) {
                          FundExportOptions options;
                          options.afterFiles = [] { ::_exit(9); };
                          ExportFund(db, out, options);
                      }),
              9);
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
        claim.addBindValue(qint64(::getpid()));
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
    const QDateTime now(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);
    auto exportOnce = [&](QSqlDatabase& db) {
        FundExportOptions options;
        options.now = now;  // the same second: the same name asked for
        ExportFund(db, out, options);
    };
    const pid_t first = ::fork();
    if (first == 0) ::_exit(InChild(database, exportOnce));
    const int second = InChild(database, exportOnce);
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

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
