#include "ReportPrinter.h"

#include <dlfcn.h>

#include <QAbstractPrintDialog>
#include <QCoreApplication>
#include <QFont>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintEngine>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"

namespace poverka {

namespace {

constexpr const char* kNoDefaultPrinter = "There is no default printer currently selected";
constexpr const char* kPrintingInProgress = "Printing in progress";
constexpr const char* kPrinterNotValid = "Printer selected is not valid";

// Where Qt keeps the options set on the printer's own property pages
// (PPD and job options); copied so the operator's settings travel with the
// printer from one dialog to the next.
constexpr auto kCupsOptionsKey = static_cast<QPrintEngine::PrintEnginePropertyKey>(0xfe00);

// libcups status codes that mean "nothing there" rather than a failure.
constexpr int kIppOk = 0x0000;
constexpr int kIppNotFound = 0x0406;

// Qt's CUPS plugin has already loaded libcups when printers are listed; its
// last status tells "no printer" apart from "the print system failed". The
// library is looked up, not linked, so the program runs where there is none.
void ThrowIfCupsFailed() {
    void* lib = dlopen("libcups.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return;
    using LastError = int (*)();
    using LastErrorString = const char* (*)();
    auto lastError = reinterpret_cast<LastError>(dlsym(lib, "cupsLastError"));
    auto lastErrorString = reinterpret_cast<LastErrorString>(dlsym(lib, "cupsLastErrorString"));
    const int code = lastError != nullptr ? lastError() : kIppOk;
    std::string text = lastErrorString != nullptr && lastErrorString() != nullptr
                           ? std::string(lastErrorString())
                           : std::string();
    dlclose(lib);
    if (code == kIppOk || code == kIppNotFound) return;
    if (text.empty()) text = "A CUPS function failed";
    throw EPrinterError("CUPS Error.  Code: " + std::to_string(code) + ".\n" + text);
}

void CopySettings(const QPrinter& from, QPrinter& to) {
    to.setPrinterName(from.printerName());
    to.setPageLayout(from.pageLayout());
    to.setCopyCount(from.copyCount());
    to.setCollateCopies(from.collateCopies());
    to.setDuplex(from.duplex());
    to.setColorMode(from.colorMode());
    to.setPageOrder(from.pageOrder());
    const QVariant options = const_cast<QPrinter&>(from).printEngine()->property(kCupsOptionsKey);
    if (options.isValid()) to.printEngine()->setProperty(kCupsOptionsKey, options);
}

// One laid-out printed line: where it lies in the text flow and where its
// characters start in the report text.
struct PrintedLine {
    int paragraph;
    int line;
    qreal top;
    qreal bottom;
    qsizetype start;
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

void ReportPrinter::PrintReport(const QString& reportText) {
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
        dialog.setWindowModality(Qt::ApplicationModal);
        if (dialog.exec() != QDialog::Accepted) return;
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
}

void ReportPrinter::PrintJob(QPrinter& printer, const QString& reportText) {
    printer.setDocName(kJobName);
    // The page frame is the printable area: painting starts at its top-left
    // and no margin is added inside it.
    printer.setFullPage(false);
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);

    if (!printer.isValid()) throw EPrinterError(kPrinterNotValid);
    QPainter painter;
    if (!painter.begin(&printer)) throw EPrinterError(kPrinterNotValid);

    printing_ = true;
    lastJobPages_ = 0;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{printing_};

    // Frame in twentieths of a point, truncated, then back to device pixels.
    const QRect printable = printer.pageRect(QPrinter::DevicePixel).toRect();
    const int dpiX = printer.logicalDpiX();
    const int dpiY = printer.logicalDpiY();
    const long long twipsW = static_cast<long long>(printable.width()) * 1440 / dpiX;
    const long long twipsH = static_cast<long long>(printable.height()) * 1440 / dpiY;
    const qreal frameW = static_cast<qreal>(twipsW) * dpiX / 1440.0;
    const qreal frameH = static_cast<qreal>(twipsH) * dpiY / 1440.0;

    // The length of the text is taken once, before the first page.
    const qsizetype textLength = reportText.size();
    const QStringList paragraphs = reportText.split(QLatin1Char('\n'));

    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFont font(ReportFont(), &printer);

    // Paragraphs are laid out as the pages need them, so that a long report
    // does not hold up the window before its first page.
    std::vector<std::unique_ptr<QTextLayout>> layouts(static_cast<std::size_t>(paragraphs.size()));
    std::vector<PrintedLine> lines;
    qsizetype laidOut = 0;
    qreal y = 0;
    qsizetype position = 0;
    auto layOutNext = [&] {
        const qsizetype p = laidOut++;
        auto layout = std::make_unique<QTextLayout>(paragraphs[p], font, &printer);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(frameW);
            line.setPosition(QPointF(0, y));
            lines.push_back({static_cast<int>(p), line.lineNumber(), y, y + line.height(),
                             position + line.textStart()});
            y += line.height();
        }
        layout->endLayout();
        position += paragraphs[p].size() + 1;
        layouts[static_cast<std::size_t>(p)] = std::move(layout);
    };
    // Lays out until line `index` exists or the text is exhausted.
    auto haveLine = [&](std::size_t index) {
        while (lines.size() <= index && laidOut < paragraphs.size()) layOutNext();
        return index < lines.size();
    };

    // The first page is always laid out; later ones only while characters
    // of the text remain unprinted.
    std::size_t next = 0;
    qsizetype freed = 0;
    bool more = true;
    while (more) {
        const qreal pageTop = haveLine(next) ? lines[next].top : 0;
        std::size_t end = next;
        while (haveLine(end) && lines[end].bottom - pageTop <= frameH) ++end;
        if (end == next && haveLine(end)) ++end;  // a line taller than the page
        for (std::size_t i = next; i < end; ++i) {
            const QTextLine line =
                layouts[static_cast<std::size_t>(lines[i].paragraph)]->lineAt(lines[i].line);
            line.draw(&painter, QPointF(0, -pageTop));
        }
        next = end;
        ++lastJobPages_;
        more = haveLine(next) && lines[next].start < textLength;
        // Paragraphs wholly printed are not needed again.
        const qsizetype firstKept = more ? lines[next].paragraph : laidOut;
        for (; freed < firstKept; ++freed) layouts[static_cast<std::size_t>(freed)].reset();
        // Failures the print system reports once the job runs are not the
        // operator's concern.
        if (more) printer.newPage();
        if (pageListener_) pageListener_(lastJobPages_);
        // Ticks and clicks go on while the job is produced.
        QCoreApplication::processEvents();
    }
    painter.end();
}

}  // namespace poverka
