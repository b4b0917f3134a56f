// One window per login: the lock of the state folder, and a second start of
// the program (a child process) while this test's window runs on the same
// state folder: it brings the window forward, which says so, and ends with
// 0 without a report of its own; the command line is not stopped by it.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "one_window.h"
#include "test_platform.h"
#include "window_fixture.h"

using namespace windowtest;
using poverka::start::OneWindow;

class OneWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ModalGuard> guard;

    QString StateHome() const { return dir->filePath(QStringLiteral("state")); }
    QString Folder() const { return StateHome() + QStringLiteral("/poverka"); }

    // The program itself, with this test's state and data folders.
    struct Run {
        int exitCode = -1;
        QByteArray err;
    };
    void RunProgram(const QStringList& arguments, Run& run) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_STATE_HOME"), StateHome());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dir->filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("HOME"), dir->path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(POVERKA_PROGRAM), arguments);
        QVERIFY(program.waitForStarted());
        // This window answers from its event loop while the program waits.
        QTRY_COMPARE_WITH_TIMEOUT(program.state(), QProcess::NotRunning, 120000);
        run = {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
               program.readAllStandardError()};
    }

    QStringList Journals() const {
        return QDir(Folder()).entryList({QStringLiteral("report-*")}, QDir::Files);
    }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        guard = std::make_unique<ModalGuard>();
    }
    void cleanup() {
        QTRY_VERIFY(!guard->Open());
        const QStringList unexpected = guard->unexpected;
        guard.reset();
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral(" | "))));
    }

    // Who is first, as the lock of a state folder says.
    void theLockNamesTheFirst() {
        const std::string folder = Folder().toStdString();
        const std::string other = dir->filePath(QStringLiteral("other/poverka")).toStdString();
        auto first = std::make_unique<OneWindow>(folder);
        const struct {
            const char* what;
            std::string folder;
            bool first;
        } rows[] = {
            {"the same login again", folder, false},
            {"another state folder", other, true},
        };
        QVERIFY(first->First());
        for (const auto& row : rows)
            QVERIFY2(OneWindow(row.folder).First() == row.first, row.what);
        first.reset();
        QVERIFY2(OneWindow(folder).First(), "once the first has ended");
        QVERIFY(testplatform::PrivateToTheUser(Folder().toStdString(), 0700));
    }

    // A second start while a window runs: that window comes forward and
    // says so; the second start writes no report and ends with 0.
    void aSecondStartBringsTheRunningWindowForward() {
        OneWindow oneWindow(Folder().toStdString());
        QVERIFY(oneWindow.First());
        auto form = NewForm(QStringLiteral(","), kTestDay, Folder().toStdString());
        QVERIFY(oneWindow.Listen([&form] { form->ComeForward(); }));
        const QStringList journals = Journals();
        QCOMPARE(form->Notice(), QString());

        Run second;
        RunProgram({}, second);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(form->Notice(), QStringLiteral("Программа уже запущена"));
        QVERIFY(form->isVisible());
        QCOMPARE(Journals(), journals);
        // The notice is the window's own: the records catching up leave it.
        form->Timer1Timer();
        QCOMPARE(form->Notice(), QStringLiteral("Программа уже запущена"));
    }

    // The command line opens no window: a running window does not stop it
    // and hears nothing of it.
    void theCommandLineIsNotAWindow() {
        OneWindow oneWindow(Folder().toStdString());
        QVERIFY(oneWindow.First());
        auto form = NewForm(QStringLiteral(","), kTestDay, Folder().toStdString());
        QVERIFY(oneWindow.Listen([&form] { form->ComeForward(); }));
        Run due;
        RunProgram({QStringLiteral("--due")}, due);
        QCOMPARE(due.exitCode, 1);
        QVERIFY2(due.err.contains("нет базы записей"), due.err.constData());
        QCOMPARE(form->Notice(), QString());
    }
};

QTEST_MAIN(OneWindowTest)
#include "tst_one_window.moc"
