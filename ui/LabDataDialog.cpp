#include "LabDataDialog.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>

#include "clock_qt.h"
#include "lab_server.h"
#include "ui_LabDataDialog.h"

namespace poverka {

namespace {

using fund::LabField;
using fund::MeansKind;

// The values serve as column indexes of the means table, so their order must match the form's
// columns. The kind column holds a drop-down and no item; the columns from kName on hold items.
enum MeansColumn { kKind, kName, kTypeNumber, kSerial, kStandardNumber, kValidUntil, kInUse };

// The rule of a table cell for a means of `kind`; nothing where the column
// does not apply to that kind.
std::optional<LabField> CellRule(int column, MeansKind kind) {
    // The three number columns depend on the kind: for a Standard, kSerial breaks out of the
    // switch and yields no rule, while kStandardNumber yields one. The kind and in-use columns
    // have no rule for either kind.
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

// The rows of the means and the rolls tables that show without scrolling.
constexpr int kMeansRowsShown = 4;
constexpr int kRollsRowsShown = 4;
// The rolls table's column of the numbers a roll has left (shown, not typed).
constexpr int kRollLeft = 2;
// The room a window manager's frame and title bar take from a screen.
constexpr int kFrameAllowance = 48;

// `rows` of `t` show at once, its header and a scroll bar included.
void ShowRowsOf(QTableWidget* t, int rows) {
    const int body = rows * t->verticalHeader()->defaultSectionSize();
    const int header = t->horizontalHeader()->sizeHint().height();
    const int scrollBar = t->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, t);
    t->setMinimumHeight(body + header + scrollBar + 2 * t->frameWidth());
}

// A means past its date stays in the list, marked: a block taken while it is
// at the bench is refused. One that runs out soon is marked amber, its date
// in the tooltip, while blocks are still taken with it.
void MarkExpiry(QTableWidgetItem* validUntil) {
    const QDate date = fund::ParseDayMonthYear(validUntil->text());
    const QDate today = poverka::records::ClockToday();
    const bool expired = date.isValid() && date < today;
    const bool dueSoon = fund::MeansDueSoon(date, today);
    QVariant colour;
    if (expired) colour = QColor(0xC0, 0x00, 0x00);
    if (dueSoon) colour = QColor(0xB3, 0x6B, 0x00);
    validUntil->setData(Qt::ForegroundRole, colour);
    validUntil->setToolTip(expired   ? QStringLiteral("Срок поверки истек")
                           : dueSoon ? fund::DueSoonText(date)
                                     : QString());
}

// "name № number (действителен до D.M.YYYY)" of each means at the bench past
// its date on `day`.
QStringList ExpiredInUse(const QList<fund::Means>& means, const QDate& day) {
    QStringList expired;
    for (const fund::Means& m : means) {
        // The same strict comparison as in MarkExpiry(), so the warning after saving and the red
        // cells agree about the last valid day. A means without a valid date is passed over.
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
    ShowRowsOf(ui_->meansTable, kMeansRowsShown);
    ShowRowsOf(ui_->rollsTable, kRollsRowsShown);
    // The accreditation number is checked when typed; older lab data has none.
    connect(ui_->accreditationEdit, &QLineEdit::editingFinished, this, [this] {
        if (!ui_->accreditationEdit->text().trimmed().isEmpty())
            CheckEdit(ui_->accreditationEdit, LabField::Accreditation);
    });
    connect(ui_->addRollButton, &QPushButton::clicked, this, [this] {
        AddRollRow({}, std::nullopt);
        ui_->rollsTable->setCurrentCell(ui_->rollsTable->rowCount() - 1, 0);
        ui_->rollsTable->editItem(ui_->rollsTable->currentItem());
    });
    connect(ui_->removeRollButton, &QPushButton::clicked, this, [this] {
        const int row = ui_->rollsTable->currentRow();
        if (row >= 0) ui_->rollsTable->removeRow(row);
    });
    connect(ui_->rollsTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == kRollLeft) return;
        CheckTableCell(ui_->rollsTable, item,
                       item->column() == 0 ? LabField::StickerNumber : LabField::StickerCount);
    });
    connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &LabDataDialog::accept);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &LabDataDialog::reject);
    Show(records_.LoadLabData());
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen) FitInto(screen->availableGeometry());
}

