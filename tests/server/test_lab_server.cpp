// Benches sending their records to a real PostgreSQL server: a private one,
// started for these tests under the build folder by tools/pg-env.sh
// (POVERKA_PG_DIR), stopped and started again by the restart test.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QtTest>
#include <memory>
#include <vector>

#include "lab_server.h"
#include "documents.h"
#include "labdata.h"
#include "libpq.h"
#include "local_records.h"
#include "record_damage.h"
#include "records_path.h"
#include "record_sender.h"
#include "server_archive.h"

using namespace poverka::records;
using namespace poverka_test;

namespace {

// With the variable unset this is an empty string, so PgPort looks for "/port", fails to open it
// and returns 0, which initTestCase turns into a failure with a hint.
QString PgDir() { return qEnvironmentVariable("POVERKA_PG_DIR"); }

// The port is read from the file at each call and not kept. A file that cannot be opened and a
// text that is no number both give 0, since toInt returns 0 on failure, so 0 means "no private
// server".
int PgPort() {
    QFile f(PgDir() + "/port");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

// The host is a folder, not a computer: libpq takes a host that begins with a slash as the
// directory of the Unix socket, and the port then picks the socket file in it. The settings pass
// through fromPlace, the way lab data does, and carry no password, because the private socket
// trusts local logins.
LabServerSettings ServerAs(const QString& user, const QString& database) {
    poverka::fund::ServerPlace place;
    place.host = PgDir() + "/sock";
    place.port = QString::number(PgPort());
    place.database = database;
    place.user = user;
    return LabServerSettings::fromPlace(place);
}

// Blocks until the script ends, for two minutes at most. The exit status is checked before the
// code because the code means something only after a normal exit. While this waits, timers of the
// calling test do not fire.
bool PgEnv(const QString& command) {
    QProcess p;
    p.start("bash", {QStringLiteral(POVERKA_SOURCE_DIR) + "/tools/pg-env.sh", command, PgDir()});
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The administrator's part: labserver/lab-server.sql through psql, as the README says.
bool RunLabScript(const QString& database,
                  const QString& script = QStringLiteral(POVERKA_SOURCE_DIR) + "/labserver/lab-server.sql",
                  QString* output = nullptr) {
    QProcess p;
    // ON_ERROR_STOP makes psql stop at the first failing statement and exit with a non-zero code;
    // without it psql carries on and exits with 0, and ok would be true for a half-applied script.
    // The -X switch keeps the user's own psqlrc out of the run.
    p.start("psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", PgDir() + "/sock", "-p", QString::number(PgPort()),
                     "-U", "postgres", "-d", database, "-f", script});
    const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
    // psql writes the server's notices and warnings to standard error as well as its errors, so a
    // successful run can have output too. The migration test searches this text for the benches
    // the script leaves unregistered.
    const QByteArray said = p.readAllStandardError();
    if (output) *output = QString::fromUtf8(said);
    if (!ok) qWarning("psql: %s", said.constData());
    return ok;
}

// A connection of the test's own to the server, reopened whenever asked.
QSqlDatabase Server(const QString& user, const QString& database) {
    // The name is built from login and database, so two callers asking for the same pair share one
    // connection, and the later call closes it under the earlier one. Count uses the same name for
    // the postgres login, and Register the same one for head; a test that holds a transaction open
    // must keep this in mind.
    const QString name = "test-" + user + "-" + database;
    QSqlDatabase::database(name, false).close();
    QString error;
    // A failure is printed and not returned: the caller gets a handle that is not open, and its
    // next statement or isOpen check shows the failure.
    if (!OpenLabServer(ServerAs(user, database), name, &error)) qWarning("server: %s", qPrintable(error));
    return QSqlDatabase::database(name, false);
}

// Returns the first column of the first row as a number, so it also serves for a single value such
// as a time or a version. When both attempts fail the result is -1, which no count can be, so a
// polling QTRY wait just goes on while the server is down.
qint64 Count(const QString& database, const QString& sql) {
    // Twice: a database dropped and made again ends the old connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QSqlDatabase db = QSqlDatabase::database("test-postgres-" + database, false);
        if (!db.isOpen()) db = Server("postgres", database);
        QSqlQuery q(db);
        if (q.exec(sql) && q.next()) return q.value(0).toLongLong();
        // The query lets go of its result before its connection is closed; the next attempt then
        // finds the connection closed and opens it through Server.
        q.finish();
        db.close();
    }
    return -1;
}

// The lab head's step: the bench's name registered to its login, in advance.
bool Register(const QString& database, const QString& bench, const QString& login) {
    // Goes through the head login because a bench's login is denied this function, as the cases of
    // benchRoleMayOnlyAddItsOwnRows show. A refusal by the server is printed and returned as
    // false, so callers wrap the call in QVERIFY.
    QSqlDatabase head = QSqlDatabase::database("test-head-" + database, false);
    if (!head.isOpen()) {
        QString error;
        if (!OpenLabServer(ServerAs("head", database), "test-head-" + database, &error)) return false;
        head = QSqlDatabase::database("test-head-" + database, false);
    }
    QSqlQuery q(head);
    q.prepare("SELECT poverka_register_bench(?, ?)");
    q.addBindValue(bench);
    q.addBindValue(login);
    const bool ok = q.exec();
    if (!ok) qWarning("register: %s", qPrintable(q.lastError().text()));
    // Closes the connection by its shared name, so a handle got earlier from Server("head",
    // database) is closed with it. The tests that act as the head by hand therefore open theirs
    // after the last Register.
    head.close();
    return ok;
}

// Works from the postgres database, because a database cannot be dropped by a session connected to
// it. FORCE ends the sessions that Count, Server or a sender still hold there; without it the DROP
// would fail. The name goes into the SQL unquoted, so it must be a plain lower-case one. A failed
// QVERIFY here leaves this helper and marks the test failed, but the caller runs on.
void FreshDatabase(const QString& name, const QString& owner = "postgres") {
    QSqlDatabase admin = Server("postgres", "postgres");
    QVERIFY(Exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"));
    QVERIFY(Exec(admin, "CREATE DATABASE " + name + " OWNER " + owner));
}

// One bench's own SQLite records in a folder of the test's.
struct Bench {
    // The object's address is part of the connection name because two benches may carry the same
    // bench name at once: benchActsOnlyUnderItsRegisteredName has both b and forged as "Reg-B".
    // With the bench name alone, the second addDatabase would replace the first one's connection.
    explicit Bench(const QString& name) : name(name) {
        path = dir.filePath("records.sqlite");
        db = QSqlDatabase::addDatabase("QSQLITE", "bench-" + name + QString::number(quintptr(this)));
        db.setDatabaseName(path);
        if (db.open()) CreateLocalTables(db);
        // One run is opened for the whole life of the object, and add() puts its records into it.
        // A test that needs a second run calls AddRun itself.
        run = AddRun(db, name);
    }
    ~Bench() {
        // Qt wants no handle left when a connection is removed. So the name is saved first, the
        // member is closed and replaced by an empty handle, and the connection goes last.
        const QString connection = db.connectionName();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }
    // Numbering goes on from call to call: add(3, "OA-") and then add(1, "OA-") give OA-0001 to
    // OA-0003 and then OA-0004. The returned ids cover this call, in the order added.
    QStringList add(int count, const QString& devicePrefix) {
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            ++blocks;
            // The number is padded to four digits, so text order equals number order up to 9999.
            // The salvage test depends on it when it deletes by device_number > 'L-0002'.
            ids << AddRecord(db, run, name, blocks, QString("%1%2").arg(devicePrefix).arg(blocks, 4, 10, QChar('0')));
        }
        return ids;
    }

    QString name;
    // Removes the folder with the SQLite file when the bench is destroyed. Members go after the
    // destructor's body has run, so the database is closed by then.
    QTemporaryDir dir;
    QString path;
    QSqlDatabase db;
    QString run;
    // How many blocks were taken so far, which is also the last block index given out. The restart
    // test reads it to decide when to stop taking.
    int blocks = 0;
};

}  // namespace

