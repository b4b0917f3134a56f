#include "LabDataDialog.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>

#include "clock_qt.h"
#include "lab_server.h"
#include "ui_LabDataDialog.h"
#include <algorithm>

namespace poverka {

namespace {

using fund::LabField;
using fund::MeansKind;

enum MeansColumn { kKind, kName, kTypeNumber, kSerial, kStandardNumber, kValidUntil, kInUse };

// The rule of a table cell for a means of `kind`; nothing where the column
// does not apply to that kind.
std::optional<LabField> CellRule(int column, MeansKind kind) {
    const bool instrument = kind == MeansKind::Instrument;
    switch (column) {
        case kName:
            return LabField::MeansName;
        case kTypeNumber:
            if (instrument) return LabField::MeansTypeNumber;
            break;
        case kSerial:
            if (instrument) return LabField::MeansSerialNumber;
            break;
        case kStandardNumber:
            if (!instrument) return LabField::MeansStandardNumber;
            break;
        case kValidUntil:
            return LabField::MeansValidUntil;
        default:
            break;
    }
    return std::nullopt;
}

// The last accepted text of a cell, to go back to when an edit is refused.
constexpr int kAcceptedRole = Qt::UserRole + 1;

// The rows of the means table that show without scrolling.
constexpr int kMeansRowsShown = 4;

// A means past its date stays in the list, marked: a block taken while it is
// at the bench is refused.
void MarkExpiry(QTableWidgetItem* validUntil) {
    const QDate date = fund::ParseDayMonthYear(validUntil->text());
    const bool expired = date.isValid() && date < poverka::records::ClockToday();
    validUntil->setData(Qt::ForegroundRole,
                        expired ? QVariant(QColor(0xC0, 0x00, 0x00)) : QVariant());
    validUntil->setToolTip(expired ? QStringLiteral("Срок поверки истек") : QString());
}

// "name № number (действителен до D.M.YYYY)" of each means at the bench past
// its date on `day`.
QStringList ExpiredInUse(const QList<fund::Means>& means, const QDate& day) {
    QStringList expired;
    for (const fund::Means& m : means) {
        if (m.inUse && m.validUntil.isValid() && m.validUntil < day)
            expired << QStringLiteral("%1 № %2 (действителен до %3)")
                           .arg(m.name, m.Number(), fund::DayMonthYear(m.validUntil));
    }
    return expired;
}

}  // namespace

LabDataDialog::LabDataDialog(records::RecordAccess records, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::LabDataDialog>()), records_(std::move(records)) {
    ui_->setupUi(this);
    const std::pair<QLineEdit*, LabField> edits[] = {
        {ui_->organisationEdit, LabField::Organisation},
        {ui_->typeNumberEdit, LabField::TypeNumber},
        {ui_->modificationEdit, LabField::Modification},
        {ui_->signCipherEdit, LabField::SignCipher},
        {ui_->docTitleEdit, LabField::DocTitle},
        {ui_->intervalEdit, LabField::IntervalMonths},
    };
    // Checked on every leave, not only after an edit Qt counts as one: a
    // text corrected after a refusal is checked again.
    for (const auto& [edit, field] : edits) {
        checked_.insert(edit, field);
        edit->installEventFilter(this);
    }
    // The lab server: where it is, never a password.
    ui_->serverSslModeCombo->addItems(poverka::records::kSslModes);
    ui_->serverPortEdit->setValidator(new QIntValidator(1, 65535, ui_->serverPortEdit));
    connect(ui_->addVerifierButton, &QPushButton::clicked, this, &LabDataDialog::AddVerifier);
    // Enter there adds the name and nothing else (eventFilter), never OK.
    ui_->verifierEdit->installEventFilter(this);
    connect(ui_->removeVerifierButton, &QPushButton::clicked, this,
            &LabDataDialog::RemoveVerifier);
    connect(ui_->addMeansButton, &QPushButton::clicked, this, [this] {
        fund::Means m;
        m.validUntil = poverka::records::ClockToday();
        AddMeansRow(m);
        ui_->meansTable->setCurrentCell(ui_->meansTable->rowCount() - 1, kName);
        ui_->meansTable->editItem(ui_->meansTable->currentItem());
    });
    connect(ui_->removeMeansButton, &QPushButton::clicked, this, [this] {
        const int row = ui_->meansTable->currentRow();
        if (row >= 0) ui_->meansTable->removeRow(row);
    });
    connect(ui_->meansTable, &QTableWidget::itemChanged, this, &LabDataDialog::CheckCell);
    {
        // A few means show at once, their header and a scroll bar included.
        QTableWidget* t = ui_->meansTable;
        const int rows = kMeansRowsShown * t->verticalHeader()->defaultSectionSize();
        const int header = t->horizontalHeader()->sizeHint().height();
        const int scrollBar = t->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, t);
        t->setMinimumHeight(rows + header + scrollBar + 2 * t->frameWidth());
    }
    // The accreditation number is checked when typed; older lab data has none.
    connect(ui_->accreditationEdit, &QLineEdit::editingFinished, this, [this] {
        if (!ui_->accreditationEdit->text().trimmed().isEmpty())
            CheckEdit(ui_->accreditationEdit, LabField::Accreditation);
    });
    connect(ui_->addRollButton, &QPushButton::clicked, this, [this] {
        AddRollRow({});
        ui_->rollsTable->setCurrentCell(ui_->rollsTable->rowCount() - 1, 0);
        ui_->rollsTable->editItem(ui_->rollsTable->currentItem());
    });
    connect(ui_->removeRollButton, &QPushButton::clicked, this, [this] {
        const int row = ui_->rollsTable->currentRow();
        if (row >= 0) ui_->rollsTable->removeRow(row);
    });
    connect(ui_->rollsTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        CheckTableCell(ui_->rollsTable, item,
                       item->column() == 0 ? LabField::StickerNumber : LabField::StickerCount);
    });
    connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &LabDataDialog::accept);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &LabDataDialog::reject);
    Show(records_.LoadLabData());
}