void LabDataDialog::FitInto(const QRect& available) {
    // As wide as the means' columns, as tall as every group, within the
    // screen: what does not fit scrolls, the buttons stay below.
    QTableWidget* t = ui_->meansTable;
    int columns = t->verticalHeader()->sizeHint().width() + 2 * t->frameWidth() +
                  t->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, t);
    for (int c = 0; c < t->columnCount(); ++c) columns += t->columnWidth(c);
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QMargins margins = layout()->contentsMargins();
    QWidget* contents = ui_->labDataContents;
    const int groupFrame = contents->sizeHint().width() - t->sizeHint().width();
    const int width = std::max(contents->sizeHint().width(), columns + std::max(groupFrame, 0)) +
                      scrollBar + margins.left() + margins.right();
    const int height = contents->sizeHint().height() + layout()->spacing() +
                       ui_->buttonBox->sizeHint().height() + margins.top() + margins.bottom();
    resize(std::min(std::max(width, minimumSizeHint().width()), available.width()),
           std::min(height, available.height() - kFrameAllowance));
}

LabDataDialog::~LabDataDialog() {
    // The focused field loses the focus as the dialog goes, after the form
    // it would be checked against.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        // The members, ui_ among them, are destroyed before the base class deletes the child
        // widgets. Both ways back into this object are cut here: the editingFinished connection
        // and the event filter, each of which uses ui_.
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
    ui_->benchMarkEdit->setText(lab.benchMark);
    ui_->rollsTable->setRowCount(0);
    const QList<qint64> left = fund::LeftInEachRoll(lab.rolls, records_.StickersLeft());
    for (qsizetype i = 0; i < lab.rolls.size(); ++i) AddRollRow(lab.rolls[i], left.value(i));
    ui_->rollsTable->resizeColumnsToContents();
    ui_->instrumentDueDaysSpin->setValue(lab.instrumentDueDays);
    ui_->standardDueDaysSpin->setValue(lab.standardDueDays);
    ui_->nonWorkingDaysEdit->setPlainText(fund::NonWorkingDaysText(lab.nonWorkingDays));
    ui_->workingDaysEdit->setPlainText(fund::NonWorkingDaysText(lab.workingDays));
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
    lab.benchMark = ui_->benchMarkEdit->text().trimmed();
    QTableWidget* rolls = ui_->rollsTable;
    for (int row = 0; row < rolls->rowCount(); ++row) {
        const QString first = rolls->item(row, 0)->text().trimmed();
        const QString count = rolls->item(row, 1)->text().trimmed();
        if (first.isEmpty() && count.isEmpty()) continue;  // a row added and left empty
        lab.rolls.append({first, count.toLongLong()});
    }
    lab.instrumentDueDays = ui_->instrumentDueDaysSpin->value();
    lab.standardDueDays = ui_->standardDueDaysSpin->value();
    // A list that does not parse is refused at OK (DaysRefusal); here it
    // stays as it was shown.
    if (auto days = fund::ParseNonWorkingDays(ui_->nonWorkingDaysEdit->toPlainText()))
        lab.nonWorkingDays = *days;
    if (auto days = fund::ParseNonWorkingDays(ui_->workingDaysEdit->toPlainText()))
        lab.workingDays = *days;
    return lab;
}

