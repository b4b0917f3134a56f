// Something other than the bench's own file in place of records.sqlite,
// through the real window offscreen and through the program's command line:
// a FIFO, a link to a FIFO, a link to another user's database, a dangling
// link. Each is refused at once, naming the file and why; the report goes
// on; nothing is read through it and nothing is created beside it or beside
// what it points to; no thread is left waiting in an open, so the window
// closes. POSIX only: FIFOs, symlinks and another user's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QSqlDatabase>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "labdata.h"
#include "record_store.h"
#include "window_fixture.h"

using namespace windowtest;
using namespace poverka;

namespace {

enum class InPlace { Fifo, LinkToFifo, LinkToAnotherUsersFile, DanglingLink };

// The other user: nobody, as on Debian.
constexpr uid_t kOtherUser = 65534;
// Their roll: its numbers must never show at this bench.
const QString kTheirRoll = QStringLiteral("99900000001");

QStringList Names(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether some thread holds the FIFO open for reading or waits in an open
// of it. A writer's non-blocking open succeeds only then, and releases a
// waiting reader as it does, so a failing check never hangs the test.
bool SomeoneWaitsOn(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Releases whoever waits in an open of `fifo` should the row not be done
// within a bound far inside the test's own timeout, so that a thread left
// waiting fails the row instead of hanging it. Nothing is measured.
class FifoRescue {
  public:
    explicit FifoRescue(std::string fifo) : fifo_(std::move(fifo)) {
        if (fifo_.empty()) return;
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (cv_.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout && !done_) {
                    rescued_ = true;
                    SomeoneWaitsOn(fifo_);
                }
            }
        });
    }
    // True when someone had to be released.
    bool Finish() {
        if (!thread_.joinable()) return rescued_;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        return rescued_;
    }
    ~FifoRescue() { Finish(); }

  private:
    std::string fifo_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> rescued_ = false;
};

}  // namespace

// A row's setting up (Make): skips the row with its reason, or fails it.
#define READY_ROW()                                                                            \
    do {                                                                                       \
        QFETCH(int, what);                                                                     \
        const QString problem = Make(InPlace(what));                                           \
        if (problem.startsWith(QStringLiteral("skip: "))) QSKIP(qPrintable(problem.mid(6)));   \
        QVERIFY2(problem.isEmpty(), qPrintable(problem));                                      \
    } while (false)

class tst_RecordsLinks : public FormTest {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;

    QString Data() const { return dir->path() + QStringLiteral("/data"); }
    QString Other() const { return dir->path() + QStringLiteral("/other"); }
    std::string RecordsPath() const { return (Data() + QStringLiteral("/records.sqlite")).toStdString(); }
    // The FIFO a row puts in place of the file or links to, and its rescue;
    // empty for the rest.
    std::string fifo;
    std::unique_ptr<FifoRescue> rescue;

    // Another user's database, with lab data whose means expired and a roll
    // of stickers of their own, in a folder of theirs.
    bool MakeAnotherUsersDatabase() {
        const std::string theirs = (Other() + QStringLiteral("/records.sqlite")).toStdString();
        {
            records::RecordStore store;
            if (!store.Open(theirs)) return false;
            QSqlDatabase db = store.Database();
            fund::LabData lab;
            lab.organisation = QStringLiteral("Чужая лаборатория");
            lab.verifiers = {QStringLiteral("Сидоров Сидор Сидорович")};
            lab.currentVerifier = lab.verifiers.first();
            fund::Means means;
            means.id = QStringLiteral("m-1");
            means.name = QStringLiteral("Имитатор сигналов");
            means.validUntil = QDate(2020, 1, 1);
            lab.means = {means};
            lab.rolls = {{kTheirRoll, 10}};
            fund::SaveLabData(db, lab);
        }
        for (const QString& name : Names(Other()))
            if (::chown(QFile::encodeName(Other() + u'/' + name).constData(), kOtherUser, kOtherUser) != 0)
                return false;
        return ::chown(QFile::encodeName(Other()).constData(), kOtherUser, kOtherUser) == 0;
    }

