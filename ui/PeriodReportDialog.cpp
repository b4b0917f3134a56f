/*
 * Shows the joined report in a read-only box and hands it to printing or saving. The constructor
 * builds text_ once, and Print and Save both work from that string, not from the box, so wrapping
 * on screen does not affect the output. An EPoverkaError from either ends in a warning over the
 * dialog, which stays open.
 */
#include "PeriodReportDialog.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

#include "report_grammar.h"
#include "ui_PeriodReportDialog.h"

namespace poverka {

PeriodReportDialog::PeriodReportDialog(const std::vector<std::string>& lines,
                                       const QString& period, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::PeriodReportDialog>()),
      text_(QString::fromStdString(ReportTextOf(lines))) {
    ui_->setupUi(this);
    // The file is named by the first heading's date, as the report's is.
    if (lines.size() >= kReportHeaderLines)
        if (const std::optional<Date> date = HeaderDate(lines[kReportHeaderLines - 1]))
            firstDate_ = *date;
    QPlainTextEdit* box = ui_->periodReportText;
    // The report box's face: fixed pitch, wrapped, read-only with selection.
    box->setFont(ReportPrinter::ReportFont());
    box->setReadOnly(true);
    box->document()->setUndoRedoEnabled(false);
    box->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setPlaceholderText(QStringLiteral("Записей за период нет"));
    // One final LF is left off for display, since the box would show an empty last line after it:
    // "a\nb\n" appears as "a\nb". text_ keeps it.
    box->setPlainText(text_.endsWith(QLatin1Char('\n')) ? text_.chopped(1) : text_);
    const std::size_t blocks = ReadReport(ReportTextOf(lines)).blocks;
    ui_->periodReportTitle->setText(
        QStringLiteral("Отчет %1: блоков %2").arg(period).arg(blocks));
    ui_->periodReportPrintButton->setEnabled(!lines.empty());
    ui_->periodReportSaveButton->setEnabled(!lines.empty());
    connect(ui_->periodReportPrintButton, &QPushButton::clicked, this, &PeriodReportDialog::Print);
    connect(ui_->periodReportSaveButton, &QPushButton::clicked, this, &PeriodReportDialog::Save);
    connect(ui_->periodReportButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    ui_->periodReportButtons->button(QDialogButtonBox::Close)->setText(QStringLiteral("Закрыть"));
}

// Defined here because deleting through the unique_ptr needs the complete Ui type, which the
// header only declares.
PeriodReportDialog::~PeriodReportDialog() = default;

void PeriodReportDialog::Print() {
    try {
        printer_.PrintReport(text_);
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, windowTitle(), QString::fromUtf8(e.what()));
    }
}

void PeriodReportDialog::Save() {
    try {
        // firstDate_ keeps its default when the lines are too few for a heading or HeaderDate
        // finds no date in it.
        saver_.SaveReport(text_, firstDate_.day, firstDate_.month, firstDate_.year);
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, windowTitle(), QString::fromUtf8(e.what()));
    }
}

}  // namespace poverka
