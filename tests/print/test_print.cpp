// "Печать" of the real window against a private CUPS scheduler: the dialog
// is answered from the test, and the job is read back from the scheduler's
// spool (the PDF Qt sent) and page log (job name, copies, queue).
#include <QComboBox>
#include <QMessageBox>
#include <QProcess>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <memory>

#include "ReportPrinter.h"
#include "poverka.h"
#include "print_support.h"
#include "window_fixture.h"

using namespace printtest;

namespace {

// The printable area of the test queue's A4 page: 18 pt in from every edge.
constexpr double kPrintableLeft = 18;
constexpr double kPrintableTop = 18;
constexpr double kPrintableRight = 595 - 18;
constexpr double kPrintableBottom = 842 - 18;
// Half a point of slack for glyph boxes that PDF text extraction rounds.
constexpr double kSlack = 0.5;

windowtest::ModalGuard::Step AcceptPrint(int copies = 0, const QString& printer = {},
                              std::function<void(QPrintDialog*)> before = {}) {
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<QPrintDialog*>(w);
        QVERIFY2(dialog != nullptr, qPrintable(QStringLiteral("expected the print dialog, got ") +
                                               windowtest::ModalGuard::TextOf(w)));
        if (before) before(dialog);
        if (!printer.isEmpty()) {
            auto* printers = dialog->findChild<QComboBox*>(QStringLiteral("printers"));
            QVERIFY(printers != nullptr);
            const int index = printers->findText(printer);
            QVERIFY(index >= 0);
            printers->setCurrentIndex(index);
        }
        if (copies > 0) dialog->findChild<QSpinBox*>(QStringLiteral("copies"))->setValue(copies);
        dialog->accept();
    };
}

windowtest::ModalGuard::Step CancelPrint(std::function<void(QPrintDialog*)> before = {}) {
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<QPrintDialog*>(w);
        QVERIFY(dialog != nullptr);
        if (before) before(dialog);
        dialog->reject();
    };
}

windowtest::ModalGuard::Step CloseErrorBox(QString* text, std::function<void()> after = {}) {
    return [=](QWidget* w) {
        *text = windowtest::ModalGuard::TextOf(w);
        if (after) after();
        auto* box = qobject_cast<QDialog*>(w);
        QVERIFY2(box != nullptr, qPrintable(*text));
        box->accept();
    };
}

struct DialogState {
    QStringList printers;
    QString printer;
    int copies = 0;
    bool pageRange = false;
    bool selection = false;
    bool currentPage = false;
};

DialogState StateOf(QPrintDialog* dialog) {
    DialogState s;
    auto* printers = dialog->findChild<QComboBox*>(QStringLiteral("printers"));
    for (int i = 0; i < printers->count(); ++i) s.printers << printers->itemText(i);
    s.printer = printers->currentText();
    s.copies = dialog->findChild<QSpinBox*>(QStringLiteral("copies"))->value();
    s.pageRange = dialog->testOption(QAbstractPrintDialog::PrintPageRange);
    s.selection = dialog->testOption(QAbstractPrintDialog::PrintSelection);
    s.currentPage = dialog->testOption(QAbstractPrintDialog::PrintCurrentPage);
    return s;
}

// The dialog's controls that would print less than the whole report: CUPS
// page ranges, a page list, the current page, the selection, odd or even
// pages.
const QStringList kRangeControls = {
    QStringLiteral("printRange"),       QStringLiteral("from"),
    QStringLiteral("to"),               QStringLiteral("pagesRadioButton"),
    QStringLiteral("pagesLineEdit"),    QStringLiteral("printCurrentPage"),
    QStringLiteral("printSelection"),   QStringLiteral("pageSetCombo"),
};

// Those of the range controls the operator could use: enabled and shown
// on their tab. A control missing from the dialog is listed too, so that a
// Qt with other names fails here instead of passing unseen.
QStringList SelectableRangeControls(QPrintDialog* dialog, const QString& when) {
    QStringList selectable;
    auto* tab = dialog->findChild<QWidget*>(QStringLiteral("copiesTab"));
    for (const QString& name : kRangeControls) {
        auto* control = dialog->findChild<QWidget*>(name);
        if (tab == nullptr || control == nullptr)
            selectable << QStringLiteral("%1 (missing, %2)").arg(name, when);
        else if (control->isEnabled() && control->isVisibleTo(tab))
            selectable << QStringLiteral("%1 (%2)").arg(name, when);
    }
    return selectable;
}

}  // namespace

class PrintTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> form_;
    std::unique_ptr<windowtest::ModalGuard> driver_;

    QPushButton* Button(const char* name) {
        return form_->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    QString ReportText() {
        return form_->findChild<QPlainTextEdit*>(QStringLiteral("RichEdit1"))->toPlainText();
    }
    void AddBlocks(int count, const QString& deviceNumber = QStringLiteral("1234")) {
        auto* edit25 = form_->findChild<QLineEdit*>(QStringLiteral("Edit25"));
        form_->Timer1Timer();
        for (int i = 0; i < count; ++i) {
            windowtest::StoreReadings(*form_);
            // A number already in the report would ask before its block.
            edit25->setText(count == 1 ? deviceNumber
                                       : QStringLiteral("%1-%2").arg(deviceNumber).arg(i + 1));
            Button("Button4")->click();
        }
    }
    // Clicks "Печать" and returns the documents of the jobs it made.
    QStringList ClickPrint() {
        const QStringList before = SpoolDocuments();
        Button("Button6")->click();
        // The window shows a failure once the click has been handled.
        // (A box that never comes shows in VerifyModalsAnswered.)
        (void)QTest::qWaitFor([&] { return driver_->Answered() && !form_->ErrorBoxPending(); }, 20000);
        QStringList made = SpoolDocuments();
        for (const QString& f : before) made.removeAll(f);
        return made;
    }
    void VerifyModalsAnswered() {
        QVERIFY2(driver_->unexpected.isEmpty(),
                 qPrintable(driver_->unexpected.join(QStringLiteral("; "))));
        QVERIFY2(driver_->Answered(), "an expected dialog or message did not appear");
    }
    // The scheduler logs a job once its filter has run; an empty queue
    // means it never did.
    static LoggedJob WaitForLog(int jobId) {
        LoggedJob job;
        (void)QTest::qWaitFor([&] { return !(job = LoggedJobOf(jobId)).queue.isEmpty(); }, 30000);
        return job;
    }
    // The whole text, no character lost or repeated, and nothing outside
    // the printable area.
    static void VerifyTextAndFrame(const PrintedText& printed, const QString& report) {
        QCOMPARE(WithoutSpaces(printed.AllLines().join(QString())), WithoutSpaces(report));
        for (const Word& w : printed.words) {
            QVERIFY2(w.xMin >= kPrintableLeft - kSlack && w.xMax <= kPrintableRight + kSlack &&
                         w.yMin >= kPrintableTop - kSlack && w.yMax <= kPrintableBottom + kSlack,
                     qPrintable(QStringLiteral("\"%1\" at %2,%3-%4,%5 on page %6")
                                    .arg(w.text)
                                    .arg(w.xMin)
                                    .arg(w.yMin)
                                    .arg(w.xMax)
                                    .arg(w.yMax)
                                    .arg(w.page + 1)));
        }
    }

  private slots:
    void initTestCase() {
        QVERIFY2(!CupsDir().isEmpty(), "POVERKA_CUPS_DIR is not set");
        QVERIFY2(QDir(CupsDir() + QStringLiteral("/spool")).exists(),
                 "the private scheduler is not running");
    }
    void init() {
        form_ = windowtest::NewForm();
        form_->show();
        driver_ = std::make_unique<windowtest::ModalGuard>();
    }
    void cleanup() {
        driver_.reset();
        form_.reset();
    }

    void printAfterStartUpIsOneJobWithTheHeaderAtTopLeft() {
        driver_->Answer(AcceptPrint());
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QCOMPARE(jobs.size(), 1);

        const LoggedJob logged = WaitForLog(JobIdOf(jobs[0]));
        QCOMPARE(logged.name, QStringLiteral("Отчет о поверке"));
        QCOMPARE(logged.queue, QStringLiteral("PDF"));
        QCOMPARE(logged.copies, 1);

        const PrintedText printed = ReadPdf(jobs[0]);
        QCOMPARE(printed.pages, 1);
        const QStringList header = ReportText().split(QLatin1Char('\n'));
        QCOMPARE(printed.pageLines[0],
                 (QStringList{Words(header[0]), Words(header[1]), Words(header[2])}));
        VerifyTextAndFrame(printed, ReportText());

        // Top-left: the second line starts at the left edge of the printable
        // area and the first line at its top; the title stands 21 character
        // cells to the right.
        const Word& title = printed.words[0];
        const Word& secondLine = printed.words[1];
        QCOMPARE(title.text, QStringLiteral("ОТЧЕТ"));
        QVERIFY(std::abs(secondLine.xMin - kPrintableLeft) < kSlack);
        QVERIFY(std::abs(title.yMin - kPrintableTop) < 1.5);
        // A monospaced face at 10 pt advances 6 pt per character.
        const double cell = (title.xMax - title.xMin) / 5;
        QVERIFY2(std::abs(cell - 6.0) < 0.1, qPrintable(QString::number(cell)));
        QVERIFY(std::abs(title.xMin - (kPrintableLeft + 21 * cell)) < kSlack);
        const QString fonts = Run(QStringLiteral("pdffonts"), {jobs[0]});
        QVERIFY2(fonts.contains(QStringLiteral("LiberationMono")) ||
                     fonts.contains(QStringLiteral("CourierNew")),
                 qPrintable(fonts));
    }

    void longReportContinuesOnTheNextPagesWithWholeLines() {
        AddBlocks(40);
        driver_->Answer(AcceptPrint());
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QCOMPARE(jobs.size(), 1);

        const PrintedText printed = ReadPdf(jobs[0]);
        QVERIFY2(printed.pages >= 4, qPrintable(QString::number(printed.pages)));
        VerifyTextAndFrame(printed, ReportText());
        // Every visible line once, in order, whole: page breaks fall between
        // lines.
        QStringList expected;
        for (const QString& line : ReportText().split(QLatin1Char('\n')))
            if (!Words(line).isEmpty()) expected << Words(line);
        QCOMPARE(printed.AllLines(), expected);
        // Pages are filled with whole blocks: each page after the first
        // starts with a block's number line and each but the last ends less
        // than a block and the page number above the bottom of the printable
        // area; every page is numbered at its foot.
        for (int page = 0; page < printed.pages; ++page) {
            const auto at = static_cast<std::size_t>(page);
            QCOMPARE(printed.footers[at],
                     QStringLiteral("Стр. %1 из %2").arg(page + 1).arg(printed.pages));
            if (page > 0)
                QVERIFY2(printed.pageLines[at].value(0).startsWith(
                             QStringLiteral("Погрешность при измерении")),
                         qPrintable(printed.pageLines[at].value(0)));
            if (page + 1 == printed.pages) continue;
            double bottom = 0;
            for (const Word& w : printed.words)
                if (w.page == page) bottom = std::max(bottom, w.yMax);
            QVERIFY2(kPrintableBottom - bottom < 10 * 11.4,
                     qPrintable(QStringLiteral("page %1 ends at %2").arg(page + 1).arg(bottom)));
        }
    }

    void deviceNumberPrintsLiterallyWithinTheFrame_data() {
        QTest::addColumn<QString>("number");
        QTest::addColumn<bool>("wraps");
        // At most 128 characters, the longest device number a block takes.
        QTest::newRow("wider than the page")
            << QStringLiteral("1234567890").repeated(12) + QStringLiteral("12345678") << true;
        QTest::newRow("markup") << QStringLiteral("<b>12</b> &amp; <i>") << false;
        QTest::newRow("words wider than the page")
            << QStringLiteral("серия ").repeated(21).trimmed() << true;
    }
    void deviceNumberPrintsLiterallyWithinTheFrame() {
        QFETCH(QString, number);
        QFETCH(bool, wraps);
        AddBlocks(1, number);
        QVERIFY(ReportText().contains(number));
        driver_->Answer(AcceptPrint());
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QCOMPARE(jobs.size(), 1);

        const PrintedText printed = ReadPdf(jobs[0]);
        VerifyTextAndFrame(printed, ReportText());
        const QStringList lines = printed.AllLines();
        const QString deviceLine = QStringLiteral("Погрешность при измерении: RK371 №");
        const auto first = std::find_if(lines.begin(), lines.end(),
                                        [&](const QString& l) { return l.startsWith(deviceLine); });
        QVERIFY(first != lines.end());
        if (wraps) {
            // The number goes on over the next printed lines and the block
            // goes on after it.
            QVERIFY(!first->contains(number));
            QString joined;
            auto it = first;
            while (it != lines.end() && !it->startsWith(QStringLiteral("времени"))) joined += *it++;
            QCOMPARE(WithoutSpaces(joined), WithoutSpaces(deviceLine + number));
            QVERIFY(it - first >= 2);
        } else {
            QCOMPARE(*first, Words(deviceLine + QLatin1Char(' ') + number));
        }
    }

    void copiesReachTheJob() {
        driver_->Answer(AcceptPrint(3));
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(WaitForLog(JobIdOf(jobs[0])).copies, 3);
        // The printer makes the copies: the document holds the report once.
        QCOMPARE(ReadPdf(jobs[0]).pages, 1);
    }

    void chosenPrinterStaysCurrentAndCancelChangesNothing() {
        // The dialog offers copies but no page range, selection or current
        // page.
        DialogState first;
        driver_->Answer(
            AcceptPrint(2, QStringLiteral("Second"), [&](QPrintDialog* d) { first = StateOf(d); }));
        QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        // The installed printers, no file output; the system default first.
        QCOMPARE(first.printers, (QStringList{QStringLiteral("PDF"), QStringLiteral("Second")}));
        QCOMPARE(first.printer, QStringLiteral("PDF"));
        QVERIFY(!first.pageRange && !first.selection && !first.currentPage);
        QCOMPARE(jobs.size(), 1);
        LoggedJob logged = WaitForLog(JobIdOf(jobs[0]));
        QCOMPARE(logged.queue, QStringLiteral("Second"));
        QCOMPARE(logged.copies, 2);

        // Cancel after changing everything: no job, no message, and the next
        // dialog shows the previous choice again.
        DialogState second;
        driver_->Answer(CancelPrint([&](QPrintDialog* d) {
            second = StateOf(d);
            auto* printers = d->findChild<QComboBox*>(QStringLiteral("printers"));
            printers->setCurrentIndex(printers->findText(QStringLiteral("PDF")));
            d->findChild<QSpinBox*>(QStringLiteral("copies"))->setValue(5);
        }));
        QVERIFY(ClickPrint().isEmpty());
        VerifyModalsAnswered();
        QCOMPARE(second.printer, QStringLiteral("Second"));
        QCOMPARE(second.copies, 2);

        DialogState third;
        driver_->Answer(AcceptPrint(0, {}, [&](QPrintDialog* d) { third = StateOf(d); }));
        jobs = ClickPrint();
        VerifyModalsAnswered();
        QCOMPARE(third.printer, QStringLiteral("Second"));
        QCOMPARE(third.copies, 2);
        QCOMPARE(jobs.size(), 1);
        logged = WaitForLog(JobIdOf(jobs[0]));
        QCOMPARE(logged.queue, QStringLiteral("Second"));
        QCOMPARE(logged.copies, 2);
    }

    void printRangeCannotBeChosen() {
        // Qt enables some of them again when another printer is chosen.
        QStringList selectable;
        driver_->Answer(AcceptPrint(0, {}, [&](QPrintDialog* d) {
            selectable << SelectableRangeControls(d, QStringLiteral("shown"));
            auto* printers = d->findChild<QComboBox*>(QStringLiteral("printers"));
            for (const QString& name : {QStringLiteral("Second"), QStringLiteral("PDF")}) {
                printers->setCurrentIndex(printers->findText(name));
                selectable << SelectableRangeControls(d, QStringLiteral("after ") + name);
            }
        }));
        AddBlocks(40);
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QVERIFY2(selectable.isEmpty(), qPrintable(selectable.join(QStringLiteral(", "))));
        QCOMPARE(jobs.size(), 1);
        const PrintedText printed = ReadPdf(jobs[0]);
        QVERIFY(printed.pages >= 4);
        VerifyTextAndFrame(printed, ReportText());
    }

    void printReportSaysWhetherAJobWasSent() {
        poverka::ReportPrinter printer(form_.get());
        const QString report = ReportText();
        driver_->Answer(CancelPrint());
        QStringList before = SpoolDocuments();
        QVERIFY(!printer.PrintReport(report));
        VerifyModalsAnswered();
        QCOMPARE(SpoolDocuments(), before);

        driver_->Answer(AcceptPrint());
        QVERIFY(printer.PrintReport(report));
        VerifyModalsAnswered();
        QCOMPARE(SpoolDocuments().size(), before.size() + 1);
    }

    // A printed report is kept: closing asks nothing afterwards; a cancelled
    // print keeps the question.
    void printedReportClosesWithoutAQuestion() {
        AddBlocks(2);
        QCOMPARE(form_->UnkeptBlocks(), std::size_t{2});
        driver_->Answer(CancelPrint());
        QVERIFY(ClickPrint().isEmpty());
        VerifyModalsAnswered();
        QCOMPARE(form_->UnkeptBlocks(), std::size_t{2});
        driver_->Answer(AcceptPrint());
        QCOMPARE(ClickPrint().size(), 1);
        VerifyModalsAnswered();
        QCOMPARE(form_->UnkeptBlocks(), std::size_t{0});
        QVERIFY(form_->close());
        VerifyModalsAnswered();
    }

    void secondPrintWhileAJobRunsIsRefused() {
        AddBlocks(40);
        const QString report = ReportText();
        QString message;
        QPointer<QPrintDialog> firstDialog;
        // Once the first dialog is gone the job is being produced; the click
        // lands between two of its pages.
        auto* clicker = new QTimer(form_.get());
        connect(clicker, &QTimer::timeout, this, [&, clicker] {
            if (!firstDialog.isNull()) return;
            clicker->stop();
            Button("Button6")->click();
        });
        driver_->Answer(AcceptPrint(0, {}, [&](QPrintDialog* d) {
            firstDialog = d;
            clicker->start(0);
        }));
        driver_->Answer(AcceptPrint(4));
        driver_->Answer(CloseErrorBox(&message));
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QCOMPARE(message, QStringLiteral("Printing in progress."));
        // The running job went on to its end, undisturbed.
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(WaitForLog(JobIdOf(jobs[0])).copies, 1);
        const PrintedText printed = ReadPdf(jobs[0]);
        QVERIFY(printed.pages >= 4);
        VerifyTextAndFrame(printed, report);
    }

    // A queue that rejects jobs: the box says so, nothing counts as printed.
    void rejectedJobIsNotKept() {
        const QString sock = qEnvironmentVariable("CUPS_SERVER");
        QProcess::execute(QStringLiteral("cupsreject"), {QStringLiteral("-h"), sock, QStringLiteral("PDF")});
        AddBlocks(2);
        QString message;
        driver_->Answer(AcceptPrint());
        driver_->Answer(CloseErrorBox(&message));
        const QStringList jobs = ClickPrint();
        QProcess::execute(QStringLiteral("cupsaccept"), {QStringLiteral("-h"), sock, QStringLiteral("PDF")});
        VerifyModalsAnswered();
        QVERIFY2(message.startsWith(QStringLiteral("Отчет не напечатан: задание не принято: ")),
                 qPrintable(message));
        QVERIFY(jobs.isEmpty());
        QCOMPARE(form_->UnkeptBlocks(), std::size_t{2});
    }

    // While pages are painted ">В отчет" cannot be clicked; a block taken
    // meanwhile all the same is not in the job and stays unkept.
    void blockTakenWhilePrintingStaysUnkept() {
        AddBlocks(200);
        QPointer<QPrintDialog> dialog;
        bool disabledMeanwhile = false;
        auto* taker = new QTimer(form_.get());
        connect(taker, &QTimer::timeout, this, [&, taker] {
            if (!dialog.isNull()) return;
            taker->stop();
            disabledMeanwhile = !Button("Button4")->isEnabled();
            windowtest::StoreReadings(*form_);
            form_->Button4Click();
        });
        driver_->Answer(AcceptPrint(0, {}, [&](QPrintDialog* d) {
            dialog = d;
            taker->start(0);
        }));
        const QStringList jobs = ClickPrint();
        VerifyModalsAnswered();
        QVERIFY(disabledMeanwhile);
        QVERIFY(Button("Button4")->isEnabled());
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(form_->UnkeptBlocks(), std::size_t{1});
        QString question;
        driver_->Answer([&](QWidget* w) {
            question = windowtest::ModalGuard::TextOf(w);
            qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
        });
        QVERIFY(!form_->close());
        VerifyModalsAnswered();
        QCOMPARE(question, QStringLiteral("Отчет не напечатан и не сохранен. Закрыть программу?"));
    }

    void printerThatCannotBeOpenedLeavesNoJob() {
        // The print engine cannot create the file it draws into.
        const QByteArray tmpdir = qgetenv("TMPDIR");
        const bool hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");
        auto restore = [=] {
            if (hadTmpdir)
                qputenv("TMPDIR", tmpdir);
            else
                qunsetenv("TMPDIR");
        };
        QString message;
        driver_->Answer(AcceptPrint(0, {}, [](QPrintDialog*) {
            qputenv("TMPDIR", QByteArrayLiteral("/nonexistent/poverka-print-test"));
        }));
        driver_->Answer(CloseErrorBox(&message, restore));
        const QStringList jobs = ClickPrint();
        restore();
        VerifyModalsAnswered();
        QCOMPARE(message, QStringLiteral("Printer selected is not valid."));
        QVERIFY(jobs.isEmpty());

        // Nothing was left half-open: the next request prints normally.
        driver_->Answer(AcceptPrint());
        QCOMPARE(ClickPrint().size(), 1);
        VerifyModalsAnswered();
    }
};

QTEST_MAIN(PrintTest)
#include "test_print.moc"
