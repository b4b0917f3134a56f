// Benches sending their records to a real PostgreSQL server: a private one,
// started for these tests under the build folder by tools/pg-env.sh
// (POVERKA_PG_DIR), stopped and started again by the restart test.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QtTest>
#include <memory>

#include "lab_server.h"
#include "local_records.h"
#include "record_sender.h"

using namespace poverka::records;
using namespace poverka_test;

namespace {

QString PgDir() { return qEnvironmentVariable("POVERKA_PG_DIR"); }

int PgPort() {
    QFile f(PgDir() + "/port");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

LabServerSettings ServerAs(const QString& user, const QString& database) {
    QMap<QString, QString> lab = {{"server.host", PgDir() + "/sock"},
                                  {"server.port", QString::number(PgPort())},
                                  {"server.database", database},
                                  {"server.user", user}};
    return LabServerSettings::fromKeyValues(lab);
}

bool PgEnv(const QString& command) {
    QProcess p;
    p.start("bash", {QStringLiteral(POVERKA_SOURCE_DIR) + "/tools/pg-env.sh", command, PgDir()});
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The administrator's part: tools/lab-server.sql through psql, as the README says.
bool RunLabScript(const QString& database) {
    QProcess p;
    p.start("psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", PgDir() + "/sock", "-p", QString::number(PgPort()),
                     "-U", "postgres", "-d", database, "-f", QStringLiteral(POVERKA_SOURCE_DIR) + "/tools/lab-server.sql"});
    const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
    if (!ok) qWarning("psql: %s", p.readAllStandardError().constData());
    return ok;
}

// A connection of the test's own to the server, reopened whenever asked.
QSqlDatabase Server(const QString& user, const QString& database) {
    const QString name = "test-" + user + "-" + database;
    QSqlDatabase::database(name, false).close();
    QString error;
    if (!OpenLabServer(ServerAs(user, database), name, &error)) qWarning("server: %s", qPrintable(error));
    return QSqlDatabase::database(name, false);
}

qint64 Count(const QString& database, const QString& sql) {
    QSqlDatabase db = QSqlDatabase::database("test-postgres-" + database, false);
    if (!db.isOpen()) db = Server("postgres", database);
    QSqlQuery q(db);
    if (q.exec(sql) && q.next()) return q.value(0).toLongLong();
    db.close();  // the server went away: the next call reconnects
    return -1;
}

void FreshDatabase(const QString& name) {
    QSqlDatabase admin = Server("postgres", "postgres");
    QVERIFY(Exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"));
    QVERIFY(Exec(admin, "CREATE DATABASE " + name));
}

// One bench's own SQLite records in a folder of the test's.
struct Bench {
    explicit Bench(const QString& name) : name(name) {
        path = dir.filePath("records.sqlite");
        db = QSqlDatabase::addDatabase("QSQLITE", "bench-" + name + QString::number(quintptr(this)));
        db.setDatabaseName(path);
        if (db.open()) CreateLocalTables(db);
        run = AddRun(db, name);
    }
    ~Bench() {
        const QString connection = db.connectionName();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }
    QStringList add(int count, const QString& devicePrefix) {
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            ++blocks;
            ids << AddRecord(db, run, name, blocks, QString("%1%2").arg(devicePrefix).arg(blocks, 4, 10, QChar('0')));
        }
        return ids;
    }

    QString name;
    QTemporaryDir dir;
    QString path;
    QSqlDatabase db;
    QString run;
    int blocks = 0;
};

}  // namespace

class LabServerTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QVERIFY2(PgPort() > 0, "no private server: run through tools/pg-env.sh run");
        // A role of a bench, for the whole private cluster.
        QSqlDatabase admin = Server("postgres", "postgres");
        QSqlQuery q(admin);
        q.exec("SELECT 1 FROM pg_roles WHERE rolname = 'bench_a'");
        if (!q.next()) {
            FreshDatabase("lab_roles");
            QVERIFY(RunLabScript("lab_roles"));  // makes poverka_bench
            QVERIFY(Exec(admin, "CREATE ROLE bench_a LOGIN IN ROLE poverka_bench"));
        }
    }

    void retryPauseGrowsToAMinute_data() {
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("next");
        QTest::newRow("first failure") << 0 << 1000;
        QTest::newRow("doubles") << 4000 << 8000;
        QTest::newRow("reaches the cap") << 32000 << 60000;
        QTest::newRow("stays at the cap") << 60000 << 60000;
    }
    void retryPauseGrowsToAMinute() {
        QFETCH(int, previous);
        QFETCH(int, next);
        QCOMPARE(LabSender::NextRetryDelayMs(previous), next);
    }

    // The lab data names the server; anything that could smuggle another
    // connection option in is refused before any connection is tried.
    void configuration() {
        QVERIFY(!LabServerSettings::fromKeyValues({}).configured());
        const LabServerSettings lab = LabServerSettings::fromKeyValues({{"server.host", "lab.local"}});
        QVERIFY(lab.configured());
        QCOMPARE(lab.sslMode, QString("prefer"));
        QString error;
        LabServerSettings bad = lab;
        bad.sslMode = "disable host=evil";
        QVERIFY(!OpenLabServer(bad, "test-bad-ssl", &error));
        QVERIFY2(error.contains("TLS"), qPrintable(error));
        bad = lab;
        bad.service = "lab password=x";
        QVERIFY(!OpenLabServer(bad, "test-bad-service", &error));
        // Or the environment does, as for any PostgreSQL client.
        // (ctest unsets libpq's variables for this test.)
        QVERIFY(!LabServerSettings::fromEnvironment().configured());
        qputenv("PGSERVICE", "lab");
        QVERIFY(LabServerSettings::fromEnvironment().configured());
        qunsetenv("PGSERVICE");
        // The lab data in the local table takes precedence over the environment.
        Bench bench("config");
        QVERIFY(!StartRecordSender(bench.path, bench.db, nullptr));  // no server: the bench works alone
        QVERIFY(Exec(bench.db, "CREATE TABLE lab_settings (key TEXT PRIMARY KEY, value TEXT)"));
        QVERIFY(Exec(bench.db, "INSERT INTO lab_settings VALUES ('server.host', 'lab.local'), "
                               "('server.port', '5433'), ('server.sslmode', 'verify-full')"));
        const LabServerSettings resolved = LabServerSettings::resolve(bench.db);
        QCOMPARE(resolved.host, QString("lab.local"));
        QCOMPARE(resolved.port, 5433);
        QCOMPARE(resolved.sslMode, QString("verify-full"));
    }

    // Two benches, one server whose schema the first bench to arrive makes
    // (its role may create tables); each bench's archive then shows both.
    void twoBenchesShareOneServer() {
        FreshDatabase("lab_two");
        Bench a("A"), b("B");
        // A column the agreed shape does not have yet travels too.
        QVERIFY(Exec(a.db, "ALTER TABLE records ADD COLUMN note TEXT"));
        QVERIFY(Exec(b.db, "ALTER TABLE records ADD COLUMN note TEXT"));
        const QStringList aIds = a.add(30, "А-");
        b.add(30, "Б-");
        QVERIFY(Exec(a.db, "UPDATE records SET note = 'с''заметкой' WHERE block_index = 1"));
        AddAnnulment(a.db, aIds.first(), "Петров");
        QVERIFY(Exec(a.db, "UPDATE runs SET ended_utc_ms = 1797400200000"));

        RecordSender sa(a.path, ServerAs("postgres", "lab_two"));
        RecordSender sb(b.path, ServerAs("postgres", "lab_two"));
        QSignalSpy unsentA(&sa, &RecordSender::unsentChanged);
        sa.start();
        sb.start();
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_two", "SELECT count(*) FROM records"), 60, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_two", "SELECT count(*) FROM annulments"), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_two", "SELECT count(*) FROM run_ends"), 1, 30000);
        QTRY_VERIFY(!unsentA.isEmpty() && unsentA.last().at(0).toLongLong() == 0);
        QCOMPARE(UnsentStatusText(0, 0), QString("Все записи отправлены на сервер лаборатории"));
        QCOMPARE(Count("lab_two", "SELECT count(*) FROM runs"), 2);
        QCOMPARE(Count("lab_two", "SELECT count(*) FROM records WHERE note = 'с''заметкой'"), 1);
        // Texts and bits arrive as written.
        QSqlQuery local(a.db);
        QVERIFY(local.exec("SELECT verifier, sensor_base_bits, frequency_divisor FROM records WHERE seq = 1") &&
                local.next());
        QSqlDatabase server = Server("postgres", "lab_two");
        QSqlQuery remote(server);
        remote.prepare("SELECT verifier, sensor_base_bits, frequency_divisor FROM records WHERE id = ?");
        remote.addBindValue(aIds.first());
        QVERIFY(remote.exec() && remote.next());
        for (int i = 0; i < 3; ++i) QCOMPARE(remote.value(i).toString(), local.value(i).toString());

        for (Bench* bench : {&a, &b}) {
            LabArchive archive(bench->db, ServerAs("postgres", "lab_two"), "archive-" + bench->name);
            QSqlDatabase searched = archive.searchDatabase();
            QVERIFY(archive.searchesServer());
            QVERIFY(archive.notice().isEmpty());
            QSqlQuery q(searched);
            q.prepare("SELECT bench, count(*) FROM records WHERE device_number LIKE ? OR device_number LIKE ? "
                      "GROUP BY bench ORDER BY bench");
            q.addBindValue("А-%");
            q.addBindValue("Б-%");
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), QString("A"));
            QCOMPARE(q.value(1).toInt(), 30);
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), QString("B"));
            QCOMPARE(q.value(1).toInt(), 30);
        }
    }

    // 500 blocks taken while the server goes down and comes back, and the
    // program restarts meanwhile: every record arrives once, in order.
    void serverRestartsInTheMiddle() {
        FreshDatabase("lab_restart");
        Bench bench("R");
        auto sender = std::make_unique<RecordSender>(bench.path, ServerAs("postgres", "lab_restart"));
        auto reachable = std::make_unique<QSignalSpy>(sender.get(), &RecordSender::reachableChanged);
        sender->start();
        // Blocks as the window takes them: a few at a time, the sender nudged.
        QTimer taking;
        QObject::connect(&taking, &QTimer::timeout, &taking, [&] {
            if (bench.blocks >= 500) return taking.stop();
            bench.add(5, "R-");
            if (sender) sender->sendSoon();
        });
        taking.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(Count("lab_restart", "SELECT count(*) FROM records") >= 100, 30000);

        QVERIFY(PgEnv("stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!reachable->isEmpty() && !reachable->last().at(0).toBool(), 30000);
        // The archive, told so, searches this bench's records and says it.
        LabArchive archive(bench.db, ServerAs("postgres", "lab_restart"), "archive-restart");
        QSignalSpy notices(&archive, &LabArchive::noticeChanged);
        archive.setServerReachable(false);
        QCOMPARE(archive.searchDatabase().connectionName(), bench.db.connectionName());
        QCOMPARE(archive.notice(), QString("Сервер лаборатории недоступен: показаны записи этого стенда"));
        QCOMPARE(notices.count(), 1);

        // The program restarts while the server is down.
        QTRY_VERIFY_WITH_TIMEOUT(bench.blocks >= 300, 30000);
        reachable.reset();
        sender.reset();
        sender = std::make_unique<RecordSender>(bench.path, ServerAs("postgres", "lab_restart"));
        QSignalSpy unsent(sender.get(), &RecordSender::unsentChanged);
        sender->start();
        QTRY_VERIFY_WITH_TIMEOUT(!unsent.isEmpty() && unsent.last().at(0).toLongLong() > 0, 30000);
        QVERIFY(UnsentStatusText(unsent.last().at(0).toLongLong(), 0).startsWith("Не отправлено на сервер"));

        QVERIFY(PgEnv("resume"));
        QTRY_COMPARE_WITH_TIMEOUT(bench.blocks, 500, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_restart", "SELECT count(*) FROM records"), 500, 120000);
        QCOMPARE(Count("lab_restart", "SELECT count(DISTINCT id) FROM records"), 500);
        // In the order taken: the server's own order follows the bench's.
        QCOMPARE(Count("lab_restart",
                       "SELECT count(*) FROM (SELECT bench_seq, lag(bench_seq) OVER (ORDER BY seq) AS prev "
                       "FROM records) s WHERE prev IS NOT NULL AND bench_seq <= prev"),
                 0);
        QTRY_VERIFY(!unsent.isEmpty() && unsent.last().at(0).toLongLong() == 0);
        sender.reset();  // the program ends: what was sent is written down
        QSqlQuery mark(bench.db);
        QVERIFY(mark.exec("SELECT last_seq FROM server_sent WHERE kind = 'records'") && mark.next());
        QCOMPARE(mark.value(0).toInt(), 500);
        archive.setServerReachable(true);
        QVERIFY(archive.searchDatabase().driverName() == "QPSQL");
        QVERIFY(archive.notice().isEmpty());
    }

    // A bench's role inserts and annuls; it can change nothing already there.
    void benchRoleMayOnlyInsert() {
        FreshDatabase("lab_role");
        QVERIFY(RunLabScript("lab_role"));
        QVERIFY(RunLabScript("lab_role"));  // again: nothing changes, nothing fails
        Bench bench("Role");
        QVERIFY(Exec(bench.db, "ALTER TABLE records ADD COLUMN extra TEXT"));
        const QStringList ids = bench.add(3, "Р-");
        AddAnnulment(bench.db, ids.at(1), "Сидоров");
        {
            LabSender sender(bench.path, ServerAs("bench_a", "lab_role"), "role-sender");
            const SendRound round = sender.sendPending();
            QVERIFY2(round.reachable && !round.refused, qPrintable(round.message));
            QCOMPARE(round.sentRecords, 3);
            QCOMPARE(round.sentAnnulments, 1);
            // Its role may not add the column; the rows go without it, said once.
            QVERIFY2(round.message.isEmpty(), qPrintable(round.message));
            QVERIFY2(round.warning.contains("records.extra"), qPrintable(round.warning));
            // Sending again stores nothing twice.
            QVERIFY(Exec(bench.db, "DELETE FROM server_sent"));
        }
        {
            LabSender again(bench.path, ServerAs("bench_a", "lab_role"), "role-sender-again");
            const SendRound round = again.sendPending();
            QVERIFY2(round.reachable && round.message.isEmpty(), qPrintable(round.message));
            QCOMPARE(round.unsentRecords, 0);
        }
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM records"), 3);
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM annulments"), 1);

        QSqlDatabase asBench = Server("bench_a", "lab_role");
        QVERIFY(asBench.isOpen());
        const QStringList refused = {"UPDATE records SET verdict = 1 - verdict",
                                     "DELETE FROM records",
                                     "TRUNCATE records",
                                     "UPDATE annulments SET reason = 'иначе'",
                                     "DELETE FROM annulments",
                                     "UPDATE schema_version SET version = 2",
                                     "ALTER TABLE records ADD COLUMN forged TEXT",
                                     "DROP TABLE annulments",
                                     "CREATE TABLE records_copy (id TEXT)"};
        for (const QString& sql : refused) {
            QSqlQuery q(asBench);
            QVERIFY2(!q.exec(sql), qPrintable(sql));
            const QString why = q.lastError().text();
            QVERIFY2(why.contains("permission denied") || why.contains("must be owner"), qPrintable(sql + ": " + why));
        }
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM records WHERE verdict = 1"), 2);
    }

    // A server the bench cannot send to: the message, and nothing sent.
    void schemaForbidsSending_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("messageNames");
        QTest::newRow("newer schema") << "postgres" << "UPDATE schema_version SET version = 2"
                                      << QStringList{"версии 2", "версию 1"};
        QTest::newRow("no schema, bench role") << "bench_a" << "DROP TABLE schema_version, runs, run_ends, "
                                                             "records, annulments"
                                               << QStringList{"tools/lab-server.sql"};
    }
    void schemaForbidsSending() {
        QFETCH(QString, user);
        QFETCH(QString, setup);
        QFETCH(QStringList, messageNames);
        FreshDatabase("lab_refuse");
        QVERIFY(RunLabScript("lab_refuse"));
        QSqlDatabase admin = Server("postgres", "lab_refuse");
        QVERIFY(Exec(admin, setup));
        Bench bench("Refused");
        bench.add(5, "N-");
        RecordSender sender(bench.path, ServerAs(user, "lab_refuse"));
        QSignalSpy refused(&sender, &RecordSender::refused);
        QSignalSpy unsent(&sender, &RecordSender::unsentChanged);
        sender.start();
        QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 30000);
        const QString message = refused.first().at(0).toString();
        for (const QString& name : messageNames) QVERIFY2(message.contains(name), qPrintable(message));
        QTRY_VERIFY(!unsent.isEmpty());
        QCOMPARE(unsent.last().at(0).toLongLong(), 5);
        QSqlQuery q(admin);
        QVERIFY(!q.exec("SELECT count(*) FROM records") || (q.next() && q.value(0).toInt() == 0));
    }

    void cleanupTestCase() {
        for (const QString& name : QSqlDatabase::connectionNames()) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
    }
};

QTEST_GUILESS_MAIN(LabServerTest)
#include "test_lab_server.moc"
