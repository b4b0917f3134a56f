#include "ReportPrinter.h"

#include <QAbstractPrintDialog>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "PrintSystem.h"
#include "PageFlow.h"
#include "errors.h"
#include "poverka_version.h"
#include "verification.h"

namespace poverka {

namespace {

constexpr const char* kNoDefaultPrinter = "There is no default printer currently selected";
constexpr const char* kPrintingInProgress = "Printing in progress";
constexpr const char* kPrinterNotValid = "Printer selected is not valid";

// The reasons a job that was started is not printed.
[[noreturn]] void ThrowNotPrinted(const std::string& reason) {
    throw EPrinterError("Отчет не напечатан: " + reason);
}

// "No printer" and "the print system failed" look alike to Qt; libcups'
// last status tells them apart.
void ThrowIfCupsFailed() {
    const std::optional<print_system::Failure> failure = print_system::LastFailure();
    if (!failure) return;
    const std::string text = failure->text.empty() ? "A CUPS function failed" : failure->text;
    throw EPrinterError("CUPS Error.  Code: " + std::to_string(failure->code) + ".\n" + text);
}

void CopySettings(const QPrinter& from, QPrinter& to) {
    to.setPrinterName(from.printerName());
    to.setPageLayout(from.pageLayout());
    to.setCopyCount(from.copyCount());
    to.setCollateCopies(from.collateCopies());
    to.setDuplex(from.duplex());
    to.setColorMode(from.colorMode());
    to.setPageOrder(from.pageOrder());
    print_system::CopyJobOptions(from, to);
}

// One laid-out printed line: its paragraph and its number within it.
struct PrintedLine {
    std::size_t paragraph;
    int line;
};

}  // namespace

QFont ReportPrinter::ReportFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setFamilies({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")});
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSize(10);
    return font;
}

ReportPrinter::ReportPrinter(QWidget* dialogParent) : dialogParent_(dialogParent) {}

ReportPrinter::~ReportPrinter() = default;

std::shared_ptr<QPrinter> ReportPrinter::FindDefaultPrinter() const {
    const QPrinterInfo info = QPrinterInfo::defaultPrinter();
    if (info.isNull()) {
        ThrowIfCupsFailed();
        throw EPrinterError(kNoDefaultPrinter);
    }
    auto printer = std::make_shared<QPrinter>(info, QPrinter::HighResolution);
    if (!printer->isValid()) throw EPrinterError(kNoDefaultPrinter);
    return printer;
}

bool ReportPrinter::PrintReport(const QString& reportText) {
    if (!current_) current_ = FindDefaultPrinter();

    // The dialog works on a copy, so Cancel leaves the current printer and
    // its settings exactly as they were.
    auto chosen = std::make_shared<QPrinter>(QPrinter::HighResolution);
    CopySettings(*current_, *chosen);
    chosen->setPrintRange(QPrinter::AllPages);
    {
        QPrintDialog dialog(chosen.get(), dialogParent_);
        dialog.setOptions(QAbstractPrintDialog::PrintShowPageSize |
                          QAbstractPrintDialog::PrintCollateCopies);
        // The whole report is one job: no pages or selection to choose.
        print_system::FixPrintRangeToAllPages(dialog);
        dialog.setWindowModality(Qt::ApplicationModal);
        if (dialog.exec() != QDialog::Accepted) return false;
    }
    // A job being produced keeps its printer; the refused request changes
    // nothing.
    if (printing_) throw EPrinterError(kPrintingInProgress);
    chosen->setPrintRange(QPrinter::AllPages);
    current_ = chosen;

    std::shared_ptr<QPrinter> printer = current_;
    // The job goes to the chosen queue, never to a file.
    printer->setOutputFileName(QString());
    PrintJob(*printer, reportText);
    return true;
}

void ReportPrinter::PrintJob(QPrinter& printer, const QString& reportText) {
    printing_ = true;
    lastJobPages_ = 0;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{printing_};
    // Ticks and clicks go on while the job is produced.
    // The job is handed to the scheduler when the painter ends; Qt does not
    // say when the scheduler refuses it, libcups' last status does.
    const std::optional<print_system::Failure> before = print_system::LastFailure();
    lastJobPages_ = PaintPages(printer, reportText, [] { QCoreApplication::processEvents(); });
    const std::optional<print_system::Failure> after = print_system::LastFailure();
    if (after && (!before || before->code != after->code || before->text != after->text))
        ThrowNotPrinted("задание не принято: " +
                        (after->text.empty() ? "CUPS " + std::to_string(after->code) : after->text));
}

int ReportPrinter::PaintPages(QPrinter& printer, const QString& reportText,
                              const std::function<void()>& afterPage) {
    printer.setDocName(kJobName);
    printer.setCreator(QStringLiteral("poverka " POVERKA_VERSION));
    // The page frame is the printable area: painting starts at its top-left
    // and no margin is added inside it.
    printer.setFullPage(false);
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);

    if (!printer.isValid()) throw EPrinterError(kPrinterNotValid);
    QPainter painter;
    if (!painter.begin(&printer)) throw EPrinterError(kPrinterNotValid);

    // Frame in twentieths of a point, truncated, then back to device pixels.
    const QRect printable = printer.pageRect(QPrinter::DevicePixel).toRect();
    const int dpiX = printer.logicalDpiX();
    const int dpiY = printer.logicalDpiY();
    const long long twipsW = static_cast<long long>(printable.width()) * 1440 / dpiX;
    const long long twipsH = static_cast<long long>(printable.height()) * 1440 / dpiY;
    const qreal frameW = static_cast<qreal>(twipsW) * dpiX / 1440.0;
    // Lines are whole device pixels high, so only whole pixels of the frame
    // can hold them.
    const int frameH = static_cast<int>(twipsH * dpiY / 1440);

    // A text ending in a line break, as the report always does, has an
    // empty last paragraph: it holds no character and opens no page.
    QStringList paragraphs = reportText.split(QLatin1Char('\n'));
    if (paragraphs.last().isEmpty()) paragraphs.removeLast();

    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFont font(ReportFont(), &printer);
    // Each page's number stands at its foot, inside the frame, below the
    // lines of the report.
    const QFontMetricsF footerMetrics(font, &printer);
    const int footerHeight = static_cast<int>(std::ceil(footerMetrics.height()));
    const int linesHeight = std::max(1, frameH - footerHeight);

    // The whole report is laid out first: the footer names the page count.
    const QString blockStart = QString::fromUtf8(kBlockFirstLine.data(),
                                                 static_cast<qsizetype>(kBlockFirstLine.size()));
    const QString title =
        QString::fromUtf8(kReportTitle.data(), static_cast<qsizetype>(kReportTitle.size()));
    const QString datePrefix = QString::fromUtf8(kReportDatePrefix.data(),
                                                 static_cast<qsizetype>(kReportDatePrefix.size()));
    std::vector<std::unique_ptr<QTextLayout>> layouts(static_cast<std::size_t>(paragraphs.size()));
    std::vector<PrintedLine> lines;
    std::vector<int> heights;
    std::vector<int> tops;
    // A block's lines form one group, begun by its first line; the header
    // is the first group.
    std::vector<std::size_t> groups;
    std::size_t group = 0;
    int y = 0;
    for (std::size_t p = 0; p < layouts.size(); ++p) {
        const QString& paragraph = paragraphs[static_cast<qsizetype>(p)];
        // A heading stays with the block that follows it.
        const bool afterHeading =
            p > 0 && paragraphs[static_cast<qsizetype>(p - 1)].startsWith(datePrefix);
        if (paragraph == title || (paragraph == blockStart && !afterHeading)) group = p;
        auto layout = std::make_unique<QTextLayout>(paragraph, font, &printer);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(frameW);
            line.setPosition(QPointF(0, y));
            // Qt gives line heights in whole pixels already.
            const int height = static_cast<int>(std::ceil(line.height()));
            lines.push_back({p, line.lineNumber()});
            heights.push_back(height);
            tops.push_back(y);
            groups.push_back(group);
            y += height;
        }
        layout->endLayout();
        layouts[p] = std::move(layout);
    }
    const std::vector<PageLines> flow = FlowPages(heights, linesHeight, groups);
    const int pages = static_cast<int>(flow.size());

    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
        const PageLines& at = flow[static_cast<std::size_t>(page)];
        const int pageTop = at.first < tops.size() ? tops[at.first] : y;
        for (std::size_t i = at.first; i < at.last; ++i)
            layouts[lines[i].paragraph]->lineAt(lines[i].line).draw(&painter,
                                                                    QPointF(0, -pageTop));
        painter.drawText(QRectF(0, frameH - footerHeight, frameW, footerHeight),
                         Qt::AlignHCenter | Qt::AlignBottom,
                         QStringLiteral("Стр. %1 из %2").arg(page + 1).arg(pages));
        // Paragraphs wholly printed are not needed again.
        if (at.last < lines.size())
            for (std::size_t p = at.first < lines.size() ? lines[at.first].paragraph : 0;
                 p < lines[at.last].paragraph; ++p)
                layouts[p].reset();
        if (page + 1 < pages && !printer.newPage())
            ThrowNotPrinted("страница " + std::to_string(page + 2) + " не начата");
        if (afterPage) afterPage();
    }
    if (!painter.end()) ThrowNotPrinted("задание не завершено");
    if (printer.printerState() == QPrinter::Error || printer.printerState() == QPrinter::Aborted)
        ThrowNotPrinted("задание прервано");
    return pages;
}

}  // namespace poverka