// The tests share one server and its roles, while a test that needs a database makes one under a
// name of its own, so leftovers of one do not reach another. Qt runs the slots in the order
// declared, with initTestCase first and cleanupTestCase last. Roles belong to the cluster and
// outlive the databases, hence the checks in pg_roles before creating one.
class LabServerTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // Qt Test runs none of the test functions when initTestCase fails, so a missing server
        // gives one clear message and not a failure in each test.
        QVERIFY2(PgPort() > 0, "no private server: run through tools/pg-env.sh run");
        // A role of a bench, for the whole private cluster.
        // The benches' logins, the lab head's and a trial bench's (the owner
        // of its database, no superuser), for the whole private cluster.
        QSqlDatabase admin = Server("postgres", "postgres");
        QSqlQuery q(admin);
        // The presence of bench_a stands for the whole set of logins: they are made together and
        // stay in the cluster, so a second run on the same server skips the block. A login added
        // to the block later will not appear on a cluster that already has bench_a.
        q.exec("SELECT 1 FROM pg_roles WHERE rolname = 'bench_a'");
        if (!q.next()) {
            // This database exists so that the script can run once: CREATE ROLE ... IN ROLE fails
            // unless the group role is already there.
            FreshDatabase("lab_roles");
            QVERIFY(RunLabScript("lab_roles"));  // makes poverka_bench and poverka_lab_head
            QVERIFY(Exec(admin, "CREATE ROLE bench_a LOGIN IN ROLE poverka_bench"));
            QVERIFY(Exec(admin, "CREATE ROLE bench_b LOGIN IN ROLE poverka_bench"));
            QVERIFY(Exec(admin, "CREATE ROLE head LOGIN IN ROLE poverka_lab_head"));
            // Not a member of the bench group: its rights come from owning the database that
            // FreshDatabase makes for it.
            QVERIFY(Exec(admin, "CREATE ROLE trial LOGIN"));
        }
    }

    // Why the sender cannot use the server, as the operator is told: a
    // setting the program or libpq refuses and a login the server refuses
    // are named (never the password); a server that is not there is not.
    void refusedSettingsAreNamed_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QStringList>("named");
        // The failures are kept as plain int columns; the test turns them back with
        // ServerFailure(failure).
        const int setting = int(ServerFailure::Setting), login = int(ServerFailure::Login);
        QTest::newRow("a TLS mode libpq does not know")
            << "sslmode"
            << "secure" << setting << QStringList{"server.sslmode", "«secure»"};
        QTest::newRow("a port that is no number")
            << "port"
            << "54x32" << setting << QStringList{"server.port", "«54x32»"};
        // The expected word is the whole value in its quotes, so the message must show what was
        // entered, including the part after the space.
        QTest::newRow("a service name that would carry another option")
            << "service" << "lab host=evil" << setting
            << QStringList{"server.service", "«lab host=evil»"};
        QTest::newRow("a service no service file has")
            << "service"
            << "no_such_lab" << setting << QStringList{"server.service", "no_such_lab"};
        // There is no password setting: this field name just makes the test log in as bench_pw,
        // and the value here is not read. The wrong password reaches libpq through the password
        // file written in the test.
        QTest::newRow("a wrong password")
            << "password"
            << "wrong-secret" << login
            << QStringList{"«bench_pw»", "password authentication failed"};
        QTest::newRow("a role the server does not know")
            << "user"
            << "no_such_bench" << login << QStringList{"«no_such_bench»", "no_such_bench"};
        // The expected word ends before the newline, so the row does not fix how the message shows
        // the line break itself.
        QTest::newRow("a host with a space, a quote and a newline")
            << "host" << "lab 'host'\nx" << setting << QStringList{"server.host", "«lab 'host'"};
        // The folder does not exist, so there is no socket to connect to. With no words to look
        // for, this row checks the kind of failure, the unsent count and that no password shows.
        QTest::newRow("nothing where the server should be")
            << "host"
            << "/nonexistent" << int(ServerFailure::Unreachable) << QStringList{};
    }
    // Builds working settings, spoils the one field the row names, and lets a sender try against a
    // database that is otherwise ready. So the refusal can come from that field alone, and the
    // server must end up with no records.
    void refusedSettingsAreNamed() {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, failure);
        QFETCH(QStringList, named);
        FreshDatabase("lab_refused");
        QVERIFY(RunLabScript("lab_refused"));
        // A bench's login that must give a password: its line in pg_hba.conf
        // comes before the private socket's trust, and ~/.pgpass has a wrong one.
        QSqlDatabase admin = Server("postgres", "postgres");
        QSqlQuery q(admin);
        // Role and pg_hba.conf line are added together, so the check for the role also keeps the
        // line from being put in again for the next row.
        q.exec("SELECT 1 FROM pg_roles WHERE rolname = 'bench_pw'");
        if (!q.next()) {
            QVERIFY(Exec(
                admin, "CREATE ROLE bench_pw LOGIN PASSWORD 'right-secret' IN ROLE poverka_bench"));
            QFile hba(PgDir() + "/data/pg_hba.conf");
            QVERIFY(hba.open(QIODevice::ReadWrite));
            // PostgreSQL uses the first line of pg_hba.conf that matches a connection, so the new
            // line must stand before the rest. The file is read whole and written again from its
            // start; it becomes longer, so no old bytes are left over at the end.
            const QByteArray rest = hba.readAll();
            QVERIFY(hba.seek(0));
            hba.write("local all bench_pw scram-sha-256\n" + rest);
            hba.close();
            QVERIFY(Exec(admin, "SELECT pg_reload_conf()"));
        }
        // The path comes from the variable libpq itself reads, so the sender finds the same file.
        // Its fields are host, port, database, user and password; the stars match the first three
        // for any connection.
        QFile pgpass(qEnvironmentVariable("PGPASSFILE"));
        QVERIFY(QDir().mkpath(QFileInfo(pgpass).absolutePath()));
        QVERIFY(pgpass.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pgpass.write("*:*:*:bench_pw:wrong-secret\n");
        pgpass.close();
        // On Unix libpq ignores a password file that group or others can read. Then no password
        // would be sent at all, and the server's "password authentication failed" would not
        // appear.
        QVERIFY(pgpass.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        LabServerSettings settings =
            ServerAs(field == "password" ? "bench_pw" : "bench_a", "lab_refused");
        if (field == "sslmode") settings.sslMode = value;
        if (field == "service") settings.service = value;
        if (field == "user") settings.user = value;
        if (field == "host") settings.host = value;
        // The port in the settings is a number, so a text such as "54x32" cannot be assigned to
        // it. It has to enter as a ServerPlace, as lab data does, and fromPlace must carry the bad
        // text on to the message.
        if (field == "port") {
            poverka::fund::ServerPlace place;
            place.host = settings.host;
            place.port = value;
            settings = LabServerSettings::fromPlace(place);
        }
        Bench bench("Refused");
        bench.add(2, "N-");
        LabSender sender(bench.path, settings, "refused-sender");
        SendRound round;
        // The server reads pg_hba.conf again a moment after it is told to.
        QTRY_VERIFY_WITH_TIMEOUT(
            (round = sender.sendPending(), round.failure == ServerFailure(failure)), 10000);
        QVERIFY(!round.reachable);
        // Both records taken above are still counted as unsent; a refused setting must not mark
        // anything as sent.
        QCOMPARE(round.unsentRecords, 2);
        QVERIFY(!round.message.contains("right-secret") && !round.message.contains("wrong-secret"));
        for (const QString& word : named)
            QVERIFY2(round.message.contains(word), qPrintable(round.message));
        QCOMPARE(Count("lab_refused", "SELECT count(*) FROM records"), 0);
    }

    // The pause starts at 1000 ms, doubles and stops at 60000: from 32000 doubling would give
    // 64000, which is cut to the cap. A previous pause of 0 means there was no failure before.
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

    // libpq is loaded at its first use; a computer without it gets a
    // connection failure that names the library, not a crash.
    void missingClientLibraryIsNamed() {
        QVERIFY2(Libpq().Loaded(), Libpq().error.c_str());
        // Loads under a name no system has, into a separate object, so the shared Libpq() the
        // other tests use stays loaded.
        const LibpqCalls missing = LoadLibpq("libpq-not-installed.so.0");
        QVERIFY(!missing.Loaded());
        // The function pointers stay null after a failed load, so callers must ask Loaded() before
        // using one.
        QVERIFY(missing.connectStartParams == nullptr);
        // The text for the operator is put together from the kind of failure and the loader's own
        // error, which holds the library's file name; both parts are checked.
        const QString text = ServerFailureText(ServerAs("bench_a", "lab"), ServerFailure::Library,
                                               QString::fromStdString(missing.error));
        QVERIFY2(text.startsWith("Библиотека клиента PostgreSQL (libpq) не загружена: ") &&
                     text.contains("libpq-not-installed.so.0"),
                 qPrintable(text));
    }

    // The lab data names the server; anything that could smuggle another
    // connection option in is refused before any connection is tried.
    void configuration() {
        // A place with nothing filled in counts as no server, and the bench then works alone.
        QVERIFY(!LabServerSettings::fromPlace({}).configured());
        poverka::fund::ServerPlace place;
        place.host = " lab.local ";
        // An emptied TLS mode becomes "prefer", and the spaces around the host are trimmed: "
        // lab.local " gives "lab.local".
        place.sslMode.clear();
        const LabServerSettings lab = LabServerSettings::fromPlace(place);
        QCOMPARE(lab.host, QString("lab.local"));
        QVERIFY(lab.configured());
        QCOMPARE(lab.sslMode, QString("prefer"));
        QString error;
        LabServerSettings bad = lab;
        // Set directly on the settings, past fromPlace, so that OpenLabServer's own check is the
        // one tested. A space would end the value in a connection string and start another option.
        bad.sslMode = "disable host=evil";
        QVERIFY(!OpenLabServer(bad, "test-bad-ssl", &error));
        QVERIFY2(error.contains("TLS"), qPrintable(error));
        // Starts again from the good settings, so the service name is the one thing wrong in this
        // attempt.
        bad = lab;
        bad.service = "lab password=x";
        QVERIFY(!OpenLabServer(bad, "test-bad-service", &error));
        // Or the environment does, as for any PostgreSQL client.
        // (ctest unsets libpq's variables for this test.)
        QVERIFY(!LabServerSettings::fromEnvironment().configured());
        // A service name alone, with no host, is enough for the environment to count as
        // configured. The variable is removed again because StartRecordSender below must find no
        // server.
        qputenv("PGSERVICE", "lab");
        QVERIFY(LabServerSettings::fromEnvironment().configured());
        qunsetenv("PGSERVICE");
        // The lab data in the local table takes precedence over the environment.
        Bench bench("config");
        QVERIFY(!StartRecordSender(bench.path, bench.db, nullptr));  // no server: the bench works alone
        poverka::fund::LabData kept;
        kept.server.host = "lab.local";
        kept.server.port = "5433";
        kept.server.sslMode = "verify-full";
        kept.server.service = "poverka";
        poverka::fund::SaveLabData(bench.db, kept);
        // A different host in the environment shows which source wins. It is unset before the
        // comparisons, since a failed QCOMPARE returns at once and would leave the variable set
        // for the tests after this one.
        qputenv("PGHOST", "elsewhere");
        const LabServerSettings resolved = LabServerSettings::resolve(bench.db);
        qunsetenv("PGHOST");
        QCOMPARE(resolved.host, QString("lab.local"));
        QCOMPARE(resolved.port, 5433);
        QCOMPARE(resolved.sslMode, QString("verify-full"));
        QCOMPARE(resolved.service, QString("poverka"));
        QVERIFY(!resolved.useEnvironment);
    }

    // Where the bench keeps its records (and the sender sends from): never
    // on the network disk a home may lie on.
    void localRecordsPath_data() {
        // Each row gives the folder named by hand, whether the home lies on a network disk, the
        // login and the expected path. A named absolute folder wins even when the home is on the
        // network, and its closing slash is not doubled.
        QTest::addColumn<QString>("overrideDir");
        QTest::addColumn<bool>("onNetwork");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("path");
        const QString home = "/home/lab/.local/share/poverka/records.sqlite";
        QTest::newRow("a local home") << "" << false << "lab" << home;
        QTest::newRow("a home on a network disk") << "" << true << "lab" << "/var/lib/poverka/lab/records.sqlite";
        QTest::newRow("the folder named") << "/srv/poverka/" << true << "lab" << "/srv/poverka/records.sqlite";
        QTest::newRow("a relative folder is no folder") << "records" << false << "lab" << home;
        // With ".." as the login the path would become /var/lib/poverka/../records.sqlite, that is
        // a file in /var/lib. Such a login falls back to the home path even though the home is on
        // a network disk.
        QTest::newRow("a login that would leave the folder") << "" << true << ".." << home;
    }
    void localRecordsPath() {
        QFETCH(QString, overrideDir);
        QFETCH(bool, onNetwork);
        QFETCH(QString, login);
        QFETCH(QString, path);
        QCOMPARE(LocalRecordsPath(overrideDir, "/home/lab/.local/share/poverka/records.sqlite", onNetwork, login),
                 path);
    }

    // Two benches, one server whose schema the first bench to arrive makes
    // (its role may create tables); each bench's archive then shows both.
    void twoBenchesShareOneServer() {
        // RunLabScript is not called here on purpose: the database belongs to trial, so the first
        // sender to arrive has to make the tables, while the second finds them made or being made.
        FreshDatabase("lab_two", "trial");
        Bench a("A"), b("B");
        // A column the agreed shape does not have yet travels too.
        QVERIFY(Exec(a.db, "ALTER TABLE records ADD COLUMN note TEXT"));
        QVERIFY(Exec(b.db, "ALTER TABLE records ADD COLUMN note TEXT"));
        const QStringList aIds = a.add(30, "А-");
        b.add(30, "Б-");
        // The doubled quote is one apostrophe in the stored text, so the check below also shows
        // that a quote inside a value arrives unharmed.
        QVERIFY(Exec(a.db, "UPDATE records SET note = 'с''заметкой' WHERE block_index = 1"));
        AddAnnulment(a.db, aIds.first(), "Петров");
        // Sets the end of bench A's run on its local row. On the server this arrives as a row in
        // run_ends, and the row in runs is left alone, so a sent row needs no UPDATE.
        QVERIFY(Exec(a.db, "UPDATE runs SET ended_utc_ms = 1797400200000"));

        RecordSender sa(a.path, ServerAs("trial", "lab_two"));
        RecordSender sb(b.path, ServerAs("trial", "lab_two"));
        QSignalSpy unsentA(&sa, &RecordSender::unsentChanged);
        sa.start();
        sb.start();
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_two", "SELECT count(*) FROM records"), 60, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_two", "SELECT count(*) FROM annulments"), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_two", "SELECT count(*) FROM run_ends"), 1, 30000);
        // The last signal counts, not just any: its first argument is the number of records still
        // unsent, and earlier signals may have reported others.
        QTRY_VERIFY(!unsentA.isEmpty() && unsentA.last().at(0).toLongLong() == 0);
        QCOMPARE(UnsentStatusText(0, 0), QString("Все записи отправлены на сервер лаборатории"));
        QCOMPARE(Count("lab_two", "SELECT count(*) FROM runs"), 2);
        QCOMPARE(Count("lab_two", "SELECT count(*) FROM records WHERE note = 'с''заметкой'"), 1);
        // Texts and bits arrive as written.
        QSqlQuery local(a.db);
        // In a new SQLite file the first record has seq 1, so this is the record whose id is
        // aIds.first(), which the server is asked for below.
        QVERIFY(local.exec("SELECT verifier, sensor_base_bits, frequency_divisor FROM records WHERE seq = 1") &&
                local.next());
        QSqlDatabase server = Server("postgres", "lab_two");
        QSqlQuery remote(server);
        remote.prepare("SELECT verifier, sensor_base_bits, frequency_divisor FROM records WHERE id = ?");
        remote.addBindValue(aIds.first());
        QVERIFY(remote.exec() && remote.next());
        // Compared as text, because the SQLite and PostgreSQL drivers may return one value in
        // different types.
        for (int i = 0; i < 3; ++i) QCOMPARE(remote.value(i).toString(), local.value(i).toString());

        // Both benches' archives ask the same server, so each must list 30 records of A and 30 of
        // B, in the order set by ORDER BY bench.
        for (Bench* bench : {&a, &b}) {
            LabArchive archive(ServerAs("trial", "lab_two"));
            QVERIFY(!archive.chooseServer());  // not before the sender has found it
            archive.setServerReachable(true);
            QVERIFY(archive.chooseServer());
            QVERIFY(archive.notice().isEmpty());
            QString error;
            QVERIFY2(OpenLabSearch(archive.server(), "archive-" + bench->name, &error), qPrintable(error));
            QSqlQuery q(QSqlDatabase::database("archive-" + bench->name, false));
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
        QVERIFY(RunLabScript("lab_restart"));
        QVERIFY(Register("lab_restart", "R", "bench_a"));
        Bench bench("R");
        // Held by pointer so that the sender can be destroyed and made anew halfway, which stands
        // for the program's restart. The spy on it is also held by pointer and is released before
        // the sender it watches.
        auto sender = std::make_unique<RecordSender>(bench.path, ServerAs("bench_a", "lab_restart"));
        auto reachable = std::make_unique<QSignalSpy>(sender.get(), &RecordSender::reachableChanged);
        sender->start();
        // Blocks as the window takes them: a few at a time, the sender nudged;
        // no more than `upTo` yet, so that some are surely taken while the
        // server is down, however fast the sender is.
        int upTo = 150;
        QTimer taking;
        // The timer fires while a QTRY wait runs the event loop. PgEnv blocks the loop, so no
        // blocks are taken while the server is being stopped or started.
        QObject::connect(&taking, &QTimer::timeout, &taking, [&] {
            if (bench.blocks >= upTo) return;
            bench.add(5, "R-");
        });
        taking.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(Count("lab_restart", "SELECT count(*) FROM records") >= 100, 30000);

        QVERIFY(PgEnv("stop"));
        // A failure below must not leave the server down for the tests after it.
        const auto resume = qScopeGuard([] { PgEnv("resume"); });
        QTRY_VERIFY_WITH_TIMEOUT(!reachable->isEmpty() && !reachable->last().at(0).toBool(), 30000);
        // The archive, told so, searches this bench's records and says it.
        LabArchive archive(ServerAs("bench_a", "lab_restart"));
        QSignalSpy notices(&archive, &LabArchive::noticeChanged);
        // First reachable and then not, so that the archive has a server to lose. The two calls
        // together give one change of the notice, and asking chooseServer afterwards adds none.
        archive.setServerReachable(true);
        archive.setServerReachable(false);
        QVERIFY(!archive.chooseServer());
        QCOMPARE(archive.notice(), QString("Сервер лаборатории недоступен: показаны записи этого стенда"));
        QCOMPARE(notices.count(), 1);

        // The program restarts while the server is down.
        upTo = 300;
        // These blocks go into the bench's own database with the server stopped; taking must not
        // depend on sending.
        QTRY_VERIFY_WITH_TIMEOUT(bench.blocks >= 300, 30000);
        reachable.reset();
        sender.reset();
        // The new sender knows nothing but what the bench's database holds. It must find the
        // unsent records there and report their number before it has reached any server.
        sender = std::make_unique<RecordSender>(bench.path, ServerAs("bench_a", "lab_restart"));
        QSignalSpy unsent(sender.get(), &RecordSender::unsentChanged);
        sender->start();
        QSignalSpy problems(sender.get(), &RecordSender::problem);
        // The long message is there for a failed wait: -2 is no possible count and stands for "no
        // signal came at all".
        QTRY_VERIFY2_WITH_TIMEOUT(
            !unsent.isEmpty() && unsent.last().at(0).toLongLong() > 0,
            qPrintable(QStringLiteral("unsent signals %1, last %2, problems: %3")
                           .arg(unsent.size())
                           .arg(unsent.isEmpty() ? -2 : unsent.last().at(0).toLongLong())
                           .arg(problems.isEmpty() ? QString() : problems.last().at(0).toString())),
            30000);
        QVERIFY(UnsentStatusText(unsent.last().at(0).toLongLong(), 0).startsWith("Не отправлено на сервер"));

        QVERIFY(PgEnv("resume"));
        upTo = 500;
        QTRY_COMPARE_WITH_TIMEOUT(bench.blocks, 500, 30000);
        // The wait is longer than the others because the pause between retries may have grown
        // towards its cap of 60000 ms while the server was down.
        QTRY_COMPARE_WITH_TIMEOUT(Count("lab_restart", "SELECT count(*) FROM records"), 500, 120000);
        // 500 rows with 500 different ids: together with the line above, nothing is lost and
        // nothing is stored twice.
        QCOMPARE(Count("lab_restart", "SELECT count(DISTINCT id) FROM records"), 500);
        // In the order taken: the server's own order follows the bench's.
        QCOMPARE(Count("lab_restart",
                       "SELECT count(*) FROM (SELECT bench_seq, lag(bench_seq) OVER (ORDER BY seq) AS prev "
                       "FROM records) s WHERE prev IS NOT NULL AND bench_seq <= prev"),
                 0);
        QTRY_VERIFY(!unsent.isEmpty() && unsent.last().at(0).toLongLong() == 0);
        sender.reset();  // the program ends: what was sent is written down
        QSqlQuery mark(bench.db);
        QVERIFY(mark.exec("SELECT last_seq FROM server_marks WHERE kind = 'records'") && mark.next());
        // The bench's numbers begin at 1 in its new database and 500 blocks were taken, so the
        // mark must stand at the last record.
        QCOMPARE(mark.value(0).toInt(), 500);
        archive.setServerReachable(true);
        QVERIFY(archive.chooseServer());
        QVERIFY(archive.notice().isEmpty());
        // A search there that fails sends the next one here, and the one
        // after that back to the server.
        archive.serverFailed();
        QVERIFY(!archive.chooseServer());
        QVERIFY(archive.chooseServer());
    }

    // Two benches, each with its own login, send through the sender; then
    // bench A's login tries everything a bench must not do by hand.
    void benchRoleMayOnlyAddItsOwnRows() {
        FreshDatabase("lab_role");
        QVERIFY(RunLabScript("lab_role"));
        QVERIFY(RunLabScript("lab_role"));  // again: nothing changes, nothing fails
        QVERIFY(Register("lab_role", "Role-A", "bench_a"));
        QVERIFY(Register("lab_role", "Role-B", "bench_b"));
        Bench a("Role-A"), b("Role-B");
        // A column the server's schema lacks. The bench's login does not own the tables, so the
        // rows must go without it.
        QVERIFY(Exec(a.db, "ALTER TABLE records ADD COLUMN extra TEXT"));
        const QStringList aIds = a.add(3, "Р-");
        const QStringList bIds = b.add(1, "Q-");
        AddAnnulment(a.db, aIds.at(1), "Сидоров");
        {
            LabSender sender(a.path, ServerAs("bench_a", "lab_role"), "role-sender");
            const SendRound round = sender.sendPending();
            // A round reports at three levels: refused when the server as a whole cannot be used,
            // message for a problem that holds rows back, and warning for something that does not.
            // Here the first two must stay empty and the third must name the column.
            QVERIFY2(round.reachable && !round.refused, qPrintable(round.message));
            QCOMPARE(round.sentRecords, 3);
            QCOMPARE(round.sentAnnulments, 1);
            // Its role may not add the column; the rows go without it, said once.
            QVERIFY2(round.message.isEmpty(), qPrintable(round.message));
            QVERIFY2(round.warning.contains("records.extra"), qPrintable(round.warning));
            // Sending again stores nothing twice.
            QVERIFY(Exec(a.db, "DELETE FROM server_marks"));
        }
        {
            LabSender again(a.path, ServerAs("bench_a", "lab_role"), "role-sender-again");
            const SendRound round = again.sendPending();
            QVERIFY2(round.reachable && round.message.isEmpty(), qPrintable(round.message));
            // Rows the server already has count as delivered, otherwise the bench would keep
            // offering them.
            QCOMPARE(round.unsentRecords, 0);
        }
        {
            LabSender sender(b.path, ServerAs("bench_b", "lab_role"), "role-sender-b");
            const SendRound round = sender.sendPending();
            QVERIFY2(round.reachable && round.message.isEmpty(), qPrintable(round.message));
        }
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM records"), 4);
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM annulments"), 1);
        // The server wrote who sent what.
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM records WHERE login = 'bench_a' AND bench = 'Role-A'"), 3);
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM annulments WHERE login = 'bench_a'"), 1);

        const QString columns = "bench_seq, id, run_id, journal_name, block_index, bench, taken_utc_ms, "
                                "utc_offset_s, report_date, device_number, verdict, current_range, "
                                "frequency_divisor, sound_speed_bits, program_version";
        // The three-argument arg() below fills %1 to %3 in one pass, so a percent sign inside a
        // value would not be taken for another placeholder.
        const QString values = "900, '%1', '%2', 'j', 1, '%3', 1, 0, '2026-12-16', '1', 1, '4-20', 1, 1, 'v'";
        // Builds an INSERT that is complete but for one forbidden column or a foreign bench name.
        // A new id each time keeps a duplicate key from being the reason for a refusal.
        auto record = [&](const QString& bench, const QString& extraColumn, const QString& extraValue) {
            return "INSERT INTO records (" + columns + extraColumn + ") VALUES (" +
                   values.arg(NewId(), a.run, bench) + extraValue + ")";
        };
        auto annulment = [](const QString& recordId, const QString& extraColumn, const QString& extraValue) {
            return "INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason" + extraColumn +
                   ") VALUES ('" + recordId + "', 'Сидоров', 1797400200000, 'опечатка'" + extraValue + ")";
        };
        struct Case {
            const char* what;
            QString sql;
        };
        // Each entry is one statement sent by hand over bench A's login. The last one is allowed:
        // it shows that the connection and the annulment's form are right, so the refused
        // annulments above fail on rights and not on a mistake in the statement.
        const std::vector<Case> cases = {
            {"another bench's name", record("Role-B", "", "")},
            {"the server's own number", record("Role-A", ", seq", ", 99999")},
            {"the time of receipt", record("Role-A", ", received_utc", ", '2000-01-01'")},
            {"another login as the sender", record("Role-A", ", login", ", 'bench_b'")},
            {"an annulment under another login", annulment(aIds.at(0), ", login", ", 'bench_b'")},
            {"another bench's record annulled", annulment(bIds.at(0), "", "")},
            {"another bench's record changed",
             "INSERT INTO record_changes (id, record_id, field, value, changed_utc_ms) VALUES ('c1', '" +
                 bIds.at(0) + "', 'in_report', '0', 1)"},
            {"another bench's run ended", "INSERT INTO run_ends (run_id, ended_utc_ms) VALUES ('" + b.run + "', 1)"},
            {"a bench name taken over", "INSERT INTO bench_registrations (bench, login) VALUES ('Role-C', 'bench_a')"},
            {"a bench name moved", "UPDATE bench_registrations SET login = 'bench_a'"},
            {"a bench registered by a bench", "SELECT poverka_register_bench('Role-C', 'bench_a')"},
            {"a bench moved by a bench", "SELECT poverka_move_bench('Role-B', 'bench_a')"},
            {"UPDATE", "UPDATE records SET verdict = 1 - verdict"},
            {"DELETE", "DELETE FROM records"},
            {"TRUNCATE", "TRUNCATE records"},
            {"UPDATE of an annulment", "UPDATE annulments SET reason = 'иначе'"},
            {"DELETE of an annulment", "DELETE FROM annulments"},
            {"TRUNCATE of the annulments", "TRUNCATE annulments"},
            {"the schema's version", "UPDATE schema_version SET version = 3"},
            {"the server's identity", "UPDATE server_identity SET id = gen_random_uuid()"},
            {"a sequence taken", "SELECT nextval('records_seq_seq')"},
            {"a sequence moved", "SELECT setval('annulments_seq_seq', 1000000)"},
            {"CREATE in public", "CREATE TABLE records_copy (id TEXT)"},
            {"ALTER", "ALTER TABLE records ADD COLUMN forged TEXT"},
            {"DROP", "DROP TABLE annulments"},
            {"one's own record annulled", annulment(aIds.at(0), "", "")},
        };
        QSqlDatabase asBench = Server("bench_a", "lab_role");
        QVERIFY(asBench.isOpen());
        // Accepted statements are collected by name and compared at the end, so a failure lists
        // all that got through and not just the first.
        QStringList accepted;
        for (const Case& c : cases) {
            QSqlQuery q(asBench);
            if (q.exec(c.sql)) {
                accepted << c.what;
                continue;
            }
            const QString why = q.lastError().text();
            // Checked by PostgreSQL's English wording, so the server must report in English. Any
            // other error, such as a syntax mistake, fails the test, because it would prove
            // nothing about rights.
            QVERIFY2(why.contains("permission denied") || why.contains("must be owner"),
                     qPrintable(QString(c.what) + ": " + why));
        }
        QCOMPARE(accepted, QStringList{"one's own record annulled"});
        // The refused UPDATE would have set these three verdicts to 1 - 1 = 0, so the count shows
        // that the rows are untouched.
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM records WHERE verdict = 1"), 3);
        // Two annulments now stand under bench_a: the one the sender delivered and the one
        // inserted by hand as the allowed case.
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM annulments WHERE login = 'bench_a'"), 2);
        // The lab head annuls any bench's record, under the head's own login.
        QSqlDatabase asHead = Server("head", "lab_role");
        QVERIFY(Exec(asHead, annulment(bIds.at(0), "", "")));
        QCOMPARE(Count("lab_role", "SELECT count(*) FROM annulments WHERE login = 'head'"), 1);
    }

    // A bench acts on the server only under the name the lab head registered
    // to its login; what it sends under any other waits on the bench, in
    // order, and what it writes by hand is checked by the server.
    void benchActsOnlyUnderItsRegisteredName() {
        FreshDatabase("lab_reg");
        QVERIFY(RunLabScript("lab_reg"));
        QVERIFY(Register("lab_reg", "Reg-A", "bench_a"));
        QVERIFY(Register("lab_reg", "Reg-B", "bench_b"));
        // forged has its own database but carries bench B's name, so it plays a computer set up
        // under a name that belongs to another login. Reg-U is left without a registration for
        // now.
        Bench a("Reg-A"), b("Reg-B"), forged("Reg-B"), waiting("Reg-U");
        a.add(2, "RA-");
        const QStringList bIds = b.add(1, "RB-");
        forged.add(1, "RF-");
        waiting.add(3, "RU-");
        // One round through a sender that lives for this call. Bench name and login both go into
        // the connection name, which keeps the two benches called Reg-B apart.
        auto send = [](Bench& bench, const QString& login) {
            return LabSender(bench.path, ServerAs(login, "lab_reg"), "reg-" + bench.name + login).sendPending();
        };
        SendRound round = send(a, "bench_a");
        QVERIFY2(round.message.isEmpty() && round.sentRecords == 2, qPrintable(round.message));
        QVERIFY(send(b, "bench_b").message.isEmpty());
        round = send(forged, "bench_a");  // another bench's registered name
        QCOMPARE(round.rowsRefused, QString("Стенд «Reg-B» зарегистрирован на сервере лаборатории за "
                                            "другим пользователем: обратитесь к руководителю лаборатории"));
        QCOMPARE(round.unsentRecords, 1);
        {
            // The same sender is kept across the registration, to show that it does not hold on to
            // the refusal: its next round asks the server again and delivers.
            LabSender sender(waiting.path, ServerAs("bench_a", "lab_reg"), "reg-waiting");
            round = sender.sendPending();  // a name nobody registered yet
            QCOMPARE(round.rowsRefused, QString("Стенд «Reg-U» не зарегистрирован на сервере лаборатории: "
                                                "обратитесь к руководителю лаборатории"));
            QCOMPARE(round.message, round.rowsRefused);
            QCOMPARE(round.unsentRecords, 3);
            waiting.add(2, "RU-");  // taken meanwhile: they wait behind the others
            QVERIFY(Register("lab_reg", "Reg-U", "bench_a"));
            round = sender.sendPending();
            QVERIFY2(round.message.isEmpty() && round.rowsRefused.isEmpty(), qPrintable(round.message));
            // Three records taken before the refusal and two after it go out in one round.
            QCOMPARE(round.sentRecords, 5);
            QVERIFY(sender.sendPending().message.isEmpty());
        }
        QCOMPARE(Count("lab_reg", "SELECT count(*) FROM records WHERE bench = 'Reg-U'"), 5);
        // The first row's prev is null, and a comparison with null does not pass WHERE, so no
        // separate test for it is needed.
        QCOMPARE(Count("lab_reg", "SELECT count(*) FROM (SELECT bench_seq, lag(bench_seq) OVER (ORDER BY seq) "
                                  "AS prev FROM records WHERE bench = 'Reg-U') s WHERE bench_seq <= prev"),
                 0);
        // Just the record of the real Reg-B; the one from forged must not have reached the table.
        QCOMPARE(Count("lab_reg", "SELECT count(*) FROM records WHERE bench = 'Reg-B'"), 1);

        // By hand, as bench_a: each refused with the server's own code.
        const QString record =
            "INSERT INTO records (bench_seq, id, run_id, journal_name, block_index, bench, verifier, "
            "taken_utc_ms, utc_offset_s, report_date, device_number, verdict, current_range, "
            "frequency_divisor, sound_speed_bits, program_version) VALUES (%1, '%2', '%3', 'j', 1, '%4', "
            "'%5', 1, 0, '2026-12-16', 'X', 1, '4-20', 1, 1, 'v')";
        // The first arg() puts the number into %1, the lowest placeholder; the second call then
        // fills %2 to %5 together with a new id, the run, the bench and the verifier.
        auto forge = [&](qint64 seq, const QString& run, const QString& bench, const QString& verifier = "П") {
            return record.arg(seq).arg(NewId(), run, bench, verifier);
        };
        struct Case {
            const char* what;
            QString sql;
            const char* code;
        };
        // Bench A has sent numbers 1 and 2, so 2 is a repeat and 3 is next. The refused attempts
        // with 100 and 101 must not move the numbering on, or 3 would be turned away at the end.
        // An empty code marks the statement that has to succeed; 23514 is PostgreSQL's code for a
        // violated check constraint.
        const std::vector<Case> cases = {
            {"another bench's record annulled",
             "INSERT INTO annulments (record_id, annulled_by, annulled_utc_ms, reason) VALUES ('" + bIds.at(0) +
                 "', 'Поверитель', 1, 'x')",
             "PVR02"},
            {"another bench's record changed",
             "INSERT INTO record_changes (id, record_id, field, value, changed_utc_ms) VALUES ('c-b', '" +
                 bIds.at(0) + "', 'in_report', '0', 1)",
             "PVR02"},
            {"another bench's run ended", "INSERT INTO run_ends (run_id, ended_utc_ms) VALUES ('" + b.run + "', 1)",
             "PVR02"},
            {"a run of another bench", forge(100, b.run, "Reg-A"), "PVR03"},
            {"a negative number", forge(-5, a.run, "Reg-A"), "PVR04"},
            {"a number repeated", forge(2, a.run, "Reg-A"), "PVR04"},
            {"a text over its length", forge(101, a.run, "Reg-A", QString(40000, u'Я')), "23514"},
            {"an unregistered name", forge(1, a.run, "Reg-Z"), "PVR01"},
            {"its own record, next in order", forge(3, a.run, "Reg-A"), ""},
        };
        QSqlDatabase asBench = Server("bench_a", "lab_reg");
        for (const Case& c : cases) {
            QSqlQuery q(asBench);
            const bool ok = q.exec(c.sql);
            // An empty code string starts with its terminating zero, so the right side is true for
            // the one case expected to pass.
            QVERIFY2(ok == (*c.code == 0), c.what);
            if (!ok) QVERIFY2(q.lastError().nativeErrorCode() == c.code,
                              qPrintable(QString(c.what) + ": " + q.lastError().text()));
        }
        QCOMPARE(Count("lab_reg", "SELECT count(*) FROM annulments"), 0);
        QCOMPARE(Count("lab_reg", "SELECT count(*) FROM record_changes"), 0);

        // The lab head moves a bench to a new login: the old one is refused.
        QSqlDatabase head = Server("head", "lab_reg");
        // asBench was opened before the move and stays open, so the refusal below shows that the
        // registration is looked up when a row is written, not when the login connects.
        QVERIFY(Exec(head, "SELECT poverka_move_bench('Reg-A', 'bench_b')"));
        QSqlQuery q(asBench);
        // Number 4 would be next in order and the run is bench A's own, so nothing but the moved
        // registration can be the reason.
        QVERIFY(!q.exec(forge(4, a.run, "Reg-A")));
        QCOMPARE(q.lastError().nativeErrorCode(), QString("PVR02"));
    }

    // A login past its connection limit is told so, never that its login was refused.
    void connectionLimitIsNamed() {
        FreshDatabase("lab_limit");
        QVERIFY(RunLabScript("lab_limit"));
        QSqlDatabase admin = Server("postgres", "postgres");
        QSqlQuery q(admin);
        q.exec("SELECT 1 FROM pg_roles WHERE rolname = 'bench_lim'");
        // Made after the script has run, with room for one connection. The holder below takes that
        // one, so the sender finds none free.
        if (!q.next()) QVERIFY(Exec(admin, "CREATE ROLE bench_lim LOGIN CONNECTION LIMIT 1 IN ROLE poverka_bench"));
        QVERIFY(Register("lab_limit", "Lim", "bench_lim"));
        // The script gives every bench login a limit.
        QCOMPARE(Count("postgres", "SELECT count(*) FROM pg_roles WHERE rolname IN ('bench_a', 'bench_b') "
                                   "AND rolconnlimit = 6"),
                 2);
        QSqlDatabase holder = Server("bench_lim", "lab_limit");
        QVERIFY(holder.isOpen());
        Bench bench("Lim");
        bench.add(1, "LM-");
        {
            LabSender sender(bench.path, ServerAs("bench_lim", "lab_limit"), "limit-sender");
            const SendRound round = sender.sendPending();
            // Busy is a kind of its own, apart from Login. Both sides are turned into int, so a
            // mismatch prints as numbers.
            QCOMPARE(int(round.failure), int(ServerFailure::Busy));
            QVERIFY2(round.message.startsWith("На сервере лаборатории нет свободных подключений для "
                                              "пользователя «bench_lim»"),
                     qPrintable(round.message));
            // The record stays on the bench as unsent and goes out with the second sender, once
            // the holder has closed.
            QCOMPARE(round.unsentRecords, 1);
        }
        holder.close();
        LabSender sender(bench.path, ServerAs("bench_lim", "lab_limit"), "limit-sender-2");
        QVERIFY2(sender.sendPending().message.isEmpty(), "the slot free again");
        QCOMPARE(Count("lab_limit", "SELECT count(*) FROM records"), 1);
    }

    // The first version's server, with benches written by one login, by
    // two and by none (a server of the first version 2 kept logins): only
    // the first is registered, the others are named for the lab head.
    void migrationRegistersBenchesOfOneLogin() {
        FreshDatabase("lab_mig");
        QVERIFY(RunLabScript("lab_mig", QStringLiteral(POVERKA_SOURCE_DIR) + "/tests/server/lab-server-v1.sql"));
        QSqlDatabase admin = Server("postgres", "lab_mig");
        // The login column is added by hand to get the state in which some rows know their writer
        // and others hold an empty text.
        QVERIFY(Exec(admin, "ALTER TABLE runs ADD COLUMN login TEXT NOT NULL DEFAULT ''"));
        QVERIFY(Exec(admin, "ALTER TABLE records ADD COLUMN login TEXT NOT NULL DEFAULT ''"));
        // S-one has two runs by the same login and can be registered to it. S-two has two logins,
        // S-none an empty one, and S-mixed an empty one beside bench_b; an empty login counts as
        // an unknown writer, so S-mixed is not given to bench_b.
        QVERIFY(Exec(admin, "INSERT INTO runs (id, bench, journal_name, began_utc_ms, utc_offset_s, login) VALUES "
                            "('r1', 'S-one', 'j', 1, 0, 'bench_a'), ('r2', 'S-one', 'j', 2, 0, 'bench_a'), "
                            "('r3', 'S-two', 'j', 1, 0, 'bench_a'), ('r4', 'S-two', 'j', 2, 0, 'bench_b'), "
                            "('r5', 'S-none', 'j', 1, 0, ''), ('r6', 'S-mixed', 'j', 1, 0, ''), "
                            "('r7', 'S-mixed', 'j', 2, 0, 'bench_b')"));
        admin.close();
        QString output;
        // The script's output is kept this time, because the benches it could not decide are named
        // there as well as in unregistered_benches.
        QVERIFY(RunLabScript("lab_mig", QStringLiteral(POVERKA_SOURCE_DIR) + "/labserver/lab-server.sql", &output));
        QCOMPARE(Count("lab_mig", "SELECT count(*) FROM bench_registrations"), 1);
        QCOMPARE(Count("lab_mig", "SELECT count(*) FROM bench_registrations WHERE bench = 'S-one' AND "
                                  "login = 'bench_a'"),
                 1);
        for (const char* name : {"S-two", "S-none", "S-mixed"})
            QVERIFY2(output.contains(QString("bench \"%1\" is not registered").arg(name)), qPrintable(output));
        QCOMPARE(Count("lab_mig", "SELECT count(*) FROM unregistered_benches"), 3);
        // Again: the lab head's registrations stay as they are.
        QVERIFY(Register("lab_mig", "S-two", "bench_b"));
        QVERIFY(RunLabScript("lab_mig"));
        // One registration from the migration and one made by the head. The second run of the
        // script must neither drop S-two nor add the benches it left out before.
        QCOMPARE(Count("lab_mig", "SELECT count(*) FROM bench_registrations"), 2);
    }

    // What the server holds after each of these, sent as the bench's login.
    void serverHoldsWholeRecords_data() {
        // The kind picks a branch of the test below. A new row needs a branch there too: an
        // unknown kind would run just the common first part and pass.
        QTest::addColumn<QString>("kind");
        QTest::newRow("a server rebuilt empty receives everything again") << "rebuilt";
        QTest::newRow("a run's end recovered after a later one was sent") << "late run end";
        QTest::newRow("a record leaving the report after it was sent") << "in_report";
        QTest::newRow("the lab data a record keeps") << "lab";
        QTest::newRow("an owner and a sticker added after it was sent") << "amendment";
    }
    void serverHoldsWholeRecords() {
        QFETCH(QString, kind);
        FreshDatabase("lab_whole");
        QVERIFY(RunLabScript("lab_whole"));
        QVERIFY(Register("lab_whole", "W", "bench_a"));
        Bench bench("W");
        const QStringList ids = bench.add(250, "W-");  // more than a batch
        for (const QString& id : ids) AddLab(bench.db, id, "Петров П.П.");
        LabSender sender(bench.path, ServerAs("bench_a", "lab_whole"), "whole-sender");
        // A failed QVERIFY in here leaves the lambda and not the test function; the test is marked
        // failed all the same, and the counts after it are still checked.
        auto send = [&] {
            const SendRound round = sender.sendPending();
            QVERIFY2(round.reachable && round.message.isEmpty(), qPrintable(round.message));
        };
        send();
        QCOMPARE(Count("lab_whole", "SELECT count(*) FROM records"), 250);

        // The bench has already counted its 250 records as sent, and the sender still holds a
        // connection to the dropped database. It must notice that this is a new server under the
        // old address and begin from the first record.
        if (kind == "rebuilt") {
            FreshDatabase("lab_whole");
            QVERIFY(RunLabScript("lab_whole"));
            QVERIFY(Register("lab_whole", "W", "bench_a"));
            sender.sendPending();  // the old connection is gone: this round finds that out
            send();
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM records"), 250);
            // The lab data must come again with the records: one row for each of the 250.
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_lab"), 250);
        } else if (kind == "late run end") {
            // A later run ended and was sent; the first run's end, recovered
            // at a later start, carries its older time.
            const QString later = AddRun(bench.db, "W");
            QVERIFY(Exec(bench.db, "UPDATE runs SET ended_utc_ms = 1797400300000 WHERE id = '" + later + "'"));
            send();
            // The later run's end is already on the server with time 1797400300000, and this one
            // is 200000 ms older. A sender that remembered just the newest end time would pass it
            // over.
            QVERIFY(Exec(bench.db, "UPDATE runs SET ended_utc_ms = 1797400100000 WHERE id = '" + bench.run + "'"));
            send();
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM run_ends"), 2);
            QCOMPARE(Count("lab_whole", "SELECT ended_utc_ms FROM run_ends WHERE run_id = '" + bench.run + "'"),
                     qint64(1797400100000));
        } else if (kind == "in_report") {
            // Three changes in all: records 249 and 250 leave the report, then 250 returns. Each
            // must reach the server as a row of its own, since sent records are not updated there.
            QVERIFY(Exec(bench.db, "UPDATE records SET in_report = 0 WHERE block_index > 248"));
            QVERIFY(Exec(bench.db, "UPDATE records SET in_report = 1 WHERE block_index = 250"));
            send();
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_changes WHERE field = 'in_report'"), 3);
            // The newest change of each record holds.
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM (SELECT DISTINCT ON (record_id) value FROM "
                                        "record_changes ORDER BY record_id, seq DESC) c WHERE value = '0'"),
                     1);
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_changes WHERE login = 'bench_a'"), 3);
        } else if (kind == "amendment") {
            // One call amends two records, so it gives two rows of amendment.owner; the sticker
            // below adds a third. Text and author travel together as JSON in the value column.
            poverka::fund::AmendOwner(bench.db, {ids.at(0), ids.at(1)}, "ООО «Водоканал»", "Петров П.П.",
                                      1797400000000);
            poverka::fund::AmendSticker(bench.db, ids.at(0), "12345678901", "Петров П.П.", 1797400000001);
            send();
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_changes WHERE field = 'amendment.owner'"
                                        " AND value::jsonb ->> 'value' = 'ООО «Водоканал»'"
                                        " AND value::jsonb ->> 'by' = 'Петров П.П.'"),
                     2);
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_changes WHERE field = 'amendment.sticker'"
                                        " AND record_id = '" + ids.at(0) + "'"
                                        " AND value::jsonb ->> 'value' = '12345678901'"),
                     1);
            // A second round with nothing new must leave the total at 3, two owners and one
            // sticker.
            send();  // sent once
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_changes WHERE field LIKE 'amendment.%'"), 3);
        } else if (kind == "lab") {
            // Two means for each of the 250 records.
            QCOMPARE(Count("lab_whole", "SELECT count(*) FROM record_lab_means"), 500);
            // Every column of every row as written on the bench.
            for (const QString& table : {QString("record_lab"), QString("record_lab_means")}) {
                QSqlQuery local(bench.db);
                // record_lab has no position column, so the second sort key is "1", which SQL
                // reads as the first column of the result and which changes nothing that matters
                // here.
                QVERIFY(local.exec("SELECT * FROM " + table + " ORDER BY record_id, " +
                                   (table == "record_lab" ? "1" : "position")));
                QSqlDatabase server = Server("postgres", "lab_whole");
                int rows = 0;
                while (local.next()) {
                    const QSqlRecord row = local.record();
                    QStringList columns;
                    // The column names come from the bench's row, so a column added to the local
                    // table later is compared as well without a change here.
                    for (int i = 0; i < row.count(); ++i) columns << row.fieldName(i);
                    QSqlQuery remote(server);
                    remote.prepare("SELECT " + columns.join(',') + " FROM " + table +
                                   " WHERE record_id = ?" + (table == "record_lab" ? "" : " AND position = ?"));
                    remote.addBindValue(row.value("record_id"));
                    if (table != "record_lab") remote.addBindValue(row.value("position"));
                    QVERIFY2(remote.exec() && remote.next(), qPrintable(remote.lastError().text()));
                    for (int i = 0; i < row.count(); ++i)
                        QCOMPARE(remote.value(i).toString(), row.value(i).toString());
                    ++rows;
                }
                // Without this count an empty local table would skip the loop and pass.
                QCOMPARE(rows, table == "record_lab" ? 250 : 500);
            }
        }
    }

    // The local database set aside as damaged and its salvage short of some
    // records: the archive's search on the server marks this bench's lost
    // records, and a protocol is made from the server's copy, numbered as
    // the bench numbered it.
    void lostRecordsAreReadBackFromTheServer() {
        FreshDatabase("lab_lost");
        QVERIFY(RunLabScript("lab_lost"));
        QVERIFY(Register("lab_lost", "Lost", "bench_a"));
        QVERIFY(Register("lab_lost", "Lost-B", "bench_b"));
        // A hardened server: the bench role's own right is enough.
        QSqlDatabase admin = Server("postgres", "postgres");
        // Takes away the right to make temporary tables, which PostgreSQL grants to everyone by
        // default. Search and read-back must therefore manage without them.
        QVERIFY(Exec(admin, "REVOKE TEMPORARY ON DATABASE lab_lost FROM PUBLIC"));
        const LabServerSettings server = ServerAs("bench_a", "lab_lost");
        Bench other("Lost-B");
        // Gives the device number "L-B0001", which matches the prefix searched for below. The
        // record is missing from this bench's database too, yet it must not be marked as lost.
        other.add(1, "L-B");
        QVERIFY(LabSender(other.path, ServerAs("bench_b", "lab_lost"), "lost-other")
                    .sendPending()
                    .message.isEmpty());
        Bench bench("Lost");
        const QStringList ids = bench.add(6, "L-");
        for (const QString& id : ids) AddLab(bench.db, id, "Петров П.П.");
        // The sixth record gets an amended owner and the fifth an annulment. Both records are lost
        // later, so the read-back has to bring these additions along.
        poverka::fund::AmendOwner(bench.db, {ids.at(5)}, "ООО «Водоканал»", "Петров П.П.",
                                  1797400000000);
        AddAnnulment(bench.db, ids.at(4), "Петров П.П.");
        QSqlQuery seq(bench.db);
        QVERIFY(seq.exec("SELECT seq FROM records WHERE id = '" + ids.at(5) + "'") && seq.next());
        const qint64 number = seq.value(0).toLongLong();
        // Ends the query so that no statement is left open on the SQLite file, which is closed and
        // set aside further down.
        seq.finish();
        {
            LabSender sender(bench.path, server, "lost-sender");
            const SendRound round = sender.sendPending();
            QVERIFY2(round.message.isEmpty() && round.unsentRecords == 0,
                     qPrintable(round.message));
        }

        // Set aside, a new database, the salvage; what it could not read is
        // taken out again (records 3 to 6).
        const QString connection = bench.db.connectionName();
        // The file must be closed before it is set aside. The connection keeps its path, so
        // opening it again makes a new empty file there, while the old one is read from
        // aside.path.
        bench.db.close();
        const SetAsideResult aside = SetAside(bench.path.toStdString(), "20261216-120000");
        QVERIFY2(aside.error.empty(), aside.error.c_str());
        bench.db = QSqlDatabase::database(connection, false);
        QVERIFY(bench.db.open());
        QVERIFY(CreateLocalTables(bench.db));
        // The file is sound, so the salvage brings back all 6 records. The loss is made by hand
        // afterwards, which fixes exactly which records are missing.
        const SalvageResult salvage = Salvage(aside.path, bench.db);
        QVERIFY2(salvage.error.empty() && salvage.records == 6, salvage.error.c_str());
        QVERIFY(Exec(bench.db, "PRAGMA foreign_keys = OFF"));
        // The dependent tables go first: their rows are found through the ids in records, which
        // would no longer be there after the last DELETE.
        for (const char* table : {"record_lab_means", "record_lab", "record_amendments",
                                  "record_changes", "annulments"})
            QVERIFY(Exec(bench.db, QString("DELETE FROM ") + table +
                                       " WHERE record_id IN (SELECT id FROM records "
                                       "WHERE device_number > 'L-0002')"));
        QVERIFY(Exec(bench.db, "DELETE FROM records WHERE device_number > 'L-0002'"));

        QString error;
        QVERIFY2(OpenLabSearch(server, "lost-search", &error), qPrintable(error));
        SearchFilter filter;
        filter.devicePrefix = "L-";
        std::vector<Record> rows;
        {
            // The block ends the life of this handle before the connection is removed; rows is
            // declared outside and stays.
            QSqlDatabase db = QSqlDatabase::database("lost-search", false);
            rows = Search(db, filter, &error);
            db.close();
        }
        QSqlDatabase::removeDatabase("lost-search");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Six records of this bench and one of the other: the server still has what the bench
        // lost.
        QCOMPARE(rows.size(), std::size_t(7));
        MarkMissingLocally(bench.path.toStdString(), rows);
        QStringList marked;
        for (const Record& r : rows)
            if (r.onlyOnServer) marked << QString::fromStdString(r.deviceNumber);
        // Sorted because the order of the search is not what is tested here.
        marked.sort();
        // Never the kept ones, nor the other bench's.
        QCOMPARE(marked, (QStringList{"L-0003", "L-0004", "L-0005", "L-0006"}));

        const std::optional<poverka::fund::FundRecord> lost =
            LoadServerFundRecord(server, ids.at(5), &error);
        QVERIFY2(lost && error.isEmpty(), qPrintable(error));
        // The number is the one the bench gave, noted before the loss, and not the server's own
        // number of receipt.
        QCOMPARE(lost->seq, number);
        QVERIFY(lost->lab && lost->lab->means.size() == 2);
        // The owner was amended after the record was written, so the copy read back must have the
        // amendment applied.
        QCOMPARE(lost->lab->owner, QString("ООО «Водоканал»"));
        const QStringList protocol = poverka::fund::ProtocolLines(*lost);
        // Not numbered yet: its number is given when a protocol is first issued.
        QCOMPARE(protocol.first(), QString("Протокол поверки №\u00A0б/н"));
        QVERIFY2(protocol.join('\n').contains("L-0006"), qPrintable(protocol.join('\n')));
        const auto annulled = LoadServerFundRecord(server, ids.at(4), &error);
        QVERIFY(annulled && annulled->annulment == QString("опечатка"));
        // A record that does not exist gives no value and no error text, so a caller can tell it
        // from a failed query by looking at error.
        QVERIFY(!LoadServerFundRecord(server, "no-such-record", &error) && error.isEmpty());
    }

    // The server's archive lists by the server's own order of receipt,
    // whatever a bench's clock said, with each record's bench number and
    // receipt; this bench's unsent records come first; a list reads its
    // texts bounded, a record opened whole, on the server and locally.
    void archiveListsByReceiptWithBoundedTexts() {
        FreshDatabase("lab_order");
        QVERIFY(RunLabScript("lab_order"));
        QVERIFY(Register("lab_order", "Ord-A", "bench_a"));
        QVERIFY(Register("lab_order", "Ord-B", "bench_b"));
        Bench a("Ord-A"), b("Ord-B");
        a.add(3, "OA-");
        b.add(3, "OB-");
        // Bench A's clock runs ten years ahead: by taken time its records
        // would head every list.
        QVERIFY(Exec(a.db, "UPDATE records SET taken_utc_ms = taken_utc_ms + 315360000000"));
        QVERIFY(LabSender(a.path, ServerAs("bench_a", "lab_order"), "order-a").sendPending().message.isEmpty());
        QVERIFY(LabSender(b.path, ServerAs("bench_b", "lab_order"), "order-b").sendPending().message.isEmpty());
        a.add(1, "OA-");  // taken, not yet sent

        // Earlier, before the server bounded its texts: 100,000 characters.
        QSqlDatabase admin = Server("postgres", "lab_order");
        // These three columns are about to get 100,000 characters each, which their length checks
        // would refuse. The session is the one Count shares, and dropping a constraint takes the
        // owner's rights.
        for (const char* c : {"verifier", "program_version", "flow_error_text"})
            QVERIFY(Exec(admin, QString("ALTER TABLE records DROP CONSTRAINT records_%1_length").arg(c)));
        // In this mode ordinary triggers do not fire in this session, so a row can be stored with
        // bench number 100 and another login's name. It needs a superuser and is switched back
        // right after the insert.
        QVERIFY(Exec(admin, "SET session_replication_role = replica"));
        QVERIFY(Exec(admin,
                     "INSERT INTO records (seq, bench_seq, id, run_id, journal_name, block_index, bench, verifier, "
                     "taken_utc_ms, utc_offset_s, report_date, device_number, verdict, flow_error_text, "
                     "current_range, frequency_divisor, sound_speed_bits, program_version, login) VALUES "
                     "(nextval('records_seq_seq'), 100, 'huge', '" + b.run + "', 'j', 100, 'Ord-B', "
                     "repeat('Я', 100000), 1, 0, '2026-12-16', 'OH-0001', 1, repeat('9', 100000), '4-20', 1, 1, "
                     "repeat('v', 100000), 'bench_b')"));
        QVERIFY(Exec(admin, "SET session_replication_role = origin"));

        const LabServerSettings server = ServerAs("bench_a", "lab_order");
        QString error;
        QVERIFY2(OpenLabSearch(server, "order-search", &error), qPrintable(error));
        QSqlDatabase db = QSqlDatabase::database("order-search", false);
        SearchFilter filter;
        // At most 256 characters of a text come back in a list, and receiptOrder sorts by the
        // server's order of receipt instead of by time taken.
        filter.textChars = 256;
        filter.receiptOrder = true;
        std::vector<Record> rows = Search(db, filter, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Puts the bench's record that is not on the server yet at the head of the list; a.path
        // names the local file it is read from.
        MergeUnsentLocal(db, a.path.toStdString(), filter, rows, QString());
        QStringList order;
        for (const Record& r : rows) order << QString::fromStdString(r.deviceNumber) + "/" + QString::number(r.seq);
        // The part after the slash is the bench's own number. OA-0004 is unsent and leads; OH-0001
        // was received last, although taken at time 1; then come B's records, sent after A's. By
        // time taken, A's would have come before B's.
        QCOMPARE(order, (QStringList{"OA-0004/4", "OH-0001/100", "OB-0003/3", "OB-0002/2", "OB-0001/1",
                                     "OA-0003/3", "OA-0002/2", "OA-0001/1"}));
        QVERIFY(rows.front().notOnServer && rows.front().receivedUtcMs == 0);
        QSqlQuery received(admin);
        QVERIFY(received.exec("SELECT id, (extract(epoch FROM received_utc) * 1000)::bigint FROM records"));
        QHash<QString, qint64> receipts;
        while (received.next()) receipts.insert(received.value(0).toString(), received.value(1).toLongLong());
        // Begins at 1 because row 0 is local and has no receipt. Row 1 is the long record, the one
        // row whose texts had to be cut.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            QCOMPARE(rows[i].receivedUtcMs, receipts.value(QString::fromStdString(rows[i].id)));
            QVERIFY(rows[i].receivedUtcMs > 0);
            QCOMPARE(rows[i].textsCut, i == 1);
        }
        const Record& cut = rows[1];
        // The limit counts characters and not bytes: 256 of these letters take 512 bytes in UTF-8.
        QCOMPARE(QString::fromStdString(cut.verifier), QString(256, u'Я'));
        QCOMPARE(cut.programVersion, std::string(256, 'v'));
        QCOMPARE(cut.id, std::string("huge"));
        // Opened: read whole, from the server.
        const std::optional<Record> whole = LoadServerRecord(server, cut.id, &error);
        QVERIFY2(whole && error.isEmpty(), qPrintable(error));
        QCOMPARE(QString::fromStdString(whole->verifier), QString(100000, u'Я'));
        QCOMPARE(whole->programVersion.size(), std::size_t(100000));
        QCOMPARE(whole->seq, 100);
        // The list and the opened record must agree on the time of receipt, since they are read by
        // different queries.
        QCOMPARE(whole->receivedUtcMs, cut.receivedUtcMs);
        QVERIFY(!whole->textsCut);
        QVERIFY(!LoadServerRecord(server, "no-such-record", &error) && error.isEmpty());
        // As in the Bench destructor, the handle is closed and emptied before the connection is
        // removed.
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("order-search");

        // The bench's own database: the same bounds, its own order by time.
        QVERIFY(Exec(a.db, "UPDATE records SET verifier = '" + QString(300, u'Ж') + "' WHERE block_index = 2"));
        filter.receiptOrder = false;
        rows = Search(a.db, filter, &error);
        QVERIFY2(error.isEmpty() && rows.size() == 4, qPrintable(error));
        for (const Record& r : rows) {
            QCOMPARE(r.textsCut, r.blockIndex == 2);
            // A local record has no time of receipt, so the field stays 0 even for the three that
            // were sent.
            QCOMPARE(r.receivedUtcMs, 0);
        }
        const auto second = std::find_if(rows.begin(), rows.end(), [](const Record& r) { return r.blockIndex == 2; });
        QCOMPARE(QString::fromStdString(second->verifier), QString(256, u'Ж'));
        // The list gave 256 characters of this text; RecordById reads the row without the limit
        // and returns all 300.
        QCOMPARE(QString::fromStdString(RecordById(a.db, second->id)->verifier), QString(300, u'Ж'));
    }

    // A server that answers but refuses the rows: the problem is said once
    // however often the sender retries, and nothing is marked sent.
    void refusingServerSaysSoOnce() {
        FreshDatabase("lab_refusing");
        QVERIFY(RunLabScript("lab_refusing"));
        Bench bench("Claimed");
        bench.add(3, "C-");
        // The bench's name belongs to another login already.
        QVERIFY(Register("lab_refusing", "Claimed", "bench_b"));
        // Uses RecordSender, which repeats rounds on its own after start(), because the point here
        // is what the operator hears over several of them.
        RecordSender sender(bench.path, ServerAs("bench_a", "lab_refusing"));
        QSignalSpy problems(&sender, &RecordSender::problem);
        QSignalSpy unsent(&sender, &RecordSender::unsentChanged);
        sender.start();
        QTRY_COMPARE_WITH_TIMEOUT(problems.count(), 1, 30000);
        QVERIFY2(problems.first().at(0).toString() ==
                     "Стенд «Claimed» зарегистрирован на сервере лаборатории за другим пользователем: "
                     "обратитесь к руководителю лаборатории",
                 qPrintable(problems.first().at(0).toString()));
        // Two more rounds, the same refusal: no second box.
        QTest::qWait(3500);
        QCOMPARE(problems.count(), 1);
        QVERIFY(!unsent.isEmpty());
        QCOMPARE(unsent.last().at(0).toLongLong(), 3);
        QCOMPARE(Count("lab_refusing", "SELECT count(*) FROM records"), 0);
    }

    // The program closes while a send waits on the server (a lock the
    // administrator holds): the query in flight is cancelled, not waited for.
    void closingCancelsTheQueryInFlight() {
        FreshDatabase("lab_close");
        QVERIFY(RunLabScript("lab_close"));
        QVERIFY(Register("lab_close", "Close", "bench_a"));
        Bench bench("Close");
        bench.add(10, "Z-");
        QSqlDatabase admin = Server("postgres", "lab_close");
        QVERIFY(admin.transaction());
        // This mode conflicts with all others, even with a plain read, so whatever the sender does
        // with the table has to wait until the transaction ends.
        QVERIFY(Exec(admin, "LOCK TABLE records IN ACCESS EXCLUSIVE MODE"));
        auto sender = std::make_unique<RecordSender>(bench.path, ServerAs("bench_a", "lab_close"));
        sender->start();
        // Finds sessions of bench_a in this database that wait for a lock. It is asked through the
        // postgres database: Count on lab_close would share the admin connection, and with it the
        // open transaction.
        const QString waiting = "SELECT count(*) FROM pg_stat_activity WHERE usename = 'bench_a' "
                                "AND datname = 'lab_close' AND wait_event_type = 'Lock'";
        QTRY_COMPARE_WITH_TIMEOUT(Count("postgres", waiting), 1, 30000);
        // The lock is released by the rollback further down, so a destructor that waited for the
        // query to finish would hang here.
        sender.reset();  // returns: the lock is still held
        // The wait must also end on the server: no session of the closed program may be left
        // behind in the queue for the lock.
        QTRY_COMPARE_WITH_TIMEOUT(Count("postgres", waiting), 0, 10000);
        QVERIFY(admin.rollback());
        QCOMPARE(Count("lab_close", "SELECT count(*) FROM records"), 0);
    }

    // A server of the first schema, with a record on it, brought up to date
    // by the administrator's script: the bench's login sends the rest and
    // annuls the record sent before logins were kept.
    void olderSchemaIsBroughtUpToDate() {
        FreshDatabase("lab_v1");
        QVERIFY(RunLabScript("lab_v1", QStringLiteral(POVERKA_SOURCE_DIR) + "/tests/server/lab-server-v1.sql"));
        Bench bench("Old");
        const QStringList ids = bench.add(3, "O-");
        QSqlDatabase admin = Server("postgres", "lab_v1");
        QVERIFY(Exec(admin, "INSERT INTO runs (id, bench, journal_name, began_utc_ms, utc_offset_s) VALUES ('" +
                                bench.run + "', 'Old', 'j', 1, 0)"));
        // The row has the id and number of the bench's first record, but the bench has no mark for
        // it. It will offer all three again, and the server must recognise this one by its id.
        QVERIFY(Exec(admin, "INSERT INTO records (bench_seq, id, run_id, journal_name, block_index, bench, "
                            "taken_utc_ms, utc_offset_s, report_date, device_number, verdict, current_range, "
                            "frequency_divisor, sound_speed_bits, program_version) VALUES (1, '" +
                                ids.at(0) + "', '" + bench.run + "', 'j', 1, 'Old', 1, 0, '2026-12-16', 'O-0001', 1, "
                                "'4-20', 1, 1, 'v')"));
        admin.close();
        QVERIFY(RunLabScript("lab_v1"));
        // Written before logins were kept: the lab head registers it.
        QVERIFY(Register("lab_v1", "Old", "bench_a"));
        // The old record has an empty login, so the right to annul it has to come from the
        // registration of the name "Old" to bench_a.
        AddAnnulment(bench.db, ids.at(0), "Сидоров");
        LabSender sender(bench.path, ServerAs("bench_a", "lab_v1"), "v1-sender");
        const SendRound round = sender.sendPending();
        QVERIFY2(round.reachable && round.message.isEmpty(), qPrintable(round.message));
        QCOMPARE(Count("lab_v1", "SELECT max(version) FROM schema_version"), 2);
        QCOMPARE(Count("lab_v1", "SELECT count(*) FROM records"), 3);
        // The first record still has its empty login, so sending it again did not replace the
        // stored row; the total of 3 shows that it was not doubled either.
        QCOMPARE(Count("lab_v1", "SELECT count(*) FROM records WHERE login = ''"), 1);
        QCOMPARE(Count("lab_v1", "SELECT count(*) FROM annulments WHERE login = 'bench_a'"), 1);
        // The record written under the old schema must have a number of receipt as well.
        QCOMPARE(Count("lab_v1", "SELECT count(*) FROM records WHERE seq IS NULL"), 0);
    }

    // A server the bench cannot send to: the message, and nothing sent.
    void schemaForbidsSending_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("messageNames");
        // A version number one above what the program knows stands for a server that was updated
        // first. The message has to give both versions.
        QTest::newRow("newer schema") << "bench_a" << "UPDATE schema_version SET version = 3"
                                      << QStringList{"версии 3", "версию 2"};
        // Without the version table the server looks as if it had no schema. trial could make one,
        // as in twoBenchesShareOneServer, but a bench's login may not, so the message points to
        // the administrator's script.
        QTest::newRow("no schema, bench role") << "bench_a" << "DROP TABLE schema_version"
                                               << QStringList{"labserver/lab-server.sql"};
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
        // The refused signal is separate from problem: it says that the server as a whole cannot
        // be used, not that some rows were turned away.
        QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 30000);
        const QString message = refused.first().at(0).toString();
        for (const QString& name : messageNames) QVERIFY2(message.contains(name), qPrintable(message));
        QTRY_VERIFY(!unsent.isEmpty());
        QCOMPARE(unsent.last().at(0).toLongLong(), 5);
        QSqlQuery q(admin);
        // Passes when the table cannot be read as well as when it is empty. Count would give -1 in
        // the first case and so could not cover both.
        QVERIFY(!q.exec("SELECT count(*) FROM records") || (q.next() && q.value(0).toInt() == 0));
    }

    void cleanupTestCase() {
        // Server, Register and Count leave their connections registered between tests. The list of
        // names is a copy, so removing while looping is fine, and the temporary handle used for
        // closing is gone before removeDatabase runs.
        for (const QString& name : QSqlDatabase::connectionNames()) {
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        }
    }
};

// Makes a QCoreApplication without a display. The timers, signals and QTRY waits of these tests
// need its event loop.
QTEST_GUILESS_MAIN(LabServerTest)
#include "test_lab_server.moc"