LabDataDialog::~LabDataDialog() {
    // The focused field loses the focus as the dialog goes, after the form
    // it would be checked against.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        edit->disconnect(this);
        edit->removeEventFilter(this);
    }
}

void LabDataDialog::Show(const fund::LabData& lab) {
    filling_ = true;
    conditions_ = lab.conditions;
    ui_->organisationEdit->setText(lab.organisation);
    ui_->typeNumberEdit->setText(lab.typeNumber);
    ui_->modificationEdit->setText(lab.modification);
    ui_->signCipherEdit->setText(lab.signCipher);
    ui_->docTitleEdit->setText(lab.docTitle);
    ui_->intervalEdit->setText(QString::number(lab.intervalMonths));
    ui_->kindCombo->setCurrentIndex(lab.kind == fund::VerificationKind::Primary ? 1 : 0);
    ui_->signPassCheck->setChecked(lab.signPass);
    ui_->signMiCheck->setChecked(lab.signMi);
    ui_->verifiersList->clear();
    ui_->verifiersList->addItems(lab.verifiers);
    RefreshVerifierChoice(lab.currentVerifier);
    ui_->meansTable->setRowCount(0);
    for (const fund::Means& m : lab.means) AddMeansRow(m);
    ui_->meansTable->resizeColumnsToContents();
    if (ui_->meansTable->rowCount() > 0)
        ui_->meansTable->setColumnWidth(
            kKind, std::max(ui_->meansTable->columnWidth(kKind),
                            ui_->meansTable->cellWidget(0, kKind)->sizeHint().width()));
    ui_->simulationCheck->setChecked(lab.simulation);
    owner_ = lab.owner;
    ui_->accreditationEdit->setText(lab.accreditation);
    ui_->addressEdit->setText(lab.address);
    ui_->headEdit->setText(lab.head);
    ui_->rollsTable->setRowCount(0);
    for (const fund::StickerRoll& roll : lab.rolls) AddRollRow(roll);
    ui_->serverHostEdit->setText(lab.server.host);
    ui_->serverPortEdit->setText(lab.server.port);
    ui_->serverDatabaseEdit->setText(lab.server.database);
    ui_->serverUserEdit->setText(lab.server.user);
    const int mode = ui_->serverSslModeCombo->findText(lab.server.sslMode);
    ui_->serverSslModeCombo->setCurrentIndex(
        mode >= 0 ? mode : ui_->serverSslModeCombo->findText(QStringLiteral("prefer")));
    filling_ = false;
}

