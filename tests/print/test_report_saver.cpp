// Saving the report as a file: the PDF read back with poppler's tools, the
// text byte for byte, the save dialog's answer turned into a file, and
// failures that leave no partial file behind.

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPrinter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>

#include "ReportPrinter.h"
#include "ReportSaver.h"
#include "verification.h"
#include "print_support.h"
#include "test_platform.h"
#include "window_fixture.h"

using namespace printtest;
using poverka::ReportSaver;

namespace {

// A report as the window builds it: header, blocks with an empty line
// between them, a line wider than the page and texts that look like markup.
QString SampleReport(int blocks) {
    QString text = QStringLiteral(
        "                     ОТЧЕТ О ПОВЕРКЕ\n"
        "Дата: 5.3.2024\n"
        "\n");
    // Devices are numbered from 1001. The wide line comes with the second block only, so
    // SampleReport(1) has none; it is 40 times 6 characters less the trimmed space, 239 in all.
    for (int b = 1; b <= blocks; ++b) {
        text += QStringLiteral("Погрешность при измерении: RK371 № %1\n").arg(1000 + b);
        text += QStringLiteral("времени = 0,01%  расхода = -0,02%  & <b>частоты</b> = 0,00%\n");
        if (b == 2) text += QStringLiteral("серия ").repeated(40).trimmed() + QLatin1Char('\n');
        text += QStringLiteral("ЭБ годен к эксплуатации\n\n");
    }
    return text;
}

// The result is empty both for an empty file and for one that cannot be opened.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The rows of pdffonts, cut at the columns its dashed line marks.
QList<QStringList> FontRows(const QString& pdf) {
    const QStringList out = Run(QStringLiteral("pdffonts"), {pdf}).split(QLatin1Char('\n'));
    QList<QStringList> rows;
    if (out.size() < 2) return rows;
    QList<std::pair<int, int>> columns;
    static const QRegularExpression dashes(QStringLiteral("-+"));
    // Each run of dashes gives one column as start and width: "---- ---" gives {0, 4} and {5, 3}.
    // Cutting by position keeps together a value that has spaces in it, which splitting at spaces
    // would not.
    for (auto it = dashes.globalMatch(out[1]); it.hasNext();) {
        const auto m = it.next();
        columns.append({static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength())});
    }
    for (qsizetype i = 2; i < out.size(); ++i) {
        if (out[i].trimmed().isEmpty()) continue;
        QStringList row;
        // mid() past the end of a short row gives an empty string, so a row has as many fields as
        // there are columns.
        for (const auto& [start, length] : columns) row << out[i].mid(start, length).trimmed();
        rows << row;
    }
    return rows;
}

// In bytes. The old file of the full disk test has to fit below it and the new report has to go
// well beyond it.
constexpr std::uint64_t kFileSizeLimit = 8192;

// Hidden files are listed too, so a temporary file left behind under a dot name would show up.
// Folders are not listed.
QStringList FilesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

class ReportSaverTest : public QObject {
    Q_OBJECT

  private:
    // One folder serves all the tests of the class, so each of them relies on cleanup() having
    // emptied it.
    QTemporaryDir dir_;

    QString Path(const QString& name) const { return dir_.filePath(name); }

  private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    // Runs after each test and after each data row. It removes files only; a test that makes a
    // subfolder in dir_ has to remove it itself.
    void cleanup() {
        for (const QString& f : FilesIn(dir_.path())) QFile::remove(Path(f));
    }

    // Writes a long report and reads it back with several tools: the words and their places, the
    // fonts, then the document's title and metadata.
    void pdfHoldsThePrintedPagesAsPdfA() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        const QString report = SampleReport(60);
        const QString pdf = Path(QStringLiteral("report.pdf"));
        ReportSaver::WriteReportPdf(report, pdf);

