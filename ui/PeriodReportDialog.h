// A day's or a period's report from the archive, shown as the report page
// shows the report and printed or saved through the same paths: the print
// dialog, the page layout, the save dialog and its file name.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "ReportPrinter.h"
#include "ReportSaver.h"
#include "numtext.h"

namespace Ui {
class PeriodReportDialog;
}

namespace poverka {

class PeriodReportDialog : public QDialog {
    Q_OBJECT

  public:
    // `lines`: the report's lines; `period`: what the title names ("за
    // 30.12.2026").
    PeriodReportDialog(const std::vector<std::string>& lines, const QString& period,
                       QWidget* parent = nullptr);
    ~PeriodReportDialog() override;

    // The report as printed and saved: each line, then LF.
    const QString& ReportText() const { return text_; }
    ReportSaver& Saver() { return saver_; }

    void Print();
    void Save();

  private:
    std::unique_ptr<Ui::PeriodReportDialog> ui_;
    QString text_;
    Date firstDate_;
    ReportPrinter printer_{this};
    ReportSaver saver_{this};
};

}  // namespace poverka