fund::LabData LabDataDialog::Data() const {
    fund::LabData lab;
    // The archive page edits the conditions; the dialog keeps them as they are.
    lab.conditions = conditions_;
    lab.organisation = ui_->organisationEdit->text().trimmed();
    lab.typeNumber = ui_->typeNumberEdit->text().trimmed();
    lab.modification = ui_->modificationEdit->text().trimmed();
    lab.signCipher = ui_->signCipherEdit->text().trimmed();
    lab.docTitle = ui_->docTitleEdit->text().trimmed();
    const QString interval = ui_->intervalEdit->text().trimmed();
    lab.intervalMonths = fund::CheckField(LabField::IntervalMonths, interval) ? 0
                                                                             : interval.toInt();
    lab.kind = ui_->kindCombo->currentIndex() == 1 ? fund::VerificationKind::Primary
                                                   : fund::VerificationKind::Periodic;
    lab.signPass = ui_->signPassCheck->isChecked();
    lab.signMi = ui_->signMiCheck->isChecked();
    lab.verifiers.clear();
    for (int i = 0; i < ui_->verifiersList->count(); ++i)
        lab.verifiers << ui_->verifiersList->item(i)->text();
    lab.currentVerifier = ui_->currentVerifierCombo->currentText();
    lab.server.host = ui_->serverHostEdit->text().trimmed();
    lab.server.port = ui_->serverPortEdit->text().trimmed();
    lab.server.database = ui_->serverDatabaseEdit->text().trimmed();
    lab.server.user = ui_->serverUserEdit->text().trimmed();
    lab.server.sslMode = ui_->serverSslModeCombo->currentText();
    QTableWidget* t = ui_->meansTable;
    for (int row = 0; row < t->rowCount(); ++row) {
        fund::Means m;
        m.id = t->item(row, kName)->data(Qt::UserRole).toString();
        const auto* kind = qobject_cast<QComboBox*>(t->cellWidget(row, kKind));
        m.kind = kind->currentIndex() == 1 ? MeansKind::Standard : MeansKind::Instrument;
        m.name = t->item(row, kName)->text().trimmed();
        if (m.kind == MeansKind::Instrument) {
            m.typeNumber = t->item(row, kTypeNumber)->text().trimmed();
            m.serialNumber = t->item(row, kSerial)->text().trimmed();
        } else {
            m.standardNumber = t->item(row, kStandardNumber)->text().trimmed();
        }
        m.validUntil = fund::ParseDayMonthYear(t->item(row, kValidUntil)->text());
        m.inUse = t->item(row, kInUse)->checkState() == Qt::Checked;
        lab.means.append(m);
    }
    lab.simulation = ui_->simulationCheck->isChecked();
    // The archive page edits the owner; the dialog keeps it as it is.
    lab.owner = owner_;
    lab.accreditation = ui_->accreditationEdit->text().trimmed();
    lab.address = ui_->addressEdit->text().trimmed();
    lab.head = ui_->headEdit->text().trimmed();
    QTableWidget* rolls = ui_->rollsTable;
    for (int row = 0; row < rolls->rowCount(); ++row) {
        const QString first = rolls->item(row, 0)->text().trimmed();
        const QString count = rolls->item(row, 1)->text().trimmed();
        if (first.isEmpty() && count.isEmpty()) continue;  // a row added and left empty
        lab.rolls.append({first, count.toLongLong()});
    }
    return lab;
}

void LabDataDialog::accept() {
    fund::LabData lab;
    try {
        lab = Data();
        if (const auto refusal = fund::CheckLabData(lab)) {
            QMessageBox::warning(this, kTitle, *refusal);
            return;
        }
        records_.SaveLabData(lab);
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, kTitle, QString::fromUtf8(e.what()));
        return;
    }
    // Saved as asked, but the operator learns now, not at the next block,
    // that blocks will be refused.
    if (const QStringList expired = ExpiredInUse(lab.means, poverka::records::ClockToday());
        !expired.isEmpty())
        QMessageBox::warning(
            this, kTitle,
            QStringLiteral("Данные сохранены. Истек срок поверки: %1. Пока средство отмечено "
                           "«У стенда», блоки не добавляются в отчет.")
                .arg(expired.join(QStringLiteral(", "))));
    QDialog::accept();
}

bool LabDataDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->verifierEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            AddVerifier();
            return true;
        }
    }
    if (event->type() == QEvent::FocusOut) {
        // A box or another window taking the focus is no leaving.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (edit != nullptr && checked_.contains(edit) && reason != Qt::ActiveWindowFocusReason &&
            reason != Qt::PopupFocusReason)
            CheckEdit(edit, checked_.value(edit));
    }
    return QDialog::eventFilter(watched, event);
}

void LabDataDialog::CheckEdit(QLineEdit* edit, LabField field) {
    // The box of a refusal takes the focus from the next field: that field
    // was not left by the operator.
    if (filling_ || refusing_ || !isVisible()) return;
    if (const auto refusal = fund::CheckField(field, edit->text())) Refuse(*refusal, edit);
}

void LabDataDialog::CheckCell(QTableWidgetItem* item) {
    if (filling_) return;
    QTableWidget* t = ui_->meansTable;
    const int row = item->row();
    const auto* kind = qobject_cast<QComboBox*>(t->cellWidget(row, kKind));
    if (kind == nullptr) return;
    const auto rule = CellRule(item->column(),
                               kind->currentIndex() == 1 ? MeansKind::Standard
                                                         : MeansKind::Instrument);
    if (!rule) return;
    if (const auto refusal = fund::CheckField(*rule, item->text())) {
        // Back to the text last accepted; the operator edits it again.
        filling_ = true;
        item->setText(item->data(kAcceptedRole).toString());
        filling_ = false;
        Refuse(*refusal, t);
        t->setCurrentItem(item);
        return;
    }
    item->setData(kAcceptedRole, item->text());
    if (item->column() == kValidUntil) MarkExpiry(item);
}