        // Every line, in order and whole, over several A4 pages; the text
        // starts at the top-left corner of the page, which is all printable.
        const PrintedText printed = ReadPdf(pdf);
        QVERIFY2(printed.pages >= 3, qPrintable(QString::number(printed.pages)));
        // A4 in whole points: 210 mm is 595.3 pt and 297 mm is 841.9 pt.
        QCOMPARE(printed.pageWidth, 595.0);
        QCOMPARE(printed.pageHeight, 842.0);
        QStringList expected;
        // Lines without words are left out of the expectation.
        for (const QString& line : report.split(QLatin1Char('\n')))
            if (!Words(line).isEmpty()) expected << Words(line);
        // The line wider than the page goes on over the next printed lines.
        const QStringList lines = printed.AllLines();
        // Spaces are dropped on both sides because a wrapped line breaks where the report has a
        // space. What remains proves that no character is lost, repeated or moved, the wide line
        // included.
        QCOMPARE(WithoutSpaces(lines.join(QString())), WithoutSpaces(report));
        // The second comparison goes line by line. The wide line is taken out of both sides, since
        // the number of its pieces depends on the wrapping. Each piece has to start with a whole
        // "серия", so a break inside the word would show up here as an extra line.
        QStringList unwrapped;
        for (const QString& line : lines)
            if (!line.startsWith(QStringLiteral("серия"))) unwrapped << line;
        expected.removeIf([](const QString& l) { return l.startsWith(QStringLiteral("серия")); });
        QCOMPARE(unwrapped, expected);
        // By now expected has lost the wide line, so the difference in size is the number of its
        // pieces: its 239 characters have to take at least three printed lines.
        QVERIFY(lines.size() >= expected.size() + 3);
        // The title line is indented by 21 spaces, so it can only show where the top border is.
        // The left border is measured below on the date, which starts its line.
        const Word& title = printed.words[0];
        QCOMPARE(title.text, QStringLiteral("ОТЧЕТ"));
        // The text starts at the quarter-inch border, 18 pt from the top-left.
        QVERIFY2(title.yMin >= 18 && title.yMin < 19.5, qPrintable(QString::number(title.yMin)));
        // Words 0 to 2 are the three words of the title, so word 3 is the first one of the second
        // line.
        const Word& date = printed.words[3];
        QCOMPARE(date.text, QStringLiteral("Дата:"));
        QVERIFY2(date.xMin >= 18 && date.xMin < 18.5, qPrintable(QString::number(date.xMin)));

        // The report font, embedded.
        const QList<QStringList> fonts = FontRows(pdf);
        // With no rows the loop below would check nothing and pass.
        QVERIFY(!fonts.isEmpty());
        for (const QStringList& row : fonts) {
            // The name is searched for rather than compared, because an embedded subset carries a
            // prefix of letters and a plus sign before the font's name.
            QVERIFY2(row.value(0).contains(QStringLiteral("LiberationMono")) ||
                         row.value(0).contains(QStringLiteral("CourierNew")),
                     qPrintable(row.join(QLatin1Char('|'))));
            // Column 3 of pdffonts is "emb", after the name, the type and the encoding.
            QCOMPARE(row.value(3), QStringLiteral("yes"));
        }

