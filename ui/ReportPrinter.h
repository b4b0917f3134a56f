// Prints the report text as one job: the print dialog, the current printer
// that the operator's choice replaces, and the page flow of whole lines.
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
    // (lines separated by '\n') as one job. Throws EPrinterError with the
    // operator's message; Cancel returns quietly.
    void PrintReport(const QString& reportText);

    // True from the start of a job to its end, pages in between included.
    bool IsPrinting() const { return printing_; }

    // The printer with the settings of the last confirmed dialog; null before
    // the first request found one.
    const QPrinter* CurrentPrinter() const { return current_.get(); }

    // Runs after each page has been ended, before the events are processed;
    // its argument is the number of pages done so far.
    void SetPageListener(std::function<void(int)> listener) { pageListener_ = std::move(listener); }

    // Pages of the last job that got through QPainter::begin.
    int LastJobPages() const { return lastJobPages_; }

    // Lays out and prints `reportText` on `printer` as one job, without a
    // dialog: the page flow of PrintReport, also for a PDF printer.
    void PrintJob(QPrinter& printer, const QString& reportText);

  private:
    std::shared_ptr<QPrinter> FindDefaultPrinter() const;

    QWidget* dialogParent_;
    std::shared_ptr<QPrinter> current_;
    bool printing_ = false;
    int lastJobPages_ = 0;
    std::function<void(int)> pageListener_;
};

}  // namespace poverka