void LabDataDialog::CheckTableCell(QTableWidget* table, QTableWidgetItem* item, LabField field) {
    if (filling_) return;
    if (const auto refusal = fund::CheckField(field, item->text())) {
        // Back to the text last accepted; the operator edits it again.
        filling_ = true;
        item->setText(item->data(kAcceptedRole).toString());
        filling_ = false;
        Refuse(*refusal, table);
        table->setCurrentItem(item);
        return;
    }
    item->setData(kAcceptedRole, item->text());
}

void LabDataDialog::AddRollRow(const fund::StickerRoll& roll) {
    const bool wasFilling = filling_;
    filling_ = true;
    QTableWidget* t = ui_->rollsTable;
    const int row = t->rowCount();
    t->insertRow(row);
    const QString texts[] = {roll.first, roll.count > 0 ? QString::number(roll.count) : QString()};
    for (int column = 0; column < 2; ++column) {
        auto* item = new QTableWidgetItem(texts[column]);
        item->setData(kAcceptedRole, texts[column]);
        t->setItem(row, column, item);
    }
    filling_ = wasFilling;
}

void LabDataDialog::Refuse(const QString& message, QWidget* field) {
    refusing_ = true;
    QPointer<QWidget> target(field);
    QTimer::singleShot(0, this, [this, message, target] {
        QMessageBox::warning(this, kTitle, message);
        if (target) {
            target->setFocus();
            if (auto* edit = qobject_cast<QLineEdit*>(target.data())) edit->selectAll();
        }
        refusing_ = false;
    });
}

void LabDataDialog::AddVerifier() {
    const QString name = ui_->verifierEdit->text().trimmed();
    if (const auto refusal = fund::CheckField(LabField::VerifierName, name)) {
        Refuse(*refusal, ui_->verifierEdit);
        return;
    }
    if (ui_->verifiersList->findItems(name, Qt::MatchExactly).isEmpty())
        ui_->verifiersList->addItem(name);
    ui_->verifierEdit->clear();
    RefreshVerifierChoice(ui_->currentVerifierCombo->currentText().isEmpty()
                              ? name
                              : ui_->currentVerifierCombo->currentText());
}

void LabDataDialog::RemoveVerifier() {
    delete ui_->verifiersList->takeItem(ui_->verifiersList->currentRow());
    RefreshVerifierChoice(ui_->currentVerifierCombo->currentText());
}

void LabDataDialog::RefreshVerifierChoice(const QString& keep) {
    QComboBox* combo = ui_->currentVerifierCombo;
    combo->clear();
    for (int i = 0; i < ui_->verifiersList->count(); ++i)
        combo->addItem(ui_->verifiersList->item(i)->text());
    combo->setCurrentIndex(std::max(0, combo->findText(keep)));
}

void LabDataDialog::AddMeansRow(const fund::Means& m) {
    const bool wasFilling = filling_;
    filling_ = true;
    QTableWidget* t = ui_->meansTable;
    const int row = t->rowCount();
    t->insertRow(row);
    auto* kind = new QComboBox(t);
    kind->addItems({QStringLiteral("СИ"), QStringLiteral("Эталон")});
    kind->setCurrentIndex(m.kind == MeansKind::Standard ? 1 : 0);
    t->setCellWidget(row, kKind, kind);
    // The column fits the drop-down, not only the header's text.
    t->setColumnWidth(kKind, std::max(t->columnWidth(kKind), kind->sizeHint().width()));
    auto cell = [&](int column, const QString& text) {
        auto* item = new QTableWidgetItem(text);
        item->setData(kAcceptedRole, text);
        t->setItem(row, column, item);
        return item;
    };
    cell(kName, m.name)->setData(Qt::UserRole, m.id);
    cell(kTypeNumber, m.typeNumber);
    cell(kSerial, m.serialNumber);
    cell(kStandardNumber, m.standardNumber);
    MarkExpiry(
        cell(kValidUntil, m.validUntil.isValid() ? fund::DayMonthYear(m.validUntil) : QString()));
    QTableWidgetItem* inUse = cell(kInUse, QString());
    inUse->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    inUse->setCheckState(m.inUse ? Qt::Checked : Qt::Unchecked);
    filling_ = wasFilling;
}

}  // namespace poverka
