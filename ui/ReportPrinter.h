// Prints the report text as one job: the print dialog, the current printer
// that the operator's choice replaces, and the page layout that printing and
// saving as PDF share.
#pragma once

#include <QFont>
#include <QString>
#include <functional>
#include <memory>

class QPrinter;
class QWidget;

namespace poverka {

class ReportPrinter {
  public:
    static inline const QString kJobName = QStringLiteral("Отчет о поверке");

    // The report's face on screen and on paper: Courier New 10 pt, or the
    // metric-compatible Liberation Mono where Courier New is missing.
    static QFont ReportFont();

    // The print dialog is shown modal over `dialogParent`.
    explicit ReportPrinter(QWidget* dialogParent);
    ~ReportPrinter();
    ReportPrinter(const ReportPrinter&) = delete;
    ReportPrinter& operator=(const ReportPrinter&) = delete;

    // Shows the print dialog and, when it is confirmed, prints `reportText`
    // (lines separated by '\n') as one job. Returns true only when the job
    // was handed to the print system and accepted, false when the dialog was
    // cancelled. Throws EPrinterError with the operator's message, also when
    // a page could not be started, the job not ended or the scheduler refused
    // it ("Отчет не напечатан: ...").
    bool PrintReport(const QString& reportText);

    // Pages of the last job that got through QPainter::begin.
    int LastJobPages() const { return lastJobPages_; }

    // Lays out and prints `reportText` on `printer` as one job, without a
    // dialog: the page flow of PrintReport, also for a PDF printer. Events
    // are processed after each page.
    void PrintJob(QPrinter& printer, const QString& reportText);

    // The one page layout of printing and saving: `reportText` in
    // ReportFont() from the top-left corner of the printable area, long lines
    // wrapped at word boundaries, whole lines per page (FlowPages) and a
    // block whole on one page where it fits, no margins, "Стр. N из M" at
    // the foot of each page; the document is named kJobName and its creator
    // is this program with its version. Calls
    // `afterPage` after each page. Returns the number of pages. Throws
    // EPrinterError("Printer selected is not valid") when the printer cannot
    // be opened for drawing, EPrinterError("Отчет не напечатан: ...") when a
    // page cannot be started or the painter not ended.
    static int PaintPages(QPrinter& printer, const QString& reportText,
                          const std::function<void()>& afterPage = {});

  private:
    std::shared_ptr<QPrinter> FindDefaultPrinter() const;

    QWidget* dialogParent_;
    // The printer with the settings of the last confirmed dialog; null
    // before the first request found one.
    std::shared_ptr<QPrinter> current_;
    // From the start of a job to its end, pages in between included.
    bool printing_ = false;
    int lastJobPages_ = 0;
};

}  // namespace poverka
