/*
 * Gathers the settings of an export, runs it and reports the outcome. Pressing OK calls accept(),
 * which builds the options from the widgets, exports through the record access the dialog holds
 * and keeps the result in last_. The dialog closes only when files were written; an error or an
 * empty result leaves it open with its settings. Folders are shown with the system's separators
 * and converted back to Qt's when read.
 */
#include "FundExportDialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "clock_qt.h"
#include "DocumentsFolder.h"
#include "ProtocolWriter.h"
#include "ui_FundExportDialog.h"

namespace poverka {

FundExportDialog::FundExportDialog(records::RecordAccess records, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::FundExportDialog>()), records_(std::move(records)) {
    ui_->setupUi(this);
    ui_->buttonBox->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Выгрузить"));
    ui_->buttonBox->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    const QDate today = poverka::records::ClockToday();
    // On the 17th this adds -16 days, which gives the 1st of the month.
    ui_->fromDate->setDate(today.addDays(1 - today.day()));
    ui_->toDate->setDate(today);
    connect(ui_->periodCheck, &QCheckBox::toggled, ui_->fromDate, &QWidget::setEnabled);
    connect(ui_->periodCheck, &QCheckBox::toggled, ui_->toDate, &QWidget::setEnabled);
    const QString folder = DocumentsFolder();
    ui_->folderEdit->setText(QDir::toNativeSeparators(folder));
    folderDialog_ = [](QWidget* parent, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, kTitle, start);
    };
    connect(ui_->folderButton, &QPushButton::clicked, this, [this] {
        const QString chosen = folderDialog_(this, ui_->folderEdit->text());
        // A cancelled folder dialog returns an empty string, and the folder already set stays.
        if (!chosen.isEmpty()) ui_->folderEdit->setText(QDir::toNativeSeparators(chosen));
    });
    connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &FundExportDialog::accept);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &FundExportDialog::reject);
}

FundExportDialog::~FundExportDialog() = default;

void FundExportDialog::SetChoice(const Choice& choice) {
    // An empty folder in the choice keeps the Documents folder set by the constructor.
    if (!choice.folder.isEmpty()) ui_->folderEdit->setText(QDir::toNativeSeparators(choice.folder));
    ui_->protocolsCheck->setChecked(choice.protocols);
}

FundExportDialog::Choice FundExportDialog::CurrentChoice() const {
    return {QDir::fromNativeSeparators(ui_->folderEdit->text().trimmed()),
            ui_->protocolsCheck->isChecked()};
}

fund::FundExportOptions FundExportDialog::Options() const {
    fund::FundExportOptions options;
    if (ui_->periodCheck->isChecked()) {
        options.selection.from = ui_->fromDate->date();
        options.selection.to = ui_->toDate->date();
    }
    options.selection.includeExported = ui_->includeExportedCheck->isChecked();
    options.includeRepeats = ui_->includeRepeatsCheck->isChecked();
    // When the box is not checked, options.protocol keeps its default and no protocol is rendered
    // through it.
    if (ui_->protocolsCheck->isChecked()) {
        // Issued by the lab as it is now, dated today.
        fund::DocumentIssue issue{fund::IssuerOf(records_.LoadLabData()), records::ClockToday(), false};
        // The issue is captured by value because the function outlives this call. The lab data and
        // the date are read once, so all protocols of one export agree even if it runs past
        // midnight.
        options.protocol = [issue](const fund::FundRecord& r) {
            return ProtocolWriter::ProtocolPdf(r, issue);
        };
    }
    return options;
}

void FundExportDialog::accept() {
    const QString folder = QDir::fromNativeSeparators(ui_->folderEdit->text().trimmed());
    try {
        // Options() is called inside the try as well, so a failure of this type while loading the
        // lab data is shown like one of the export itself. last_ then keeps its earlier value.
        last_ = records_.ExportFund(folder, Options());
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, kTitle, QString::fromUtf8(e.what()));
        return;
    }
    // The records left out are named, each with what it lacks; the dialog
    // stays open when nothing was written.
    QString leftOut;
    // Built before the check for files, since both the empty and the successful outcome show it.
    if (!last_.leftOut.isEmpty())
        leftOut = QStringLiteral("Не выгружены записи (%1):\n%2")
                      .arg(last_.leftOut.size())
                      .arg(fund::LeftOutLines(last_.leftOut).join(QLatin1Char('\n')));
    if (last_.files.isEmpty()) {
        QMessageBox::information(
            this, kTitle,
            leftOut.isEmpty() ? QStringLiteral("Нет записей для выгрузки.") : leftOut);
        return;
    }
    QStringList names;
    for (const QString& f : last_.files) names << QDir::toNativeSeparators(f);
    // The names go in last, so a "%1" within a file name is not taken for a placeholder.
    QString text = QStringLiteral("Выгружено записей: %1.\n%2")
                       .arg(last_.records)
                       .arg(names.join(QLatin1Char('\n')));
    if (!leftOut.isEmpty()) text += QStringLiteral("\n\n") + leftOut;
    if (!last_.warnings.isEmpty())
        text += QStringLiteral("\n\nПроверьте записи (%1):\n%2")
                    .arg(last_.warnings.size())
                    .arg(fund::LeftOutLines(last_.warnings).join(QLatin1Char('\n')));
    QMessageBox::information(this, kTitle, text);
    // The base's accept closes the dialog; calling this class's own here would export again.
    QDialog::accept();
}

}  // namespace poverka
