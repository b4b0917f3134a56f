/*
 * Lets the operator pick a means of verification and a period, looks up the records taken with it,
 * and saves or prints the list. A search fills the table and keeps the same records in a member,
 * from which both outputs are made. Changing the means or either date empties both, so an output
 * never pairs old records with a new choice.
 */
#include "RecallDialog.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QSaveFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include "ReportPrinter.h"
#include "clock_qt.h"
#include "ui_RecallDialog.h"

namespace poverka {

RecallDialog::RecallDialog(records::RecordAccess records, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::RecallDialog>()), records_(std::move(records)) {
    ui_->setupUi(this);
    // The combo box is filled in this order, so its index is also the index into means_; sorting
    // or filtering one alone would pick the wrong means.
    means_ = records_.LoadLabData().means;
    for (const fund::Means& m : means_)
        ui_->meansCombo->addItem(QStringLiteral("%1 № %2").arg(m.name, m.Number()));
    // The choices are filled in before their change signals are connected, so this setup does not
    // run the clearing below.
    const QDate today = poverka::records::ClockToday();
    ui_->fromDate->setDate(today.addYears(-1));
    ui_->toDate->setDate(today);
    connect(ui_->findButton, &QPushButton::clicked, this, &RecallDialog::Find);
    // Results stand only under the choice they were found for.
    auto clear = [this] {
        ui_->recordsTable->setRowCount(0);
        ui_->countLabel->clear();
        found_.clear();
        ui_->saveCsvButton->setEnabled(false);
        ui_->printButton->setEnabled(false);
    };
    connect(ui_->saveCsvButton, &QPushButton::clicked, this, &RecallDialog::AskSaveCsv);
    connect(ui_->printButton, &QPushButton::clicked, this, &RecallDialog::Print);
    connect(ui_->meansCombo, &QComboBox::currentIndexChanged, this, clear);
    connect(ui_->fromDate, &QDateEdit::dateChanged, this, clear);
    connect(ui_->toDate, &QDateEdit::dateChanged, this, clear);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Defined here because unique_ptr needs the complete Ui::RecallDialog to delete it, and the header
// only declares that class.
RecallDialog::~RecallDialog() = default;

void RecallDialog::Find() {
    const int chosen = ui_->meansCombo->currentIndex();
    if (chosen < 0) return;
    // Collected in a local first: when the lookup throws, the table and found_ still hold the
    // previous result together.
    QList<fund::RecalledRecord> found;
    try {
        found = records_.RecordsTakenWithMeans(means_[chosen], ui_->fromDate->date(),
                                            ui_->toDate->date());
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
        return;
    }
    QTableWidget* t = ui_->recordsTable;
    // A repeated search with an unchanged choice does not pass through the clearing handler, so
    // the old rows are dropped here.
    t->setRowCount(0);
    for (const fund::RecalledRecord& r : found) {
        const int row = t->rowCount();
        t->insertRow(row);
        const QStringList cells = fund::RecallCells(r);
        for (int c = 0; c < cells.size(); ++c) t->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
    ui_->countLabel->setText(QStringLiteral("Записей: %1").arg(found.size()));
    found_ = std::move(found);
    // Finding nothing also gets here, so an empty list can be saved or printed.
    ui_->saveCsvButton->setEnabled(true);
    ui_->printButton->setEnabled(true);
}

QString RecallDialog::ListText() const {
    const int chosen = ui_->meansCombo->currentIndex();
    return fund::RecallText(chosen < 0 ? QString() : ui_->meansCombo->itemText(chosen),
                            ui_->fromDate->date(), ui_->toDate->date(), found_);
}

bool RecallDialog::SaveCsv(const QString& path) {
    // QSaveFile replaces the target only in commit(), so a failed open or write leaves an existing
    // file as it was.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(fund::RecallCsv(found_)) >= 0 &&
        file.commit())
        return true;
    QMessageBox::warning(this, windowTitle(),
                         QStringLiteral("Файл %1 не записан: %2")
                             .arg(QDir::toNativeSeparators(path), file.errorString()));
    return false;
}

void RecallDialog::AskSaveCsv() {
    const QString path = QFileDialog::getSaveFileName(
        this, ui_->saveCsvButton->text(), QStringLiteral("Записи по средству.csv"),
        QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty()) SaveCsv(path);
}

void RecallDialog::Print() {
    // The report's own print path: its dialog, its page flow, its refusals.
    try {
        // The printer object lives for this call only, so each print starts from the default
        // printer, not the last one chosen.
        ReportPrinter(this).PrintReport(ListText());
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, windowTitle(), QString::fromUtf8(e.what()));
    }
}

}  // namespace poverka