        // The title, and PDF/A-1b in the document's XMP metadata.
        const QString info = Run(QStringLiteral("pdfinfo"), {pdf});
        // pdfinfo prints one property per line; the multiline option lets ^ and $ match at each of
        // them instead of only at the ends of the output.
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("^Title: +Отчет о поверке$"),
                                                  QRegularExpression::MultilineOption)),
                 qPrintable(info));
        const QString meta = Run(QStringLiteral("pdfinfo"), {QStringLiteral("-meta"), pdf});
        // XMP may hold the value as an element, pdfaid:part>1, or as an attribute,
        // pdfaid:part="1". The pattern takes either form.
        QVERIFY2(meta.contains(QRegularExpression(QStringLiteral("pdfaid:part(>|=\")1"))),
                 qPrintable(meta));
        QVERIFY2(meta.contains(QRegularExpression(QStringLiteral("pdfaid:conformance(>|=\")B"))),
                 qPrintable(meta));
        // The version needs at least two numbers: 1.2 and 1.2.3 both match, 1 alone does not.
        QVERIFY2(info.contains(QRegularExpression(QStringLiteral("^Creator: +poverka \\d+\\.\\d+[.\\d]*$"),
                                                  QRegularExpression::MultilineOption)),
                 qPrintable(info));
    }

    // A report of real blocks: no block is split over a page break, and
    // every page carries its number at its foot, inside the border.
    void blocksStayWholeOnNumberedPages() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        poverka::Verification v;
        v.AppendReportHeader(poverka::Date{5, 3, 2024});
        // Devices 1001 to 1100, enough blocks to make page breaks fall at many of them.
        for (int b = 1; b <= 100; ++b) v.AppendReportBlock(std::to_string(1000 + b));
        const QString report = QString::fromStdString(v.report.Text());
        const QString pdf = Path(QStringLiteral("blocks.pdf"));
        ReportSaver::WriteReportPdf(report, pdf);
        const PrintedText printed = ReadPdf(pdf);
        QVERIFY2(printed.pages >= 3, qPrintable(QString::number(printed.pages)));
        QCOMPARE(WithoutSpaces(printed.AllLines().join(QString())), WithoutSpaces(report));
        // Pages are counted from 0 here and from 1 in the footer: on the first of three pages the
        // footer reads "Стр. 1 из 3".
        for (int page = 0; page < printed.pages; ++page) {
            const auto at = static_cast<std::size_t>(page);
            QCOMPARE(printed.footers[at],
                     QStringLiteral("Стр. %1 из %2").arg(page + 1).arg(printed.pages));
            const QStringList& lines = printed.pageLines[at];
            // The first page starts with the report header instead of a block. Any later page has
            // to open with a block's first line, and every page has to end with a block's last
            // line, the one starting with "ЭБ "; a block cut by a page break would fail one of the
            // two.
            if (page > 0)
                QVERIFY2(lines.value(0).startsWith(QStringLiteral("Погрешность при измерении")),
                         qPrintable(lines.value(0)));
            QVERIFY2(lines.last().startsWith(QStringLiteral("ЭБ ")), qPrintable(lines.last()));
        }
        // The footer stands above the bottom border.
        const QString box = Run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf,
                                                             QStringLiteral("-")});
        // In the -bbox output yMax is the last attribute before the word itself, so the capture is
        // the bottom edge of "Стр.", measured downwards from the top of the page.
        QRegularExpressionMatchIterator words = QRegularExpression(
            QStringLiteral("yMax=\"([\\d.]+)\">Стр\\.</word>")).globalMatch(box);
        int footers = 0;
        for (; words.hasNext(); ++footers) {
            // On an A4 page of 842 pt the border is at 824, so the bottom of the footer may lie
            // between 804 and 824.5.
            const double bottom = words.next().captured(1).toDouble();
            QVERIFY2(bottom <= printed.pageHeight - 18 + 0.5, qPrintable(QString::number(bottom)));
            QVERIFY2(bottom >= printed.pageHeight - 18 - 20, qPrintable(QString::number(bottom)));
        }
        // Without this count a pattern that matched nothing would let the loop pass unnoticed.
        QCOMPARE(footers, printed.pages);
    }

    void linesTallerThanThePageGetAPageEach() {
        if (const char* why = testplatform::NoPopplerTools()) QSKIP(why);
        // A page lower than one line of the report font: each line goes on a
        // page of its own, and none is lost.
        const QString pdf = Path(QStringLiteral("strip.pdf"));
        // The printer is set up here and handed to PaintPages directly, because WriteReportPdf
        // takes no paper size.
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        printer.setPageSize(QPageSize(QSizeF(200, 11), QPageSize::Point));
        // The result is the number of pages painted. The newline that ends the text must not add a
        // fourth, empty one.
        QCOMPARE(poverka::ReportPrinter::PaintPages(printer, QStringLiteral("один\nдва\nтри\n")), 3);
        const PrintedText printed = ReadPdf(pdf);
        QCOMPARE(printed.pages, 3);
        QCOMPARE(printed.pageLines, (std::vector<QStringList>{{QStringLiteral("один")},
                                                              {QStringLiteral("два")},
                                                              {QStringLiteral("три")}}));
    }

    void pdfPaperFollowsTheLocale() {
        // The object has to outlive the writing of the PDF, whose paper follows the locale in
        // force at that moment.
        const testplatform::LetterPaperLocale letter;
        if (!letter.unavailable.empty()) QSKIP(letter.unavailable.c_str());
        QCOMPARE(ReportSaver::LocalePaperSize().id(), QPageSize::Letter);
        const QString pdf = Path(QStringLiteral("letter.pdf"));
        ReportSaver::WriteReportPdf(SampleReport(1), pdf);
        const PrintedText printed = ReadPdf(pdf);
        // Letter is 8.5 by 11 inches; at 72 points to the inch that makes 612 by 792.
        QCOMPARE(printed.pageWidth, 612.0);
        QCOMPARE(printed.pageHeight, 792.0);
    }

    void textIsUtf8WithOneLinePerReportLine_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QByteArray>("bytes");
        // The expected bytes are spelled out instead of being converted by Qt. Leading, doubled
        // and trailing spaces, the empty line and the texts that look like markup all have to come
        // through unchanged.
        QTest::newRow("report lines") << QStringLiteral("ОТЧЕТ\n\n  два  пробела  \n&amp; <br>\n")
                                      << QByteArray("\xd0\x9e\xd0\xa2\xd0\xa7\xd0\x95\xd0\xa2\n\n"
                                                    "  \xd0\xb4\xd0\xb2\xd0\xb0  "
                                                    "\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb1\xd0\xb5"
                                                    "\xd0\xbb\xd0\xb0  \n&amp; <br>\n");
        // A last line without a newline gets one.
        QTest::newRow("last line ended") << QStringLiteral("a\nb") << QByteArray("a\nb\n");
        // An empty report has no line to end, so no newline is added and the file has no bytes.
        QTest::newRow("empty report") << QString() << QByteArray();
    }
    void textIsUtf8WithOneLinePerReportLine() {
        QFETCH(QString, report);
        QFETCH(QByteArray, bytes);
        const QString path = Path(QStringLiteral("report.txt"));
        ReportSaver::WriteReportText(report, path);
        QCOMPARE(ReadAll(path), bytes);
    }

    void dialogAnswerDecidesFormatAndName_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("saved");
        const QString pdf = ReportSaver::kPdfFilter;
        const QString text = ReportSaver::kTextFilter;
        QTest::newRow("proposed name") << "Отчет о поверке 5.3.2024.pdf" << pdf
                                       << "Отчет о поверке 5.3.2024.pdf";
        // With no suffix typed, the chosen filter supplies it.
        QTest::newRow("no suffix, PDF") << "отчет" << pdf << "отчет.pdf";
        QTest::newRow("no suffix, text") << "отчет" << text << "отчет.txt";
        // Taking everything after the last dot as the suffix would find "2024" here. The date has
        // to stay and .txt has to be appended to it.
        QTest::newRow("a date is no suffix") << "Отчет о поверке 5.3.2024" << text
                                             << "Отчет о поверке 5.3.2024.txt";
        // The filter wins over a typed suffix of the other format, and that suffix is replaced,
        // not followed by a second one.
        QTest::newRow("the other suffix, text") << "отчет.pdf" << text << "отчет.txt";
        QTest::newRow("the other suffix, PDF") << "отчет.txt" << pdf << "отчет.pdf";
        // Case does not matter when the suffix is compared, and the name is kept as it was typed.
        QTest::newRow("suffix in capitals") << "ОТЧЕТ.TXT" << text << "ОТЧЕТ.TXT";
        // An empty filter leaves the decision to the suffix; with neither of them the report
        // becomes a PDF.
        QTest::newRow("no filter told, text suffix") << "отчет.txt" << QString() << "отчет.txt";
        QTest::newRow("no filter told, no suffix") << "отчет" << QString() << "отчет.pdf";
    }
    void dialogAnswerDecidesFormatAndName() {
        QFETCH(QString, typed);
        QFETCH(QString, filter);
        QFETCH(QString, saved);
        ReportSaver saver(nullptr);
        // Stands in for the real dialog and answers at once with the row's name and filter. It
        // captures by reference, so it may only be called while this test's locals live.
        saver.SetDialog([&](QWidget*, const QString&, const QStringList&) {
            return ReportSaver::Choice{Path(typed), filter};
        });
        const QString report = SampleReport(1);
        QVERIFY(saver.SaveReport(report, 5, 3, 2024));
        // Exactly one file: nothing may remain under the typed name when the saved name differs
        // from it.
        QCOMPARE(FilesIn(dir_.path()), QStringList{saved});
        const QByteArray bytes = ReadAll(Path(saved));
        // A PDF is recognised by its signature alone. The text can be compared whole, because the
        // sample already ends with a newline and the writer adds none.
        if (saved.endsWith(QStringLiteral(".pdf")))
            QVERIFY(bytes.startsWith("%PDF-"));
        else
            QCOMPARE(bytes, report.toUtf8());
    }

    void desktopDialogStartsInDocumentsWithTheReportDate() {
        if (const char* why = testplatform::NoXdgUserDirs()) QSKIP(why);
        // The Documents folder as the desktop names it (xdg-user-dirs).
        QTemporaryDir config;
        const QString documents = Path(QStringLiteral("Документы"));
        QVERIFY(QDir().mkpath(documents));
        QFile dirs(config.filePath(QStringLiteral("user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write(QStringLiteral("XDG_DOCUMENTS_DIR=\"%1\"\n").arg(documents).toUtf8());
        dirs.close();
        // The value and whether it was set are kept apart, since an unset variable and an empty
        // one both read as an empty array.
        const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
        const bool hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        // Restored by a destructor because a failed QVERIFY or QCOMPARE returns from the test at
        // once; the tests after it would otherwise run with the changed variable.
        struct Restore {
            QByteArray value;
            bool had;
            ~Restore() {
                if (had)
                    qputenv("XDG_CONFIG_HOME", value);
                else
                    qunsetenv("XDG_CONFIG_HOME");
            }
        } restore{configHome, hadConfigHome};

        struct Shown {
            QString folder;
            QStringList files;
            QStringList filters;
            QString filter;
        };
        // Builds the handler that runs while the dialog is open: it records what the dialog offers
        // first, and only then lets `then` change or close it. The pointer and `then` are copied
        // into the handler, so the Shown it writes to has to outlive the dialog.
        auto answer = [](Shown* shown, std::function<void(QFileDialog*)> then) {
            return [=](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                QVERIFY2(dialog != nullptr, qPrintable(windowtest::ModalGuard::TextOf(w)));
                *shown = {dialog->directory().absolutePath(), dialog->selectedFiles(),
                          dialog->nameFilters(), dialog->selectedNameFilter()};
                then(dialog);
            };
        };
        QWidget parent;
        ReportSaver saver(&parent);
        windowtest::ModalGuard driver;
        const QString report = SampleReport(1);

        // Cancel: nothing written.
        Shown first;
        // The answer is set up before SaveReport, which does not return until the dialog is
        // closed.
        driver.Answer(answer(&first, [](QFileDialog* d) { d->reject(); }));
        QVERIFY(!saver.SaveReport(report, 5, 3, 2024));
        QCOMPARE(first.folder, documents);
        QCOMPARE(first.files,
                 QStringList{documents + QStringLiteral("/Отчет о поверке 5.3.2024.pdf")});
        QCOMPARE(first.filters, (QStringList{QStringLiteral("PDF (*.pdf)"),
                                             QStringLiteral("Текст (*.txt)")}));
        QCOMPARE(first.filter, QStringLiteral("PDF (*.pdf)"));
        QCOMPARE(FilesIn(documents), QStringList());

        // A name typed with no suffix and the text filter chosen.
        Shown second;
        driver.Answer(answer(&second, [&](QFileDialog* d) {
            d->selectNameFilter(ReportSaver::kTextFilter);
            d->selectFile(QStringLiteral("смена"));
            // accept() is protected in QFileDialog but public in QDialog; being virtual, it still
            // runs the file dialog's own version.
            static_cast<QDialog*>(d)->accept();  // QFileDialog's own, as "Save" does
        }));
        QVERIFY(saver.SaveReport(report, 5, 3, 2024));
        QVERIFY2(driver.Answered() && driver.unexpected.isEmpty(),
                 qPrintable(driver.unexpected.join(QStringLiteral("; "))));
        QCOMPARE(FilesIn(documents), QStringList{QStringLiteral("смена.txt")});
        QCOMPARE(ReadAll(documents + QStringLiteral("/смена.txt")), report.toUtf8());
        // cleanup() removes files only, so the folder goes here.
        QDir(documents).removeRecursively();
    }

    void saveIntoAMissingFolderLeavesNoFile_data() {
        QTest::addColumn<bool>("pdf");
        QTest::newRow("PDF") << true;
        QTest::newRow("text") << false;
    }
    void saveIntoAMissingFolderLeavesNoFile() {
        QFETCH(bool, pdf);
        // Only the name is made here; the folder is never created.
        const QString folder = Path(QStringLiteral("нет такой папки"));
        // Both rows use the same .pdf name: the function called decides the format, not the
        // suffix.
        const QString path = folder + QStringLiteral("/отчет.pdf");
        // Stays empty when nothing is thrown, which then fails the comparison below.
        QString message;
        try {
            if (pdf)
                ReportSaver::WriteReportPdf(SampleReport(1), path);
            else
                ReportSaver::WriteReportText(SampleReport(1), path);
        } catch (const poverka::ESaveError& e) {
            message = QString::fromStdString(e.what());
        }
        QCOMPARE(message, QStringLiteral("Не удалось сохранить отчет в файл «%1»: No such file or "
                                         "directory.")
                              .arg(QDir::toNativeSeparators(path)));
        // The writer must not create the missing folder, nor leave a temporary file in the one
        // above it.
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(FilesIn(dir_.path()), QStringList());
    }

    void fullDiskKeepsTheOldFileAsItWas_data() {
        QTest::addColumn<bool>("pdf");
        QTest::addColumn<QString>("reason");
        // The PDF is made in a temporary file first; its writer says that a
        // write failed, not why.
        QTest::newRow("PDF") << true << QStringLiteral("PDF не создан");
        QTest::newRow("text") << false << QStringLiteral("File too large");
    }
    void fullDiskKeepsTheOldFileAsItWas() {
        if (const char* why = testplatform::FileSizeLimit::Unavailable()) QSKIP(why);
        QFETCH(bool, pdf);
        QFETCH(QString, reason);
        const QString path = Path(QStringLiteral("отчет.pdf"));
        // The old file is 15 bytes long, seven Cyrillic letters of two bytes each and a newline.
        // It is written before the limit is in force.
        ReportSaver::WriteReportText(QStringLiteral("прежний\n"), path);
        const QString report = SampleReport(200);
        // More than 16384 bytes, so the text cannot fit under the limit and some write has to
        // fail.
        QVERIFY(static_cast<std::uint64_t>(report.toUtf8().size()) > 2 * kFileSizeLimit);
        QString message;
        {
            // Writes beyond the limit fail (EFBIG), as on a full disk.
            const testplatform::FileSizeLimit limit(kFileSizeLimit);
            // The exception is caught inside the limit's scope and only the message leaves it, so
            // the checks below run with the limit lifted.
            try {
                if (pdf)
                    ReportSaver::WriteReportPdf(report, path);
                else
                    ReportSaver::WriteReportText(report, path);
            } catch (const poverka::ESaveError& e) {
                message = QString::fromStdString(e.what());
            }
        }
        QVERIFY2(message ==
                     QStringLiteral("Не удалось сохранить отчет в файл «%1»: %2.").arg(path, reason),
                 qPrintable(message));
        // The failed save must neither cut short nor replace the old file, and it must leave no
        // second file beside it.
        QCOMPARE(ReadAll(path), QByteArray("прежний\n"));
        QCOMPARE(FilesIn(dir_.path()), QStringList{QStringLiteral("отчет.pdf")});
    }
};

QTEST_MAIN(ReportSaverTest)
#include "test_report_saver.moc"
