// The lab server's costs, against a private PostgreSQL (tools/pg-env.sh,
// started here under $POVERKA_BENCH_DIR, else /var/tmp, and stopped after):
//  - sending 10,000 records of one bench, with the lab data each keeps, to
//    the server as the bench's own login, registered by the lab head, so
//    that every row passes the registration check (goal under 5 s);
//  - a server down while 200 blocks are taken: how long after its return
//    every record is there (goal under 60 s), each once, in order;
//  - one block written to the bench's own records with no server, with the
//    sender retrying a server that is down, and with the sender busy sending
//    (goal: the same within noise; the window's ">В отчет" writes this row);
//  - the archive's search by the start of a device number over 1,000,000
//    records on the server (goal under 50 ms), as a bench login, also as
//    the page runs it (its own order, texts bounded);
//  - another bench's archive search on a server holding five records with
//    10 MB texts, written before the server bounded them: time and the
//    memory the search took, texts bounded as the page reads them and whole;
//  - ">В отчет" in the window with no lab server configured, with one
//    configured where nothing listens, and with one that takes connections
//    and never answers (goal: the same within noise);
//  - a record the bench's database lost, read back from the server for its
//    protocol, connection included (a click: goal under 100 ms), and the
//    marking of 200 rows of a search on the server against a bench's 10,000
//    records (on the search's worker: goal under 20 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_support.h"
#include "lab_server.h"
#include "labdata.h"
#include "local_records.h"
#include "poverka.h"
#include "record_sender.h"
#include "record_store.h"
#include "server_archive.h"

namespace {

using namespace poverka::records;
using namespace poverka_test;

QString g_pgDir;     // the private server's folder; empty when PGHOST names one
QString g_workDir;   // local databases

// The logins of two benches, as the README makes them, and the name the
// lab head registers the first one's records under.
const QString kBenchLogin = QStringLiteral("bench_stand1");
const QString kOtherLogin = QStringLiteral("bench_stand2");
const QString kBenchName = QStringLiteral("Стенд 1");

int PrivatePort() {
    QFile port(g_pgDir + "/port");
    port.open(QIODevice::ReadOnly);
    return port.readAll().trimmed().toInt();
}

LabServerSettings ServerSettings(const QString& database, const QString& user = QStringLiteral("postgres")) {
    LabServerSettings s;
    if (g_pgDir.isEmpty()) {
        s.useEnvironment = true;  // libpq's variables name it
        s.database = database;
        return s;
    }
    s.host = g_pgDir + "/sock";
    s.port = PrivatePort();
    s.user = user;
    s.database = database;
    return s;
}

// As a bench sends: its own login.
LabServerSettings BenchSettings(const QString& database, const QString& login = kBenchLogin) {
    return ServerSettings(database, login);
}

QSqlDatabase Admin(const QString& database) {
    const QString name = "bench-admin-" + database;
    QSqlDatabase::database(name, false).close();
    QString error;
    if (!OpenLabServer(ServerSettings(database), name, &error)) std::fprintf(stderr, "%s\n", qPrintable(error));
    return QSqlDatabase::database(name, false);
}

// labserver/lab-server.sql through psql, as the lab's administrator runs it.
bool RunLabScript(const QString& database) {
    QStringList args{"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-f",
                     QStringLiteral(POVERKA_SOURCE_DIR) + "/labserver/lab-server.sql"};
    if (!g_pgDir.isEmpty()) args << "-h" << g_pgDir + "/sock" << "-p" << QString::number(PrivatePort()) << "-U" << "postgres";
    QProcess p;
    p.start("psql", args);
    const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok) std::fprintf(stderr, "psql: %s\n", p.readAllStandardError().constData());
    return ok;
}

// A lab database made as the administrator makes it, with the two bench
// logins (connection limit included) and the first registered to kBenchName
// by the lab head's function.
bool FreshLabDatabase(const QString& name) {
    QSqlDatabase admin = Admin("postgres");
    if (!Exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)") || !Exec(admin, "CREATE DATABASE " + name))
        return false;
    if (!RunLabScript(name)) return false;
    QSqlDatabase db = Admin(name);
    for (const QString& login : {kBenchLogin, kOtherLogin}) {
        QSqlQuery q(db);
        q.prepare("SELECT 1 FROM pg_roles WHERE rolname = ?");
        q.addBindValue(login);
        if (!q.exec()) return false;
        if (!q.next() && !Exec(db, "CREATE ROLE " + login + " LOGIN CONNECTION LIMIT 6 IN ROLE poverka_bench"))
            return false;
    }
    QSqlQuery reg(db);
    reg.prepare("SELECT poverka_register_bench(?, ?)");
    reg.addBindValue(kBenchName);
    reg.addBindValue(kBenchLogin);
    if (!reg.exec()) std::fprintf(stderr, "register: %s\n", qPrintable(reg.lastError().text()));
    return reg.isActive();
}

