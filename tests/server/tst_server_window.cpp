// The lab server wired into the window: benches with their own records send
// them to one server, and each bench's archive shows every bench's blocks;
// with the server down a block is taken as ever and the archive shows this
// bench's records under its notice. Runs against the private server of
// tools/pg-env.sh (POVERKA_PG_DIR).
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "ArchivePage.h"
#include "lab_server.h"
#include "labdata.h"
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
        QVERIFY(Psql({"-d", "postgres", "-c", "DROP DATABASE IF EXISTS lab_windows WITH (FORCE)"}));
        QVERIFY(Psql({"-d", "postgres", "-c", "CREATE DATABASE lab_windows"}));
        // The administrator's part, as the README says.
        QVERIFY(Psql({"-d", "lab_windows", "-f", QStringLiteral(POVERKA_SOURCE_DIR) + "/tools/lab-server.sql"}));

        poverka::fund::ServerPlace server;
        server.host = PgDir() + "/sock";
        server.port = QString::number(PgPort());
        server.database = QStringLiteral("lab_windows");
        server.user = QStringLiteral("postgres");
        server.sslMode = QStringLiteral("disable");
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
        QSqlQuery q(a.form->Records()->Database());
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
