// The lab server wired into the window: benches with their own records send
// them to one server, as a bench's login, and each bench's archive shows every
// bench's blocks; with the server down, or taking connections and answering
// nothing, a block is taken as ever and the archive shows this bench's records
// under its notice; a server that refuses the rows, or a setting refused,
// says so in one box. Runs against the private server of tools/pg-env.sh
// (POVERKA_PG_DIR).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSysInfo>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "ArchivePage.h"
#include "FundPanel.h"
#include "lab_server.h"
#include "labdata.h"
#include "record_access.h"
#include "record_store.h"
#include "window_fixture.h"

using namespace windowtest;

namespace {

QString PgDir() { return qEnvironmentVariable("POVERKA_PG_DIR"); }

int PgPort() {
    QFile f(PgDir() + "/port");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

bool Psql(const QStringList& arguments) {
    QProcess p;
    p.start("psql", QStringList{"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", PgDir() + "/sock", "-p",
                                QString::number(PgPort()), "-U", "postgres"} +
                        arguments);
    const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
    if (!ok) qWarning("psql: %s", p.readAllStandardError().constData());
    return ok;
}

// A fresh lab database made by the administrator's script, with a bench's
// login that is not the superuser.
// The lab head has registered this machine's bench name (its host name) to
// that login, unless `registered` is false.
bool LabDatabase(const QString& name, bool registered = true) {
    const QString bench = QSysInfo::machineHostName().replace(u'\'', QStringLiteral("''"));
    return Psql({"-d", "postgres", "-c", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"}) &&
           Psql({"-d", "postgres", "-c", "CREATE DATABASE " + name}) &&
           Psql({"-d", name, "-f", QStringLiteral(POVERKA_SOURCE_DIR) + "/labserver/lab-server.sql"}) &&
           Psql({"-d", name, "-c",
                 "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'bench_w') THEN "
                 "CREATE ROLE bench_w LOGIN CONNECTION LIMIT 6 IN ROLE poverka_bench; END IF; END $$"}) &&
           (!registered ||
            Psql({"-d", name, "-c", "SELECT poverka_register_bench('" + bench + "', 'bench_w')"}));
}

poverka::fund::ServerPlace PrivateServer(const QString& database, const QString& user) {
    poverka::fund::ServerPlace server;
    server.host = PgDir() + "/sock";
    server.port = QString::number(PgPort());
    server.database = database;
    server.user = user;
    server.sslMode = QStringLiteral("disable");
    return server;
}

// A port on this machine that takes no connection and answers nothing: a
// listening socket never accepted from.
struct Blackhole {
    int fd = -1;
    int port = 0;
    Blackhole() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 0) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~Blackhole() {
        if (fd >= 0) ::close(fd);
    }
};

// A bench: its own journal folder and records, which name the lab server.
struct Bench {
    QTemporaryDir dir;
    std::unique_ptr<TForm1> form;

    explicit Bench(const poverka::fund::ServerPlace& server) {
        const std::string records = dir.filePath("records/records.sqlite").toStdString();
        {
            // What the lab data dialog keeps, before the program starts.
            poverka::records::RecordStore store;
            if (!store.Open(records)) return;
            QSqlDatabase db = store.Database();
            poverka::fund::LabData lab;
            lab.server = server;
            poverka::fund::SaveLabData(db, lab);
        }
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.clock = [] { return NoonOf(kTestDay); };
        environment.journalFolder = dir.filePath("state").toStdString();
        environment.recordsPath = records;
        form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        form->StartSession();
    }

    // ">В отчет" as the operator takes a block.
    void TakeBlock(const QString& number) {
        StoreReadings(*form);
        PasteInto(Child<QLineEdit>(form.get(), "Edit25"), number);
        form->Timer1Timer();
        QTest::mouseClick(Child<QWidget>(form.get(), "Button4"), Qt::LeftButton);
        // Its record is written on the records' own thread.
        form->Records()->WaitIdle(30000);
    }
    QString Report() { return Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText(); }
    ArchivePage* Archive() {
        Child<QTabWidget>(form.get(), "PageControl1")->setCurrentWidget(Child<QWidget>(form.get(), "TabSheet3"));
        return Child<ArchivePage>(form.get(), "archivePage");
    }
    // A fresh search shows every one of `numbers`.
    bool Shows(const QStringList& numbers) {
        ArchivePage* page = Archive();
        page->Refresh();
        if (!QTest::qWaitFor([page] { return !page->Searching(); }, 10000)) return false;
        QStringList shown;
        for (const auto& r : page->Rows()) shown << QString::fromStdString(r.deviceNumber);
        return std::all_of(numbers.begin(), numbers.end(), [&](const QString& n) { return shown.contains(n); });
    }
    QString Label(const char* name) {
        auto* label = Child<QLabel>(form.get(), name);
        return label->isVisibleTo(form.get()) ? label->text() : QString();
    }
    bool BenchColumnShown() { return !Child<QTableWidget>(form.get(), "archiveTable")->isColumnHidden(9); }
};

// Back to the list, as Escape does.
void CloseDetailOf(Bench& bench) {
    ArchivePage* page = bench.Archive();
    if (page->DetailOpen()) QTest::keyClick(Child<QWidget>(bench.form.get(), "archiveDetailTable"), Qt::Key_Escape);
}

}  // namespace

class ServerWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ModalGuard> guard_;

  private slots:
    void init() { guard_ = std::make_unique<ModalGuard>(); }
    void cleanup() {
        QVERIFY(QTest::qWaitFor([this] { return !guard_->Open(); }));
        QVERIFY2(guard_->unexpected.isEmpty(), qPrintable(guard_->unexpected.join(" | ")));
        guard_.reset();
    }

    void twoBenchesSeeEachOthersBlocks() {
        QVERIFY2(PgPort() > 0, "no private server: run through tools/pg-env.sh run");
        QVERIFY(LabDatabase("lab_windows"));
        const poverka::fund::ServerPlace server = PrivateServer("lab_windows", "bench_w");
        Bench a(server), b(server);
        QVERIFY(a.form && b.form);
        QVERIFY(a.form->Sender() && b.form->Sender());
        a.TakeBlock(QStringLiteral("7101"));
        b.TakeBlock(QStringLiteral("7202"));
        QVERIFY(a.Report().contains(QStringLiteral("№ 7101")));
        QVERIFY(b.Report().contains(QStringLiteral("№ 7202")));

        for (Bench* bench : {&a, &b}) {
            QVERIFY(QTest::qWaitFor([&] { return bench->Shows({"7101", "7202"}); }, 30000));
            QVERIFY(bench->BenchColumnShown());
            QCOMPARE(bench->Label("archiveNoticeLabel"), QString());
            QTRY_COMPARE_WITH_TIMEOUT(bench->Label("archiveUnsentLabel"),
                                      QStringLiteral("Все записи отправлены на сервер лаборатории"), 30000);
        }
        // The other bench's record, opened from the server: annulled there,
        // not from here.
        ArchivePage* page = a.Archive();
        auto* search = Child<QLineEdit>(a.form.get(), "archiveSearchEdit");
        search->setText(QStringLiteral("7202"));
        page->Refresh();
        QVERIFY(QTest::qWaitFor([page] { return !page->Searching(); }, 10000));
        QCOMPARE(page->Rows().size(), std::size_t(1));
        // In the server's order of receipt; the time the bench's clock gave,
        // labelled so, and the server's receipt beside it.
        auto* list = Child<QTableWidget>(a.form.get(), "archiveTable");
        QCOMPARE(list->horizontalHeaderItem(0)->text(), QStringLiteral("Дата и время\n(часы стенда)"));
        QVERIFY(page->Rows()[0].receivedUtcMs > 0);
        QTest::keyClick(search, Qt::Key_Return);
        QVERIFY(page->DetailOpen());
        QVERIFY(Child<QLabel>(a.form.get(), "archiveDetailTitle")->text().contains(QStringLiteral("(часы стенда)")));
        auto* detail = Child<QTableWidget>(a.form.get(), "archiveDetailTable");
        QVERIFY(!detail->findItems(QStringLiteral("Получена сервером лаборатории"), Qt::MatchExactly).isEmpty());
        auto* annul = Child<QPushButton>(a.form.get(), "archiveAnnulButton");
        QVERIFY(!annul->isEnabled());
        // Both windows run on one machine, so under one bench name: the
        // record reads as one this bench's database lacks.
        QVERIFY2(annul->toolTip().contains(QStringLiteral("нет в базе стенда")),
                 qPrintable(annul->toolTip()));

        // The window closes while its search waits on the server (a lock the
        // administrator holds): the search is cancelled, not waited for.
        QString error;
        poverka::records::LabServerSettings admin =
            poverka::records::LabServerSettings::fromPlace(PrivateServer("lab_windows", "postgres"));
        QVERIFY2(poverka::records::OpenLabServer(admin, "window-admin", &error), qPrintable(error));
        {
            // Another bench's record written before the server bounded its
            // texts: listed cut, opened whole from the server.
            QSqlDatabase db = QSqlDatabase::database("window-admin", false);
            QSqlQuery q(db);
            QVERIFY(q.exec("ALTER TABLE records DROP CONSTRAINT records_verifier_length"));
            QVERIFY(q.exec("SET session_replication_role = replica"));
            QVERIFY2(q.exec("INSERT INTO records (seq, bench_seq, id, run_id, journal_name, block_index, bench, "
                            "verifier, taken_utc_ms, utc_offset_s, report_date, device_number, verdict, "
                            "current_range, frequency_divisor, sound_speed_bits, program_version) VALUES "
                            "(nextval('records_seq_seq'), 1, 'huge', 'huge-run', 'j', 1, 'Другой', "
                            "repeat('Я', 100000), 1797400000000, 10800, '2026-12-16', '7303', 1, '4-20', 1, "
                            "0, 'v')"),
                     qPrintable(q.lastError().text()));
            QVERIFY(q.exec("SET session_replication_role = origin"));
            CloseDetailOf(a);
            search->setText(QStringLiteral("7303"));
            page->Refresh();
            QVERIFY(QTest::qWaitFor([page] { return !page->Searching(); }, 10000));
            QCOMPARE(page->Rows().size(), std::size_t(1));
            QVERIFY(page->Rows()[0].textsCut);
            QCOMPARE(QString::fromStdString(page->Rows()[0].verifier).size(), 256);
            QTest::keyClick(search, Qt::Key_Return);
            QVERIFY(page->DetailOpen());
            const auto verifier = detail->findItems(QString(100000, u'Я'), Qt::MatchExactly);
            QCOMPARE(verifier.size(), 1);
            CloseDetailOf(a);
        }
        {
            QSqlDatabase db = QSqlDatabase::database("window-admin", false);
            QVERIFY(db.transaction());
            QVERIFY(QSqlQuery(db).exec("LOCK TABLE records IN ACCESS EXCLUSIVE MODE"));
            const QString waiting = "SELECT count(*) FROM pg_stat_activity WHERE usename = 'bench_w' "
                                    "AND wait_event_type = 'Lock'";
            // The activity afresh each time: a transaction keeps the view it
            // read first.
            auto count = [&] {
                QSqlQuery q(db);
                return q.exec("SELECT pg_stat_clear_snapshot()") && q.exec(waiting) && q.next()
                           ? q.value(0).toInt()
                           : -1;
            };
            search->setText(QStringLiteral("71"));
            QTRY_COMPARE_WITH_TIMEOUT(count(), 1, 30000);
            a.form.reset();
            QTRY_COMPARE_WITH_TIMEOUT(count(), 0, 10000);
            QVERIFY(db.rollback());
            db.close();
        }
        QSqlDatabase::removeDatabase("window-admin");
    }

    // A server that takes the connection and never answers: the sender waits
    // in its thread; the archive searches this bench's records at once, and
    // the window closes without waiting for the server.
    void blackholedServerNeverHoldsTheWindow() {
        Blackhole blackhole;
        QVERIFY(blackhole.port > 0);
        poverka::fund::ServerPlace server;
        server.host = QStringLiteral("127.0.0.1");
        server.port = QString::number(blackhole.port);
        server.database = QStringLiteral("lab");
        auto a = std::make_unique<Bench>(server);
        QVERIFY(a->form && a->form->Sender());
        a->TakeBlock(QStringLiteral("7404"));
        QVERIFY(a->Shows({"7404"}));
        QCOMPARE(a->Label("archiveNoticeLabel"), poverka::records::kServerUnreachableNotice);
        QVERIFY(!a->BenchColumnShown());
        a.reset();  // the sender, in the middle of its connect, gives up
    }

    // A server that answers but refuses the rows (this login may read, not
    // insert): one box however often the sender retries; the status line
    // keeps the count.
    void refusingServerShowsOneBox() {
        QVERIFY(LabDatabase("lab_refusing_w"));
        QVERIFY(Psql({"-d", "lab_refusing_w", "-c",
                      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'reader_w') THEN "
                      "CREATE ROLE reader_w LOGIN; END IF; END $$; "
                      "GRANT USAGE ON SCHEMA public TO reader_w; "
                      "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader_w"}));
        guard_->Expect();
        Bench a(PrivateServer("lab_refusing_w", "reader_w"));
        QVERIFY(a.form && a.form->Sender());
        a.TakeBlock(QStringLiteral("7505"));
        a.Archive();
        QTRY_VERIFY_WITH_TIMEOUT(!guard_->seen.isEmpty(), 30000);
        QVERIFY2(guard_->seen.first().text.contains(QStringLiteral("permission denied")),
                 qPrintable(guard_->seen.first().text));
        QTest::qWait(3500);  // two retries more
        QCOMPARE(guard_->seen.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(a.Label("archiveUnsentLabel"),
                                  QStringLiteral("Не отправлено на сервер лаборатории: записей 1, аннулирований 0"),
                                  30000);
    }

    // A bench the lab head has not registered yet: one box says so, and its
    // own block is listed with the server's, marked with the reason, and
    // annulled like any other.
    void unregisteredBenchListsAndAnnulsItsOwnRecord() {
        QVERIFY(LabDatabase("lab_unreg_w", false));
        guard_->Expect();
        Bench a(PrivateServer("lab_unreg_w", "bench_w"));
        QVERIFY(a.form && a.form->Sender());
        a.TakeBlock(QStringLiteral("7606"));
        const QString reason = QStringLiteral("Стенд «%1» не зарегистрирован на сервере лаборатории: "
                                              "обратитесь к руководителю лаборатории")
                                   .arg(QSysInfo::machineHostName());
        QTRY_VERIFY_WITH_TIMEOUT(!guard_->seen.isEmpty(), 30000);
        QVERIFY2(guard_->seen.first().text.contains(reason), qPrintable(guard_->seen.first().text));
        ArchivePage* page = a.Archive();
        QTRY_VERIFY_WITH_TIMEOUT(a.Shows({"7606"}) && page->Rows().size() == 1 &&
                                     page->Rows()[0].notOnServer && !page->Rows()[0].serverRefusal.empty(),
                                 30000);
        QCOMPARE(QString::fromStdString(page->Rows()[0].serverRefusal), reason);
        auto* table = Child<QTableWidget>(a.form.get(), "archiveTable");
        QVERIFY2(table->item(0, 2)->text().contains(QStringLiteral("сервер не принял")),
                 qPrintable(table->item(0, 2)->text()));
        QCOMPARE(table->item(0, 2)->toolTip(), reason);
        auto* search = Child<QLineEdit>(a.form.get(), "archiveSearchEdit");
        QTest::keyClick(search, Qt::Key_Return);
        QVERIFY(page->DetailOpen());
        auto* annul = Child<QPushButton>(a.form.get(), "archiveAnnulButton");
        QVERIFY(annul->isEnabled());
        guard_->Answer([](QWidget* dialog) {
            dialog->findChild<QLineEdit*>("annulReasonEdit")->setText("номер набран неверно");
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        annul->click();
        QVERIFY(guard_->Answered());
        QVERIFY(a.form->Records()->WaitIdle(10000));
        const std::string id = page->Rows()[0].id;
        const auto kept = poverka::records::RecordAccess(a.form->Records()->Path()).RecordById(id);
        QVERIFY(kept && kept->annulment);
        QCOMPARE(guard_->seen.size(), 1);  // the refusal said once
    }

    // A server setting the program refuses: one box naming it however often
    // the sender retries; the block is taken and counted as unsent.
    void refusedSettingShowsOneBox() {
        QVERIFY(LabDatabase("lab_setting_w"));
        poverka::fund::ServerPlace server = PrivateServer("lab_setting_w", "bench_w");
        server.sslMode = QStringLiteral("secure");
        guard_->Expect();
        Bench a(server);
        QVERIFY(a.form && a.form->Sender());
        a.TakeBlock(QStringLiteral("7606"));
        QVERIFY(a.Report().contains(QStringLiteral("№ 7606")));
        a.Archive();
        QTRY_VERIFY_WITH_TIMEOUT(!guard_->seen.isEmpty(), 30000);
        QVERIFY2(guard_->seen.first().text.contains(QStringLiteral("server.sslmode = «secure»")),
                 qPrintable(guard_->seen.first().text));
        QTRY_COMPARE_WITH_TIMEOUT(
            a.Label("archiveUnsentLabel"),
            QStringLiteral("Не отправлено на сервер лаборатории: записей 1, аннулирований 0"),
            30000);
        QTest::qWait(3500);  // two retries more
        QCOMPARE(guard_->seen.size(), 1);
    }

    // A block this bench's database lost (what a salvage could not read),
    // still on the server: the archive shows it marked, says how many, and
    // its protocol is made from the server's copy.
    void aBlockLostLocallyIsReadFromTheServer() {
        QVERIFY(LabDatabase("lab_lost_w"));
        Bench a(PrivateServer("lab_lost_w", "bench_w"));
        QVERIFY(a.form && a.form->Sender());
        a.TakeBlock(QStringLiteral("7802"));
        a.Archive();
        QTRY_COMPARE_WITH_TIMEOUT(a.Label("archiveUnsentLabel"),
                                  QStringLiteral("Все записи отправлены на сервер лаборатории"),
                                  30000);
        QVERIFY(a.form->Records()->WaitIdle(30000));
        poverka::records::ReaderConnection writer(a.form->Records()->Path(), 2000, true);
        QVERIFY(writer.ok());
        QSqlDatabase& db = writer.db();
        QVERIFY(QSqlQuery(db).exec("PRAGMA foreign_keys = OFF"));
        for (const char* table : {"record_lab_means", "record_lab", "record_amendments",
                                  "record_changes", "annulments"})
            QVERIFY(QSqlQuery(db).exec(
                QStringLiteral("DELETE FROM %1 WHERE record_id IN "
                               "(SELECT id FROM records WHERE device_number = '7802')")
                    .arg(QString::fromLatin1(table))));
        QVERIFY(QSqlQuery(db).exec("DELETE FROM records WHERE device_number = '7802'"));

        QVERIFY(QTest::qWaitFor([&] { return a.Shows({"7802"}); }, 30000));
        ArchivePage* page = a.Archive();
        QCOMPARE(page->Rows().size(), std::size_t(1));
        QVERIFY(page->Rows()[0].onlyOnServer);
        QVERIFY2(a.Label("archiveStatusLabel").contains(QStringLiteral("в базе стенда их нет: 1")),
                 qPrintable(a.Label("archiveStatusLabel")));
        QVERIFY(Child<QTableWidget>(a.form.get(), "archiveTable")
                    ->item(0, 2)
                    ->text()
                    .contains(QStringLiteral("только на сервере")));
        QTest::keyClick(Child<QLineEdit>(a.form.get(), "archiveSearchEdit"), Qt::Key_Return);
        QVERIFY(page->DetailOpen());
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("protocol.pdf"));
        a.form->Fund()->Protocols().SetDialog([&](QWidget*, const QString&, const QStringList&) {
            return poverka::ReportSaver::Choice{target, {}};
        });
        QTest::mouseClick(a.form->Fund()->findChild<QPushButton*>(QStringLiteral("protocolButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(QFileInfo(target).size() > 0);
        QVERIFY(guard_->seen.isEmpty());
    }

    // Nothing answers where the lab data says the server is.
    void serverDownTakesTheBlockAndShowsThisBench() {
        QTemporaryDir nowhere;
        poverka::fund::ServerPlace server;
        server.host = nowhere.filePath("no-server");
        server.database = QStringLiteral("lab");
        Bench a(server);
        QVERIFY(a.form && a.form->Sender());
        a.TakeBlock(QStringLiteral("7303"));
        QVERIFY(a.Report().contains(QStringLiteral("№ 7303")));
        QVERIFY(a.form->Records()->WaitIdle(30000));
        poverka::records::ReaderConnection reader(a.form->Records()->Path());
        QSqlQuery q(reader.db());
        QVERIFY(q.exec("SELECT COUNT(*) FROM records WHERE device_number = '7303'") && q.next());
        QCOMPARE(q.value(0).toInt(), 1);

        a.Archive();
        QTRY_COMPARE_WITH_TIMEOUT(a.Label("archiveUnsentLabel"),
                                  QStringLiteral("Не отправлено на сервер лаборатории: записей 1, аннулирований 0"),
                                  30000);
        QVERIFY(a.Shows({"7303"}));
        QCOMPARE(a.Label("archiveNoticeLabel"), poverka::records::kServerUnreachableNotice);
        QVERIFY(!a.BenchColumnShown());
    }
};

QTEST_MAIN(ServerWindowTest)
#include "tst_server_window.moc"
#include <algorithm>