// A bench's records file with `count` records of one run, each with its lab
// data when `withLab`.
QString LocalRecords(const QString& file, int count, bool withLab = false) {
    const QString path = g_workDir + "/" + file;
    QFile::remove(path);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench-local-" + file);
    db.setDatabaseName(path);
    db.open();
    CreateLocalTables(db);
    const QString run = AddRun(db, "Стенд 1");
    db.transaction();
    for (int i = 1; i <= count; ++i) {
        const QString id = AddRecord(db, run, "Стенд 1", i, QString("%1").arg(i, 7, 10, QChar('0')));
        if (withLab) AddLab(db, id, "Иванов И.И.");
    }
    db.commit();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("bench-local-" + file);
    return path;
}

// One bench's 10,000 records with their lab data, made once.
const QString& SendRecordsPath() {
    static const QString path = LocalRecords("send.sqlite", 10000, true);
    return path;
}

// Arg 0: as the bench's own registered login; 1: as the server's owner,
// whose own bench registers itself (the figure before benches were
// registered).
void BM_Send10000Records(benchmark::State& state) {
    const QString& path = SendRecordsPath();
    const LabServerSettings as = state.range(0) == 0 ? BenchSettings("bench_send") : ServerSettings("bench_send");
    QSqlDatabase local = QSqlDatabase::addDatabase("QSQLITE", "bench-send-local");
    local.setDatabaseName(path);
    local.open();
    for (auto _ : state) {
        state.PauseTiming();
        if (!FreshLabDatabase("bench_send")) return state.SkipWithError("no lab database");
        if (state.range(0) == 1) {
            QSqlDatabase owner = Admin("bench_send");
            Exec(owner, "DELETE FROM bench_registrations");
        }
        // A new database is a new server: everything goes again.
        state.ResumeTiming();
        LabSender sender(path, as, "bench-sender");
        const SendRound round = sender.sendPending();
        if (round.sentRecords != 10000) return state.SkipWithError(qPrintable(round.message));
    }
    local.close();
    local = QSqlDatabase();
    QSqlDatabase::removeDatabase("bench-send-local");
}
BENCHMARK(BM_Send10000Records)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The 10,000 records of BM_Send10000Records on the server, sent again if
// that did not run; their ids.
QStringList SentRecordIds() {
    const QString& path = SendRecordsPath();
    QSqlDatabase admin = Admin("bench_send");
    QSqlQuery q(admin);
    if (!admin.isOpen() || !q.exec("SELECT count(*) FROM records") || !q.next() || q.value(0).toInt() != 10000) {
        if (!FreshLabDatabase("bench_send")) return {};
        LabSender sender(path, BenchSettings("bench_send"), "bench-sender-again");
        if (sender.sendPending().sentRecords != 10000) return {};
        admin = Admin("bench_send");
        q = QSqlQuery(admin);
    }
    QStringList ids;
    if (q.exec("SELECT id FROM records ORDER BY bench_seq"))
        while (q.next()) ids << q.value(0).toString();
    return ids;
}

void BM_ServerRecordForProtocol(benchmark::State& state) {
    static const QStringList ids = SentRecordIds();
    if (ids.isEmpty()) return state.SkipWithError("no records on the server");
    int n = 0;
    for (auto _ : state) {
        QString error;
        const auto record = LoadServerFundRecord(BenchSettings("bench_send"), ids[(n++ * 7919) % ids.size()], &error);
        if (!record || !record->lab) return state.SkipWithError(qPrintable(error));
    }
}
BENCHMARK(BM_ServerRecordForProtocol)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarkMissingLocally(benchmark::State& state) {
    const QString& path = SendRecordsPath();
    static const QStringList ids = SentRecordIds();
    if (ids.size() < 100) return state.SkipWithError("no records on the server");
    // A search's 200 rows: 100 the bench has, 100 it lost.
    std::vector<Record> rows(200);
    for (int i = 0; i < 200; ++i) {
        rows[std::size_t(i)].bench = "Стенд 1";
        rows[std::size_t(i)].id = i < 100 ? ids[i].toStdString() : "lost-" + std::to_string(i);
    }
    for (auto _ : state) {
        std::vector<Record> marked = rows;
        MarkMissingLocally(path.toStdString(), marked);
        if (!marked.back().onlyOnServer || marked.front().onlyOnServer) return state.SkipWithError("wrong marks");
    }
}
BENCHMARK(BM_MarkMissingLocally)->Unit(benchmark::kMillisecond)->UseRealTime();

