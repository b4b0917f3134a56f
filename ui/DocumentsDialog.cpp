/*
 * Offers two ways to name records and turns the widgets into one request when asked. The period
 * button drives the dates and the owner field, which are enabled only while it is checked. A
 * request carries either record ids or a period with an owner, never both.
 */
#include "DocumentsDialog.h"

#include <QPushButton>

#include "clock_qt.h"
#include "ui_DocumentsDialog.h"

namespace poverka {

DocumentsDialog::DocumentsDialog(const QStringList& chosen, const QString& owner, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::DocumentsDialog>()), chosen_(chosen) {
    ui_->setupUi(this);
    ui_->chosenRadio->setText(
        QStringLiteral("Выбранные в архиве записи (%1)").arg(chosen.size()));
    ui_->chosenRadio->setEnabled(!chosen.isEmpty());
    if (chosen.isEmpty()) ui_->periodRadio->setChecked(true);
    const QDate today = records::ClockToday();
    ui_->fromDate->setDate(QDate(today.year(), today.month(), 1));
    ui_->toDate->setDate(today);
    ui_->documentsOwnerEdit->setText(owner);
    auto follow = [this] {
        const bool period = ui_->periodRadio->isChecked();
        ui_->fromDate->setEnabled(period);
        ui_->toDate->setEnabled(period);
        ui_->documentsOwnerEdit->setEnabled(period);
    };
    connect(ui_->periodRadio, &QRadioButton::toggled, this, follow);
    // The button was set before the connection was made, so the first state is applied by hand.
    follow();
    connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

DocumentsDialog::~DocumentsDialog() = default;

fund::DocumentRequest DocumentsDialog::Request() const {
    fund::DocumentRequest request;
    // An empty choice falls through to the period, so no request goes out with an empty list of
    // ids.
    if (ui_->chosenRadio->isChecked() && !chosen_.isEmpty()) {
        request.recordIds = chosen_;
        return request;
    }
    request.from = ui_->fromDate->date();
    request.to = ui_->toDate->date();
    request.owner = ui_->documentsOwnerEdit->text().trimmed();
    return request;
}

}  // namespace poverka