void LabDataDialog::accept() {
    fund::LabData lab;
    try {
        lab = Data();
        if (const auto refusal = DaysRefusal()) {
            QMessageBox::warning(this, kTitle, *refusal);
            return;
        }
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
    // Returning true consumes the key, which keeps it from reaching the dialog and pressing its
    // default button.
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
        // Switching to another window or opening the field's context menu also sends FocusOut; the
        // reason tells these apart from moving to another field. The event is passed on
        // afterwards, so the edit still handles its own loss of focus.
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
    if (const auto refusal = fund::CheckField(field, edit->text())) {
        Refuse(*refusal, edit);
    } else if (field == LabField::TypeNumber) {
        // Named, kept as typed: the portal finds the type by these letters.
        if (const auto note =
                fund::MixedLettersNote(QStringLiteral("Номер типа в госреестре"), edit->text()))
            Refuse(*note, edit);
    }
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
    // Letters of two scripts find nothing on the portal: named, kept as typed.
    if (*rule == LabField::MeansTypeNumber || *rule == LabField::MeansSerialNumber ||
        *rule == LabField::MeansStandardNumber) {
        const QString what = t->horizontalHeaderItem(item->column())->text();
        if (const auto note =
                fund::MixedLettersNote(what, item->text(), *rule == LabField::MeansStandardNumber))
            Refuse(*note, t);
    }
}

// Does for the rolls what CheckCell() does for the means, but the caller picks the rule, as a
// roll's columns do not depend on a kind.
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
    // The nested itemChanged from this call finds an equal value and stops there.
    item->setData(kAcceptedRole, item->text());
}

void LabDataDialog::AddRollRow(const fund::StickerRoll& roll, std::optional<qint64> left) {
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
    // A roll added now counts once the data is kept.
    auto* leftItem = new QTableWidgetItem(left ? QString::number(*left) : QString());
    leftItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    t->setItem(row, kRollLeft, leftItem);
    filling_ = wasFilling;
}

void LabDataDialog::Refuse(const QString& message, QWidget* field) {
    // Set at once, not in the timer, so that focus changes between now and the box do not queue
    // further refusals.
    refusing_ = true;
    QPointer<QWidget> target(field);
    // A zero timer runs when the current event has been handled. With this as its context it is
    // dropped if the dialog is destroyed first, and the QPointer covers a field that is gone by
    // then.
    QTimer::singleShot(0, this, [this, message, target] {
        QMessageBox::warning(this, kTitle, message);
        if (target) {
            target->setFocus();
            if (auto* edit = qobject_cast<QLineEdit*>(target.data())) edit->selectAll();
        }
        // Cleared only after setFocus(), because giving the focus back takes it from another
        // field, which must not be checked for that.
        refusing_ = false;
    });
}

std::optional<QString> LabDataDialog::DaysRefusal() const {
    const std::pair<QPlainTextEdit*, QString> lists[] = {
        {ui_->nonWorkingDaysEdit, QStringLiteral("Нерабочие дни")},
        {ui_->workingDaysEdit, QStringLiteral("Рабочие выходные")},
    };
    for (const auto& [edit, name] : lists) {
        QString bad;
        if (!fund::ParseNonWorkingDays(edit->toPlainText(), &bad))
            return QStringLiteral("%1: «%2» не дата в виде Д.М.ГГГГ, например 4.11.2027.")
                .arg(name, bad);
    }
    return std::nullopt;
}

void LabDataDialog::AddVerifier() {
    const QString name = ui_->verifierEdit->text().trimmed();
    if (const auto refusal = fund::CheckField(LabField::VerifierName, name)) {
        Refuse(*refusal, ui_->verifierEdit);
        return;
    }
    // A new name is added as the Fund shows verifiers; names kept before
    // stay as they are.
    if (const auto refusal = fund::VerifierNameNote(name)) {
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
    // takeItem() hands the item over to the caller, so it is deleted here. With no row selected it
    // returns null, and deleting null does nothing.
    delete ui_->verifiersList->takeItem(ui_->verifiersList->currentRow());
    RefreshVerifierChoice(ui_->currentVerifierCombo->currentText());
}

void LabDataDialog::RefreshVerifierChoice(const QString& keep) {
    QComboBox* combo = ui_->currentVerifierCombo;
    combo->clear();
    for (int i = 0; i < ui_->verifiersList->count(); ++i)
        combo->addItem(ui_->verifiersList->item(i)->text());
    // If the name to keep is gone, findText() gives -1 and the first verifier is chosen instead.
    // With an empty list nothing is selected and the current text is empty.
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
    QTableWidgetItem* name = cell(kName, m.name);
    name->setData(Qt::UserRole, m.id);
    name->setToolTip(m.name);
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