// One record written as the store writes it (WAL, synchronous=FULL, one
// transaction), while: 0 no sender runs, 1 the sender retries a server that
// is down, 2 the sender sends each record to the server as it comes.
void BM_WriteRecord(benchmark::State& state) {
    const int mode = int(state.range(0));
    const QString path = LocalRecords(QString("write%1.sqlite").arg(mode), 0);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench-write");
    db.setDatabaseName(path);
    db.open();
    Exec(db, "PRAGMA synchronous=FULL");
    QSqlQuery run(db);
    run.exec("SELECT id FROM runs");
    run.next();
    const QString runId = run.value(0).toString();
    run.finish();
    std::unique_ptr<RecordSender> sender;
    if (mode == 2) {
        if (!FreshLabDatabase("bench_write")) return state.SkipWithError("no lab database");
        // The lab's server has disks of its own: its flushes must not queue
        // with the bench's on this one disk.
        QSqlDatabase admin = Admin("postgres");
        Exec(admin, "ALTER DATABASE bench_write SET synchronous_commit = off");
    }
    if (mode > 0) {
        LabServerSettings s = BenchSettings("bench_write");
        if (mode == 1) s.host = g_workDir + "/no-server", s.useEnvironment = false;
        sender = std::make_unique<RecordSender>(path, s);
        sender->start();
    }
    int index = 0;
    for (auto _ : state) {
        db.transaction();
        ++index;
        AddRecord(db, runId, "Стенд 1", index, QString("%1").arg(index, 7, 10, QChar('0')));
        db.commit();
    }
    sender.reset();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("bench-write");
}
BENCHMARK(BM_WriteRecord)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000,000 records made on the server itself, kept for the next run on a
// server named by PGHOST. Vacuumed, as autovacuum leaves a lab's table.
bool MillionRecords() {
    {
        QSqlDatabase db = Admin("bench_archive");
        QSqlQuery q(db);
        if (db.isOpen() && q.exec("SELECT count(*) FROM records") && q.next() && q.value(0).toInt() == 1000000)
            return true;
    }
    if (!FreshLabDatabase("bench_archive")) return false;
    QSqlDatabase db = Admin("bench_archive");
    // Made on the server itself, its triggers aside (they would check each
    // row as a bench's): the order and receipt written as they would.
    return Exec(db, "SET session_replication_role = replica") &&
           Exec(db,
                "INSERT INTO records (seq, bench_seq, id, run_id, journal_name, block_index, bench, taken_utc_ms, "
                "utc_offset_s, report_date, device_number, verdict, current_range, frequency_divisor, "
                "sound_speed_bits, program_version, received_utc) "
                "SELECT g, g, md5(g::text), 'run-' || (g / 500), 'j', g % 500, 'Стенд ' || (g % 4), "
                "1700000000000 + g * 60000, 10800, '2026-12-16', lpad(((g * 7919) % 1000000)::text, 7, '0'), "
                "g % 2, '4-20', 0.1, 0, 'v1.00', to_timestamp(1700000000 + g * 60) "
                "FROM generate_series(1::bigint, 1000000) AS g") &&
           Exec(db, "SET session_replication_role = origin") &&
           Exec(db, "SELECT setval('records_seq_seq', 1000000)") && Exec(db, "VACUUM ANALYZE records");
}

