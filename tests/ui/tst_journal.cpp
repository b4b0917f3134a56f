// The report kept on disk through the real window: the journal mirrors the
// report, a killed run is offered back whole, "No" leaves it alone, closing
// asks before anything is lost, a save keeps the report, and a journal that
// cannot be written never touches the report.
//
// `tst_journal --child FOLDER BLOCKS [torn]` is the run that the crash test
// kills: it takes BLOCKS blocks, optionally starts one more without ending
// it, prints "ready" and waits.
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>
#include <cstring>
#include <cstdio>
#include <thread>

#include "test_platform.h"
#include "window_fixture.h"

using namespace windowtest;
using poverka::InputField;

namespace {

// Takes `n` blocks through ">В отчет", numbered from `first`.
void TakeBlocks(TForm1& form, int n, int first = 1) {
    form.Timer1->stop();
    form.findChild<QRadioButton*>(QStringLiteral("RadioButton5"))->setChecked(true);
    form.Timer1Timer();
    for (int i = 0; i < n; ++i) {
        StoreReadings(form, i % 2 == 0 ? "16,45" : "16,60");
        form.findChild<QLineEdit*>(QStringLiteral("Edit25"))->setText(QString::number(first + i));
        form.findChild<QPushButton*>(QStringLiteral("Button4"))->click();
    }
}

// The journals and what is kept beside them, but for the blocks' entries
// (the records' own, block_entry.h).
QStringList Files(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    names.removeIf([](const QString& name) { return name.endsWith(QLatin1String(".entries")); });
    return names;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int RunChild(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string folder = argv[2];
    const int blocks = std::atoi(argv[3]);
    auto form = NewForm(QStringLiteral(","), kTestDay, folder);
    TakeBlocks(*form, blocks);
    if (argc > 4) {
        // Dies in the middle of a block: its first lines only.
        form->core().report.AppendReportLine(" ");
        form->core().report.AppendReportLine("Погрешность при измерении:  RK371 № 99");
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

class JournalWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ModalGuard> guard;
    QString folder;

    // The journal's own tests keep the records database out of the way: a
    // file size limit meant for the journal would fail it too.
    struct NoRecords : poverka::RecordSink {
        void RunStarted(const poverka::RunInfo&) override {}
        bool BlockTaken(const poverka::TakenBlock&) override { return true; }
        void ReportRecovered(const std::string&, const std::vector<std::string>&) override {}
        void RunEnded(const poverka::RunInfo&, std::int64_t) override {}
    } noRecords;

    std::unique_ptr<TForm1> Form(bool start = true) {
        TForm1::Environment environment =
            TestEnvironment(QStringLiteral(","), kTestDay, folder.toStdString());
        environment.records = &noRecords;
        auto form = std::make_unique<TForm1>(nullptr, std::move(environment));
        if (start) form->StartSession();
        return form;
    }

    // A run of this program that is killed once it is ready.
    void KilledRun(int blocks, bool torn) {
        QProcess child;
        QStringList args{QStringLiteral("--child"), folder, QString::number(blocks)};
        if (torn) args << QStringLiteral("torn");
        child.start(QCoreApplication::applicationFilePath(), args);
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(60000));
        QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
        child.kill();  // SIGKILL; TerminateProcess on Windows
        QVERIFY(child.waitForFinished());
    }

    // Answers the next question box with the button of `text`.
    void AnswerWith(const QString& text, QString* question = nullptr) {
        guard->Answer([text, question](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr) return;
            if (question) *question = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == text) b->click();
        });
    }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        folder = dir->filePath(QStringLiteral("state/poverka"));
        guard = std::make_unique<ModalGuard>();
    }
    void cleanup() {
        QTRY_VERIFY(!guard->Open());
        const QStringList unexpected = guard->unexpected;
        guard.reset();
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral(" | "))));
    }

    // The journal holds exactly the report, in a private folder and file;
    // a normal end completes it into the archive.
    void journalIsTheReport() {
        auto form = Form();
        TakeBlocks(*form, 3);
        const QString path = QString::fromStdString(form->Journal().Path());
        QCOMPARE(ReadAll(path), QByteArray::fromStdString(form->core().report.Text()));
        QVERIFY(testplatform::PrivateToTheUser(folder.toStdString(), 0700));
        QVERIFY(testplatform::PrivateToTheUser(path.toStdString(), 0600));
        const QByteArray report = QByteArray::fromStdString(form->core().report.Text());
        form.reset();
        const QStringList files = Files(folder);
        QCOMPARE(files.size(), 1);
        QVERIFY2(!files[0].contains(QStringLiteral("partial")), qPrintable(files[0]));
        QCOMPARE(ReadAll(folder + QLatin1Char('/') + files[0]), report);
        // A completed run is never offered: the next start asks nothing.
        auto next = Form();
        QCOMPARE(next->core().report.Lines().size(), std::size_t{3});
    }

    // A killed run is offered at the next start; "Да" gives the identical
    // report, which goes on with the next block.
    void killedRunIsOfferedBack_data() {
        QTest::addColumn<bool>("torn");
        QTest::newRow("killed between blocks") << false;
        QTest::newRow("killed inside a block") << true;
    }
    void killedRunIsOfferedBack() {
        QFETCH(bool, torn);
        KilledRun(4, torn);
        const QStringList before = Files(folder);
        QCOMPARE(before.size(), 1);
        const QByteArray journal = ReadAll(folder + QLatin1Char('/') + before[0]);

        QString question;
        AnswerWith(QStringLiteral("Да"), &question);
        auto form = Form();
        QVERIFY(guard->Answered());
        QVERIFY2(question.contains(QStringLiteral("блоков: 4, приборы № 1 - № 4.")), qPrintable(question));
        // A block reaches the journal whole or not at all: a block cut short
        // by the kill never did.
        QVERIFY(!question.contains(QStringLiteral("отброшено")));
        QVERIFY(!journal.contains("№ 99"));
        QVERIFY(question.contains(QStringLiteral("Восстановить этот отчет?")));
        const QByteArray expected = journal;
        QCOMPARE(QByteArray::fromStdString(form->core().report.Text()), expected);
        QCOMPARE(Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText().toUtf8(), expected);
        QCOMPARE(form->UnkeptBlocks(), std::size_t{4});

        TakeBlocks(*form, 1, 5);
        const QString path = QString::fromStdString(form->Journal().Path());
        QCOMPARE(ReadAll(path), QByteArray::fromStdString(form->core().report.Text()));
        // The old journal stays, marked as taken over, and is not offered again.
        QVERIFY(!QFileInfo::exists(folder + QLatin1Char('/') + before[0]));
        QCOMPARE(ReadAll(folder + QLatin1Char('/') +
                         QString(before[0]).replace(QStringLiteral(".partial."),
                                                    QStringLiteral(".recovered."))),
                 journal);
        AnswerWith(QStringLiteral("Да"));  // the close question: five unkept blocks
        form->close();
        QVERIFY(guard->Answered());
        form.reset();
        auto next = Form();
        QCOMPARE(next->core().report.Lines().size(), std::size_t{3});
    }

    // "Нет" starts a new report and leaves the old journal as it was.
    void declinedRunStaysUntouched() {
        KilledRun(2, false);
        const QString old = folder + QLatin1Char('/') + Files(folder)[0];
        const QByteArray bytes = ReadAll(old);
        const QDateTime modified = QFileInfo(old).lastModified();
        AnswerWith(QStringLiteral("Нет"));
        auto form = Form();
        QVERIFY(guard->Answered());
        QCOMPARE(form->core().report.Lines().size(), std::size_t{3});
        QCOMPARE(form->UnkeptBlocks(), std::size_t{0});
        form.reset();
        QCOMPARE(ReadAll(old), bytes);
        QCOMPARE(QFileInfo(old).lastModified(), modified);
    }

    // Closing with unkept blocks asks; "Нет" keeps the window, "Да" closes;
    // nothing is asked with no block or after a save.
    void closeQuestion() {
        auto form = Form();
        form->show();
        QVERIFY(form->close());  // no block: closes at once

        form->show();
        TakeBlocks(*form, 1);
        QString question;
        AnswerWith(QStringLiteral("Нет"), &question);
        QVERIFY(!form->close());
        QCOMPARE(question, QStringLiteral("Отчет не напечатан и не сохранен. Закрыть программу?"));
        QVERIFY(form->isVisible());
        AnswerWith(QStringLiteral("Да"));
        QVERIFY(form->close());

        // The question's default answer is "Нет".
        form->show();
        guard->Answer([](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QCOMPARE(box->defaultButton()->text(), QStringLiteral("Нет"));
            QTest::keyClick(box, Qt::Key_Return);
        });
        QVERIFY(!form->close());

        // A save keeps the report: no question.
        QTemporaryDir out;
        form->Saver().SetDialog([&](QWidget*, const QString&, const QStringList& filters) {
            return poverka::ReportSaver::Choice{out.filePath(QStringLiteral("r.txt")), filters.value(1)};
        });
        QTest::mouseClick(Child<QPushButton>(form.get(), "saveReportButton"), Qt::LeftButton);
        QCOMPARE(ReadAll(out.filePath(QStringLiteral("r.txt"))),
                 QByteArray::fromStdString(form->core().report.Text()));
        QCOMPARE(form->UnkeptBlocks(), std::size_t{0});
        QVERIFY(form->close());
    }

    // The save dialog proposes the report's date; a failed save leaves no
    // file and says why.
    void saveProposalAndFailure() {
        auto form = Form();
        QString proposed;
        const QString missing = dir->filePath(QStringLiteral("gone/r.pdf"));
        form->Saver().SetDialog([&](QWidget*, const QString& path, const QStringList& filters) {
            proposed = path;
            return poverka::ReportSaver::Choice{missing, filters.value(0)};
        });
        TakeBlocks(*form, 1);
        guard->Expect();
        QTest::mouseClick(Child<QPushButton>(form.get(), "saveReportButton"), Qt::LeftButton);
        QTRY_COMPARE(guard->seen.size(), 1);
        QVERIFY2(guard->seen[0].text.startsWith(QStringLiteral("Не удалось сохранить отчет в файл")),
                 qPrintable(guard->seen[0].text));
        QCOMPARE(QFileInfo(proposed).fileName(), QStringLiteral("Отчет о поверке 16.12.2026.pdf"));
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("gone"))));
        QCOMPARE(form->UnkeptBlocks(), std::size_t{1});
        QTRY_VERIFY(!guard->Open());
    }

    // The window is built without touching the disk; the session, started
    // after the show, asks. A journal failure while taking over shows after
    // the question, never on top of it.
    void startUpInTwoSteps() {
        KilledRun(2, false);
        const QStringList before = Files(folder);
        QDir(folder).removeRecursively();
        auto form = Form(false);
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(form->core().report.Lines().size(), std::size_t{0});
        form.reset();

        // The second step needs a take-over that cannot be written.
        if (const char* why = testplatform::FileSizeLimit::Unavailable()) QSKIP(why);
        KilledRun(2, false);
        form = Form(false);
        form->show();
        AnswerWith(QStringLiteral("Да"));
        guard->Expect();
        {
            // The taken-over report cannot be written.
            const testplatform::FileSizeLimit small(100);
            form->StartSession();
        }
        QTRY_COMPARE(guard->seen.size(), 2);
        QTRY_VERIFY(!guard->Open());
        QVERIFY(guard->seen[0].text.startsWith(QStringLiteral("Найден отчет")));
        QVERIFY2(guard->seen[1].text.startsWith(QStringLiteral("Журнал отчета не записывается")),
                 qPrintable(guard->seen[1].text));
        QCOMPARE(guard->mostOpenAtOnce, 1);
        // The report was taken over; the old journal is still offered.
        QCOMPARE(form->UnkeptBlocks(), std::size_t{2});
        guard->Answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
        QVERIFY(form->close());
        form.reset();
        QVERIFY(poverka::journal::FindRecovery(folder.toStdString()).has_value());
    }

    // A save onto a full disk: the box with the reason, no file under the
    // chosen name, an existing one unchanged, nothing kept.
    void saveOntoAFullDisk() {
        if (const char* why = testplatform::CannotMountSmallDisk()) QSKIP(why);
        QTemporaryDir mountPoint;
        const QString tiny = mountPoint.path();
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                               QStringLiteral("size=16k"), QStringLiteral("tmpfs"), tiny}) != 0)
            QSKIP("no tmpfs could be mounted");
        struct Unmount {
            QString path;
            ~Unmount() { QProcess::execute(QStringLiteral("umount"), {path}); }
        } unmount{tiny};
        const QString existing = tiny + QStringLiteral("/r.txt");
        {
            QFile f(existing);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("an earlier report\n");
        }
        {
            QFile filler(tiny + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray chunk(512, 'x');
            while (filler.write(chunk) == chunk.size()) {
            }
        }
        auto form = Form();
        form->show();
        TakeBlocks(*form, 20);
        struct Row {
            QString path;
            QString filter;
        } rows[] = {{existing, poverka::ReportSaver::kTextFilter},
                    {tiny + QStringLiteral("/r.pdf"), poverka::ReportSaver::kPdfFilter}};
        guard->Expect();
        for (const Row& row : rows) {
            form->Saver().SetDialog([&](QWidget*, const QString&, const QStringList&) {
                return poverka::ReportSaver::Choice{row.path, row.filter};
            });
            const int boxes = guard->seen.size();
            QTest::mouseClick(Child<QPushButton>(form.get(), "saveReportButton"), Qt::LeftButton);
            QTRY_COMPARE(guard->seen.size(), boxes + 1);
            QVERIFY2(guard->seen.last().text.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))),
                     qPrintable(guard->seen.last().text));
            QTRY_VERIFY(!guard->Open());
            QCOMPARE(form->UnkeptBlocks(), std::size_t{20});
        }
        QCOMPARE(ReadAll(existing), QByteArray("an earlier report\n"));
        QVERIFY(!QFileInfo::exists(tiny + QStringLiteral("/r.pdf")));
        QCOMPARE(QDir(tiny).entryList(QDir::Files | QDir::Hidden).size(), 2);  // r.txt, filler
        guard->Answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
        QVERIFY(form->close());
    }

    // A journal that cannot be written says so once; the report goes on.
    void journalFailures_data() {
        QTest::addColumn<bool>("folderBlocked");
        QTest::newRow("folder cannot be made") << true;
        QTest::newRow("writes fail") << false;
    }
    void journalFailures() {
        QFETCH(bool, folderBlocked);
        if (!folderBlocked)
            if (const char* why = testplatform::FileSizeLimit::Unavailable()) QSKIP(why);
        if (folderBlocked) {
            // The folder's parent is a regular file.
            QFile blocker(dir->filePath(QStringLiteral("state")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        guard->Expect();
        auto form = Form();
        form->show();
        {
            // The file may not grow past its header: the next write fails.
            std::optional<testplatform::FileSizeLimit> small;
            if (!folderBlocked)
                small.emplace(QFileInfo(QString::fromStdString(form->Journal().Path())).size());
            TakeBlocks(*form, 2);
        }
        QTRY_COMPARE(guard->seen.size(), 1);
        QTRY_VERIFY(!guard->Open());
        const QString text = guard->seen[0].text;
        QVERIFY2(text.startsWith(QStringLiteral("Журнал отчета не записывается: ") + folder),
                 qPrintable(text));
        QVERIFY(text.endsWith(QStringLiteral("; отчет хранится только в окне.")));
        // The report and the window went on.
        QCOMPARE(form->core().report.Lines().size(), std::size_t{3 + 16});
        QCOMPARE(Child<QPlainTextEdit>(form.get(), "RichEdit1")->toPlainText().toUtf8(),
                 QByteArray::fromStdString(form->core().report.Text()));
        TakeBlocks(*form, 1, 3);
        QTest::qWait(20);
        QCOMPARE(guard->seen.size(), 1);
        QCOMPARE(form->UnkeptBlocks(), std::size_t{3});
        guard->Answer([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
        QVERIFY(form->close());
    }
};

int main(int argc, char** argv) {
    if (argc > 3 && qstrcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
    QApplication app(argc, argv);
    JournalWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journal.moc"