    // Puts the row's thing in place of records.sqlite; an empty answer, or
    // why the row is skipped.
    QString Make(InPlace what) {
        if (!QDir().mkpath(Data()) || !QFile::setPermissions(Data(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return QStringLiteral("no data folder");
        if (!QDir().mkpath(Other())) return QStringLiteral("no other folder");
        const std::string path = RecordsPath();
        switch (what) {
            case InPlace::Fifo:
                fifo = path;
                if (::mkfifo(path.c_str(), 0600) != 0) return QStringLiteral("mkfifo");
                rescue = std::make_unique<FifoRescue>(fifo);
                return {};
            case InPlace::LinkToFifo:
                fifo = (Other() + QStringLiteral("/pipe")).toStdString();
                if (::mkfifo(fifo.c_str(), 0600) != 0) return QStringLiteral("mkfifo");
                rescue = std::make_unique<FifoRescue>(fifo);
                break;
            case InPlace::LinkToAnotherUsersFile:
                if (::geteuid() != 0)
                    return QStringLiteral("skip: another user's file needs root to make (chown)");
                if (!MakeAnotherUsersDatabase()) return QStringLiteral("another user's database");
                break;
            case InPlace::DanglingLink:
                break;
        }
        const QString target = what == InPlace::LinkToFifo ? QStringLiteral("/pipe")
                               : what == InPlace::LinkToAnotherUsersFile ? QStringLiteral("/records.sqlite")
                                                                         : QStringLiteral("/none.sqlite");
        return ::symlink(QFile::encodeName(Other() + target).constData(), path.c_str()) == 0
                   ? QString()
                   : QStringLiteral("symlink");
    }


  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        fifo.clear();
    }
    void cleanup() {
        QString problems = CloseForm();
        if (rescue && rescue->Finish()) problems += QStringLiteral(" | a thread waited in an open of the FIFO");
        rescue.reset();
        dir.reset();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void theWindowRefusesItNamingTheFileAndWhyAndGoesOn_data() {
        QTest::addColumn<int>("what");
        QTest::addColumn<QString>("why");
        QTest::newRow("a FIFO") << int(InPlace::Fifo) << QStringLiteral("не обычный файл");
        QTest::newRow("a link to a FIFO") << int(InPlace::LinkToFifo) << QStringLiteral("ссылка");
        QTest::newRow("a link to another user's file")
            << int(InPlace::LinkToAnotherUsersFile) << QStringLiteral("ссылка");
        QTest::newRow("a dangling link") << int(InPlace::DanglingLink) << QStringLiteral("ссылка");
    }
    void theWindowRefusesItNamingTheFileAndWhyAndGoesOn() {
        QFETCH(QString, why);
        READY_ROW();
        const QStringList here = Names(Data()), there = Names(Other());

        guard = std::make_unique<ModalGuard>();
        guard->Expect();
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.clock = [] { return NoonOf(kTestDay); };
        environment.journalFolder = (dir->path() + QStringLiteral("/state")).toStdString();
        environment.recordsPath = RecordsPath();
        form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        form->StartSession();

        // The records' failure is news beside the tabs, naming the file and why.
        QTRY_VERIFY(!form->RecordsNotice().isEmpty());
        const QString notice = form->RecordsNotice();
        QVERIFY2(notice.contains(QString::fromStdString(RecordsPath())), qPrintable(notice));
        QVERIFY2(notice.contains(why), qPrintable(notice));
        QVERIFY(QTest::qWaitFor([this] { return !guard->Open() && !form->ErrorBoxPending(); }));
        QApplication::setActiveWindow(form.get());
        QVERIFY(QTest::qWaitForWindowActive(form.get()));

        // The report goes on: their expired means refuse nothing here.
        for (const char* device : {"A1", "A2"}) {
            StoreReadings(*form);
            PasteInto(Edit("Edit25"), QString::fromLatin1(device));
            form->Timer1Timer();
            QTest::mouseClick(Widget("Button4"), Qt::LeftButton);
        }
        QCOMPARE(form->Session().Blocks(), std::size_t(2));
        QCOMPARE(ReadFile(form->Journal().Path()), form->core().report.Text());
        QVERIFY2(guard->seen.isEmpty(), qPrintable(guard->seen.value(0).text));
        // Nothing of theirs read through it.
        const QString label = Child<QLabel>(form.get(), "stickerLabel")->text();
        QVERIFY2(!label.contains(kTheirRoll.left(5)), qPrintable(label));
        if (!fifo.empty()) QVERIFY2(!SomeoneWaitsOn(fifo), "a thread waits in an open of the FIFO");

        // The window closes: no thread left waiting in an open.
        const QString problems = CloseForm();
        QVERIFY2(!rescue || !rescue->Finish(), "the window closed only once the FIFO was opened for it");
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        if (!fifo.empty()) QVERIFY(!SomeoneWaitsOn(fifo));

        // Nothing created beside it or beside what it points to.
        QCOMPARE(Names(Data()), here);
        QCOMPARE(Names(Other()), there);
    }

    // The command line: `--export-fund` and `--due`.
    void theCommandLineRefusesItNamingTheFileAndWhy_data() { theWindowRefusesItNamingTheFileAndWhyAndGoesOn_data(); }
    void theCommandLineRefusesItNamingTheFileAndWhy() {
        QFETCH(QString, why);
        READY_ROW();
        const QString exportDir = dir->path() + QStringLiteral("/export");
        QVERIFY(QDir().mkpath(exportDir));
        const QStringList here = Names(Data()), there = Names(Other());

        // The export and the deadlines' list alike.
        for (const QStringList& command :
             {QStringList{QStringLiteral("--export-fund"), exportDir}, QStringList{QStringLiteral("--due")}}) {
            QProcess poverka;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("POVERKA_RECORDS_DIR"), Data());
            environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
            poverka.setProcessEnvironment(environment);
            poverka.start(QStringLiteral(POVERKA_PROGRAM), command);
            QVERIFY(poverka.waitForStarted());
            const bool finished = poverka.waitForFinished(120000);
            if (!finished) poverka.kill(), poverka.waitForFinished();
            QVERIFY2(!rescue || !rescue->Finish(), "the command ended only once the FIFO was opened for it");
            QVERIFY2(finished, qPrintable(command.join(u' ')));
            const QString err = QString::fromUtf8(poverka.readAllStandardError());
            QCOMPARE(poverka.exitStatus(), QProcess::NormalExit);
            QCOMPARE(poverka.exitCode(), 1);
            QVERIFY2(err.contains(QString::fromStdString(RecordsPath())), qPrintable(err));
            QVERIFY2(err.contains(why), qPrintable(err));
            QCOMPARE(poverka.readAllStandardOutput(), QByteArray());
        }

        QCOMPARE(Names(exportDir), QStringList());
        QCOMPARE(Names(Data()), here);
        QCOMPARE(Names(Other()), there);
    }
};

QTEST_MAIN(tst_RecordsLinks)

#include "tst_records_links_posix.moc"