// The archive's query: the newest 100 records whose device number starts
// with the typed text. A 5-character start matches 100 records, a
// 3-character one 10,000, none every record. Shape 0 asks for the rows at
// once; shape 1 picks the 100 in the prefix index first, then reads only
// those rows; shape 2 is the archive page's own search (Search: 200 rows in
// the server's order of receipt, texts bounded). As another bench's login.
void BM_ArchivePrefixSearch(benchmark::State& state) {
    static const bool ready = MillionRecords();
    if (!ready) return state.SkipWithError("no million records");
    const int digits = int(state.range(0));
    const int shape = int(state.range(1));
    // The connection the archive page's search opens.
    QString error;
    if (!OpenLabSearch(BenchSettings("bench_archive", kOtherLogin), "bench-archive", &error))
        return state.SkipWithError(qPrintable(error));
    QSqlDatabase db = QSqlDatabase::database("bench-archive", false);
    QSqlQuery q(db);
    if (shape == 0)
        q.prepare("SELECT seq, bench, device_number, taken_utc_ms, verdict FROM records "
                  "WHERE device_number LIKE ? ORDER BY taken_utc_ms DESC LIMIT 100");
    else if (shape == 1)
        q.prepare("SELECT seq, bench, device_number, taken_utc_ms, verdict FROM records WHERE seq IN "
                  "(SELECT seq FROM records WHERE device_number LIKE ? ORDER BY taken_utc_ms DESC LIMIT 100) "
                  "ORDER BY taken_utc_ms DESC");
    SearchFilter filter;
    filter.limit = 200;
    filter.textChars = 256;
    filter.receiptOrder = true;
    int n = 0;
    int found = 0;
    for (auto _ : state) {
        // Device numbers run 0000000..0999999: the prefixes move through them.
        const QString prefix = QString("%1").arg((qint64(n++) * 7919) % 1000000, 7, 10, QChar('0')).left(digits);
        if (shape == 2) {
            filter.devicePrefix = prefix;
            found += int(Search(db, filter, &error).size());
            if (!error.isEmpty()) return state.SkipWithError(qPrintable(error));
            continue;
        }
        q.addBindValue(prefix + "%");
        if (!q.exec()) return state.SkipWithError(qPrintable(q.lastError().text()));
        while (q.next()) ++found;
    }
    state.counters["rows"] = double(found) / double(n);
    q.finish();
    q = QSqlQuery();
    db = QSqlDatabase();
}
BENCHMARK(BM_ArchivePrefixSearch)
    ->Args({5, 0})
    ->Args({3, 0})
    ->Args({5, 1})
    ->Args({3, 1})
    ->Args({5, 2})
    ->Args({3, 2})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The process's resident memory (kB): now, or its peak since ResetPeak().
long MemoryKb(const char* field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    return 0;
}
void ResetPeak() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// Five records of the first bench with 10 MB in the verifier, the program's
// version and an error's text, written before the server bounded its texts
// (as on a server brought from the first schema), among 1,000 ordinary ones
// of another bench; then that other bench's archive searches every record.
// Arg 0: the page's search, texts bounded; 1: texts read whole. Counters:
// the peak memory the search took (MB) and the texts read (MB).
void BM_ArchiveHugeTexts(benchmark::State& state) {
    static const bool ready = [] {
        if (!FreshLabDatabase("bench_huge")) return false;
        QSqlDatabase db = Admin("bench_huge");
        const QString columns[] = {"verifier", "program_version", "flow_error_text"};
        bool ok = Exec(db, "SET session_replication_role = replica");
        for (const QString& c : columns)
            ok = ok && Exec(db, "ALTER TABLE records DROP CONSTRAINT IF EXISTS records_" + c + "_length");
        ok = ok &&
             Exec(db,
                  "INSERT INTO records (seq, bench_seq, id, run_id, journal_name, block_index, bench, verifier, "
                  "taken_utc_ms, utc_offset_s, report_date, device_number, verdict, flow_error_text, "
                  "current_range, frequency_divisor, sound_speed_bits, program_version) "
                  "SELECT g, g, 'r' || g, CASE WHEN g > 1000 THEN 'huge' ELSE 'plain' END, 'j', g, "
                  "CASE WHEN g > 1000 THEN 'Стенд 1' ELSE 'Стенд 2' END, "
                  "CASE WHEN g > 1000 THEN repeat('Я', 5 * 1024 * 1024) ELSE 'Иванов И.И.' END, "
                  "1700000000000 + g * 60000, 10800, '2026-12-16', lpad(g::text, 7, '0'), 1, "
                  "CASE WHEN g > 1000 THEN repeat('9', 10 * 1024 * 1024) ELSE '0,12' END, '4-20', 0.1, 0, "
                  "CASE WHEN g > 1000 THEN repeat('v', 10 * 1024 * 1024) ELSE 'v1.00' END "
                  "FROM generate_series(1, 1005) AS g") &&
             Exec(db, "SET session_replication_role = origin") && Exec(db, "SELECT setval('records_seq_seq', 1005)");
        // The script again, as on the server's upgrade: its bounds come back
        // for what is written from now on.
        return ok && RunLabScript("bench_huge") && Exec(db, "VACUUM ANALYZE records");
    }();
    if (!ready) return state.SkipWithError("no records with huge texts");
    SearchFilter filter;
    filter.limit = 200;
    filter.textChars = state.range(0) == 0 ? 256 : 0;
    filter.receiptOrder = true;
    long peakKb = 0;
    double textBytes = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const long before = MemoryKb("VmRSS:");
        ResetPeak();
        state.ResumeTiming();
        // As the page's search does: its own connection, the search, closed.
        QString error;
        std::vector<Record> rows;
        {
            const QString name = QStringLiteral("bench-huge-%1").arg(n++);
            if (!OpenLabSearch(BenchSettings("bench_huge", kOtherLogin), name, &error))
                return state.SkipWithError(qPrintable(error));
            QSqlDatabase db = QSqlDatabase::database(name, false);
            rows = Search(db, filter, &error);
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
        state.PauseTiming();
        if (!error.isEmpty() || rows.size() != 200) return state.SkipWithError(qPrintable(error));
        peakKb = std::max(peakKb, MemoryKb("VmHWM:") - before);
        textBytes = 0;
        for (const Record& r : rows) textBytes += double(r.verifier.size() + r.programVersion.size());
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = double(peakKb) / 1024.0;
    state.counters["texts_MB"] = textBytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_ArchiveHugeTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The worked example's readings as the operator enters them, and a new
// device number (a number already in the report would ask first).
void EnterReadings(TForm1& form) {
    using poverka::InputField;
    const std::tuple<InputField, const char*, const char*> readings[] = {
        {InputField::SensorBase, "Edit4", "100"},          {InputField::WaterTemperature, "Edit14", "20"},
        {InputField::MeasuredTransitTime, "Edit8", "67,5"}, {InputField::IndicatorFlow, "Edit19", "7,76"},
        {InputField::MeasuredFrequency, "Edit20", "776"},   {InputField::MeasuredCurrent, "Edit21", "16,42"},
        {InputField::VolumeStart, "Edit29", "10"},         {InputField::VolumeEnd, "Edit30", "11,293"},
        {InputField::MeasureDuration, "Edit31", "600"},
    };
    for (const auto& [field, name, text] : readings) {
        form.findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QString::fromLatin1(text));
        form.core().EnterField(field, text);
    }
    static int number = 0;
    form.findChild<QLineEdit*>(QStringLiteral("Edit25"))->setText(QString::number(++number));
    form.core().NoteDeviceNumberTyped();
}

// A port on this machine that takes no connection and answers nothing: a
// listening socket never accepted from, its one-place queue filled.
class Blackhole {
  public:
    Blackhole() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~Blackhole() {
        if (fd_ >= 0) ::close(fd_);
    }
    Blackhole(const Blackhole&) = delete;
    Blackhole& operator=(const Blackhole&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// ">В отчет" clicked in the window, its record written to the bench's own
// database. server 0: none named; 1: the lab data names a server where
// nothing listens; 2: one that takes no connection and never answers (the
// sender's attempts wait for their timeout in its thread meanwhile).
void BM_WindowBlock(benchmark::State& state) {
    const int server = int(state.range(0));
    const bool down = server > 0;
    Blackhole blackhole;
    // Only the lab data may name a server here.
    const QByteArray pgHost = qgetenv("PGHOST"), pgService = qgetenv("PGSERVICE");
    qunsetenv("PGHOST");
    qunsetenv("PGSERVICE");
    QTemporaryDir dir(g_workDir + "/window-XXXXXX");
    const std::string records = (dir.path() + "/records.sqlite").toStdString();
    if (down) {
        RecordStore store;
        if (!store.Open(records)) return state.SkipWithError("records not opened");
        QSqlDatabase db = store.Database();
        poverka::fund::LabData lab;
        lab.server.host = server == 1 ? dir.path() + "/no-server" : QStringLiteral("127.0.0.1");
        if (server == 2) lab.server.port = QString::number(blackhole.port());
        lab.server.database = QStringLiteral("lab");
        poverka::fund::SaveLabData(db, lab);
    }
    {
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.journalFolder = (dir.path() + "/state").toStdString();
        environment.recordsPath = records;
        auto form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->Timer1->stop();
        form->show();
        form->StartSession();
        if ((form->Sender() != nullptr) != down) return state.SkipWithError("sender not as configured");
        auto* button4 = form->findChild<QPushButton*>(QStringLiteral("Button4"));
        for (auto _ : state) {
            state.PauseTiming();
            EnterReadings(*form);
            form->Timer1Timer();
            QCoreApplication::processEvents();
            state.ResumeTiming();
            button4->click();
        }
    }
    if (!pgHost.isEmpty()) qputenv("PGHOST", pgHost);
    if (!pgService.isEmpty()) qputenv("PGSERVICE", pgService);
}
BENCHMARK(BM_WindowBlock)
    ->ArgName("server")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

bool PgEnv(const QString& command) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("bash", {QStringLiteral(POVERKA_SOURCE_DIR) + "/tools/pg-env.sh", command, g_pgDir});
    return p.waitForFinished(120000) && p.exitCode() == 0;
}

// Lets the window's events through meanwhile, as a test's wait does.
void Wait(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

qint64 ServerCount(const QString& sql) {
    QSqlDatabase db = Admin("bench_catchup");
    QSqlQuery q(db);
    return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
}

// The server is down for the whole time 200 blocks are taken (one each 20
// ms, the sender running); then it comes back. Measured: from its return to
// the last record on the server. Counters: each record once, none out of
// order.
void BM_CatchUpAfterDown(benchmark::State& state) {
    if (g_pgDir.isEmpty()) return state.SkipWithError("needs the private server, which it stops");
    for (auto _ : state) {
        state.PauseTiming();
        if (!FreshLabDatabase("bench_catchup")) return state.SkipWithError("no lab database");
        QSqlDatabase::database("bench-admin-bench_catchup", false).close();
        const QString path = LocalRecords("catchup.sqlite", 0);
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench-catchup");
        db.setDatabaseName(path);
        db.open();
        QSqlQuery run(db);
        run.exec("SELECT id FROM runs");
        run.next();
        const QString runId = run.value(0).toString();
        run.finish();
        PgEnv("stop");
        RecordSender sender(path, BenchSettings("bench_catchup"));
        sender.start();
        for (int i = 1; i <= 200; ++i) {
            db.transaction();
            AddLab(db, AddRecord(db, runId, "Стенд 1", i, QString("C%1").arg(i, 6, 10, QChar('0'))), "Иванов И.И.");
            db.commit();
            Wait(20);
        }
        PgEnv("resume");
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        while (ServerCount("SELECT count(*) FROM records") < 200 && clock.elapsed() < 180000) Wait(50);
        state.PauseTiming();
        state.counters["arrived"] = double(ServerCount("SELECT count(DISTINCT id) FROM records"));
        state.counters["rows"] = double(ServerCount("SELECT count(*) FROM records"));
        state.counters["out_of_order"] = double(
            ServerCount("SELECT count(*) FROM (SELECT bench_seq, lag(bench_seq) OVER (ORDER BY seq) AS prev "
                        "FROM records) s WHERE prev IS NOT NULL AND bench_seq <= prev"));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("bench-catchup");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CatchUpAfterDown)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* base = std::getenv("POVERKA_BENCH_DIR");
    QTemporaryDir work(QString(base && *base ? base : "/var/tmp") + "/poverka-server-XXXXXX");
    g_workDir = work.path();
    // The server's own user must reach its folder inside.
    QFile::setPermissions(g_workDir, QFile::permissions(g_workDir) | QFile::ExeGroup | QFile::ExeOther);
    if (qEnvironmentVariableIsEmpty("PGHOST") && qEnvironmentVariableIsEmpty("PGSERVICE")) {
        g_pgDir = g_workDir + "/pg";
        if (!PgEnv("start")) return 77;
    }
    std::printf("Records in %s; server %s\n", qPrintable(g_workDir),
                g_pgDir.isEmpty() ? "from PGHOST/PGSERVICE" : qPrintable(g_pgDir));
    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_WriteRecord/1/real_time", "BM_WriteRecord/0/real_time", 0.0, 1.5);
    reporter.PrintRatio("BM_WriteRecord/2/real_time", "BM_WriteRecord/0/real_time", 0.0, 1.5);
    reporter.PrintRatio("BM_WindowBlock/server:2/iterations:200/repeats:5/real_time",
                        "BM_WindowBlock/server:0/iterations:200/repeats:5/real_time", 0.0, 1.5);
    benchmark::Shutdown();
    for (const QString& name : QSqlDatabase::connectionNames()) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
    if (!g_pgDir.isEmpty()) {
        PgEnv("stop");
        // The server's folder is under /tmp, behind the link in the work folder.
        const QString target = QFileInfo(g_pgDir).symLinkTarget();
        if (target.startsWith(QStringLiteral("/tmp/poverka-pg."))) QDir(target).removeRecursively();
    }
    return reporter.Failed() ? 1 : 0;
}
