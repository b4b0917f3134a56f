/*
 * Connects the archive page's Fund fields and buttons to the records database. The condition and
 * owner fields are checked as they are left and saved through records_; while a refusal's box is
 * due or open, refusing_ keeps them from being checked again. The amending buttons take ids from
 * the selection callbacks, load those records, show any refusal before a write, amend through
 * records_ and then emit labDataChanged, so that the archive's list can reread its cells.
 * Protocols and documents get their numbers and their file in one step, run by Numbered. The
 * selection callbacks must be set from outside; without them nothing counts as chosen.
 */
#include "FundPanel.h"

#include <QFocusEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "clock_qt.h"
#include "DocumentsDialog.h"
#include "FundExportDialog.h"
#include "LabDataDialog.h"
#include "RecallDialog.h"
#include "local_disk.h"
#include "ui_FundPanel.h"

namespace poverka {

namespace {
const QString kConditionsTitle = QStringLiteral("Условия поверки");
const QString kProtocolTitle = QStringLiteral("Протокол");
const QString kOwnerTitle = QStringLiteral("Владелец СИ");
const QString kStickerTitle = QStringLiteral("Номер наклейки");
const QString kCompleteTitle = QStringLiteral("Дополнить запись");

// A record taken before the lab data was filled in, or restored from a
// report, lacks what the lab data gives it.
bool LacksLabData(const fund::FundRecord& r) {
    // The missing lab data is tested first, as the later terms dereference it. Owner and sticker
    // do not count: a record with verifier, means, conditions and type number but no owner is
    // complete here, so CompleteSelected passes over it.
    return !r.lab || r.lab->verifier.trimmed().isEmpty() || r.lab->means.isEmpty() ||
           !r.lab->conditions.Complete() || r.lab->typeNumber.trimmed().isEmpty();
}
}  // namespace

// The fields are filled before their handlers are attached, so showing the stored values neither
// checks nor saves them. An error from LoadLabData is not caught here and goes to whoever builds
// the panel.
FundPanel::FundPanel(records::RecordAccess records, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::FundPanel>()), records_(std::move(records)),
      protocols_(this) {
    ui_->setupUi(this);
    const fund::Conditions kept = records_.LoadLabData().conditions;
    ui_->temperatureEdit->setText(kept.temperature);
    ui_->pressureEdit->setText(kept.pressure);
    ui_->humidityEdit->setText(kept.humidity);
    // The texts LeaveCondition compares with: a field that still shows its entry here is left
    // without a check or a save.
    kept_ = {{ui_->temperatureEdit, kept.temperature},
             {ui_->pressureEdit, kept.pressure},
             {ui_->humidityEdit, kept.humidity}};
    const std::pair<QLineEdit*, fund::LabField> edits[] = {
        {ui_->temperatureEdit, fund::LabField::Temperature},
        {ui_->pressureEdit, fund::LabField::Pressure},
        {ui_->humidityEdit, fund::LabField::Humidity},
    };
    // Checked on every leave and on Enter: a text corrected after a refusal
    // is checked, and kept, like any other.
    for (const auto& [edit, field] : edits) {
        // The event filter finds a field's rule through this map, and LeaveCondition walks it to
        // refresh kept_; a condition field missing from it would not be checked on losing the
        // focus.
        conditionFields_.insert(edit, field);
        edit->installEventFilter(this);
        // Enter does not move the focus, so no FocusOut follows it and it needs a connection of
        // its own. The captures copy the pair's parts by name because a structured binding cannot
        // be captured directly before C++20.
        connect(edit, &QLineEdit::returnPressed, this,
                [this, edit = edit, field = field] { LeaveCondition(edit, field); });
    }
    ui_->ownerEdit->setText(records_.LoadLabData().owner);
    // editingFinished comes both on Enter and on the loss of focus, so one edit can call
    // LeaveOwner twice; the field's modified flag stops the second call.
    connect(ui_->ownerEdit, &QLineEdit::editingFinished, this, &FundPanel::LeaveOwner);
    // Called at each amendment rather than read once, so a replacement set later holds from the
    // next amendment on.
    amendedBy = [] { return QString::fromStdString(records::LoginName()); };
    textDialog_ = [](QWidget* parent, const QString& title, const QString& label,
                     const QString& start) -> std::optional<QString> {
        // getText returns an empty string both for Cancel and for an empty text accepted. Only ok
        // tells them apart, so nullopt means Cancel and an empty text goes on to the caller's own
        // check.
        bool ok = false;
        const QString text =
            QInputDialog::getText(parent, title, label, QLineEdit::Normal, start, &ok);
        if (!ok) return std::nullopt;
        return text;
    };
    connect(ui_->ownerToSelectedButton, &QPushButton::clicked, this, &FundPanel::OwnerToSelected);
    connect(ui_->stickerButton, &QPushButton::clicked, this, &FundPanel::StickerOfSelected);
    connect(ui_->completeButton, &QPushButton::clicked, this, &FundPanel::CompleteSelected);
    connect(ui_->labDataButton, &QPushButton::clicked, this, &FundPanel::OpenLabData);
    connect(ui_->protocolButton, &QPushButton::clicked, this, &FundPanel::SaveProtocol);
    connect(ui_->documentsButton, &QPushButton::clicked, this, &FundPanel::IssueDocuments);
    // The request is read while the dialog still exists and returned by value; a dialog not
    // accepted gives nullopt, on which IssueDocuments stops.
    documentsRequest = [](QWidget* parent, const QStringList& chosen,
                          const QString& owner) -> std::optional<fund::DocumentRequest> {
        DocumentsDialog dialog(chosen, owner, parent);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.Request();
    };
    connect(ui_->fundExportButton, &QPushButton::clicked, this, &FundPanel::OpenExport);
    connect(ui_->recallButton, &QPushButton::clicked, this, &FundPanel::OpenRecall);
}

// This body runs while ui_ and conditionFields_ still exist. The fields are children of the panel
// and are deleted later, by the base class, when those members are gone, so a handler run then
// would reach destroyed data.
FundPanel::~FundPanel() {
    // The focused field loses the focus as the widget goes, after the form
    // it would be checked against.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        // Drops the Enter lambdas and the owner's editingFinished; the next line drops the
        // FocusOut path. Both are needed, since the condition fields are reached in both ways.
        edit->disconnect(this);
        edit->removeEventFilter(this);
    }
}

// Only watches: the base class's answer is returned, so the field still handles its own FocusOut.
// The filter runs before the field does, which is why a refusal's box waits for the next turn of
// the event loop.
bool FundPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        // A box or another window taking the focus is no leaving.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (edit != nullptr && conditionFields_.contains(edit) &&
            reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            LeaveCondition(edit, conditionFields_.value(edit));
    }
    return QWidget::eventFilter(watched, event);
}

// Checks one field but saves the three conditions together. After a save the text equals its kept_
// entry, so leaving a field after Enter in it does nothing more. After a failed save kept_ is
// unchanged, and the next leave tries again.
void FundPanel::LeaveCondition(QLineEdit* edit, fund::LabField field) {
    // The box of a refusal takes the focus from the next field: that field
    // was not left by the operator.
    if (refusing_) return;
    // A field that shows what is kept has nothing to check or keep: passing
    // through an empty one as the page opens asks nothing.
    if (edit->text() == kept_.value(edit)) return;
    if (const auto refusal = fund::CheckField(field, edit->text())) {
        // After the focus change at hand, so that the box gets the focus.
        refusing_ = true;
        // The timer's context drops the call if the panel is destroyed first; the QPointer covers
        // the field, which may be gone by the time the box is closed.
        QPointer<QLineEdit> target(edit);
        QTimer::singleShot(0, this, [this, target, message = *refusal] {
            QMessageBox::warning(this, kConditionsTitle, message);
            if (target) {
                target->setFocus();
                target->selectAll();
            }
            // Cleared only after setFocus: returning the focus makes the field that has it lose
            // it, and that FocusOut must still be ignored.
            refusing_ = false;
        });
        return;
    }
    // Done before the three fields are read, so that the screen, the database and kept_ get the
    // same text for this field.
    edit->setText(fund::NormalisedNumber(edit->text()));
    // Only the values that pass are kept; a field still refused keeps what
    // the database held, until it is corrected and left.
    auto valid = [this](QLineEdit* e, fund::LabField f) {
        // For example, with a good new temperature and a humidity still refused, the temperature
        // is saved as typed, in its normal form, and the humidity as kept_ has it. A bad neighbour
        // thus neither blocks the save nor gets into the database.
        return fund::CheckField(f, e->text()) ? kept_.value(e) : fund::NormalisedNumber(e->text());
    };
    const fund::Conditions conditions{
        valid(ui_->temperatureEdit, fund::LabField::Temperature),
        valid(ui_->pressureEdit, fund::LabField::Pressure),
        valid(ui_->humidityEdit, fund::LabField::Humidity)};
    try {
        records_.SaveConditions(conditions);
        for (QLineEdit* e : conditionFields_.keys()) {
            // Reached only once SaveConditions has returned. The text is kept as shown, not
            // normalised, because the next leave compares it with what the field shows. A refused
            // field keeps its old entry, so it still differs and is checked again.
            if (!fund::CheckField(conditionFields_.value(e), e->text())) kept_.insert(e, e->text());
        }
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, kConditionsTitle, QString::fromUtf8(e.what()));
    }
}

// Works from the modified flag, not kept_: typing sets it and setText clears it, so the owner
// loaded at the start is not saved back. A refused text leaves the flag set and is checked again
// on the next leave. An empty owner skips the check and is saved as empty.
void FundPanel::LeaveOwner() {
    QLineEdit* edit = ui_->ownerEdit;
    if (refusing_ || !edit->isModified()) return;
    const QString owner = edit->text().trimmed();
    if (!owner.isEmpty()) {
        if (const auto refusal = fund::CheckField(fund::LabField::Owner, owner)) {
            refusing_ = true;
            QPointer<QLineEdit> target(edit);
            QTimer::singleShot(0, this, [this, target, message = *refusal] {
                QMessageBox::warning(this, kOwnerTitle, message);
                if (target) {
                    target->setFocus();
                    target->selectAll();
                }
                refusing_ = false;
            });
            return;
        }
    }
    // Cleared before the save, so that another editingFinished, such as the one sent when the box
    // below takes the focus, does not save a second time.
    edit->setModified(false);
    try {
        records_.SaveOwner(owner);
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, kOwnerTitle, QString::fromUtf8(e.what()));
    }
}

// Several marked records win over the current one. With two marked, both ids come back; with none
// marked, the current record's id alone; with neither, or with no callbacks set, an empty list,
// which the callers must handle.
QStringList FundPanel::ChosenRecords() {
    QStringList ids = selectedMany_ ? selectedMany_() : QStringList();
    if (ids.isEmpty() && selected_)
        if (const QString one = selected_(); !one.isEmpty()) ids << one;
    return ids;
}

// Gives the owner now in the field to the chosen records, whether or not that text has been saved
// as the lab's owner. Refusing the replacement returns before anything is written, also for the
// records that had no owner.
void FundPanel::OwnerToSelected() {
    const QStringList ids = ChosenRecords();
    if (ids.isEmpty()) {
        QMessageBox::information(this, kOwnerTitle, QStringLiteral("Выберите записи в архиве."));
        return;
    }
    const QString owner = ui_->ownerEdit->text().trimmed();
    if (owner.isEmpty()) {
        QMessageBox::information(this, kOwnerTitle,
                                 QStringLiteral("Введите владельца СИ в поле «Владелец СИ»."));
        return;
    }
    try {
        // An owner already set is replaced only when asked, naming both.
        QStringList replaced;
        // Only a different owner needs the question. If № 4 has owner A, № 5 none and № 6 owner B,
        // giving B names № 4 alone, and giving B to № 5 and № 6 asks nothing.
        for (const fund::FundRecord& r : records_.LoadFundRecords(ids)) {
            const QString was = r.lab ? r.lab->owner.trimmed() : QString();
            if (!was.isEmpty() && was != owner)
                replaced << QStringLiteral("запись № %1: %2").arg(r.seq).arg(was);
        }
        if (!replaced.isEmpty() &&
            QMessageBox::question(
                this, kOwnerTitle,
                QStringLiteral("Владелец уже указан (%1). Заменить его на «%2»?")
                    .arg(replaced.join(QStringLiteral("; ")), owner),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
        // The whole choice goes in one call, including records that already have this owner, all
        // under one name and one time.
        records_.AmendOwner(ids, owner, amendedBy(), poverka::records::ClockUtcMs());
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, kOwnerTitle, QString::fromUtf8(e.what()));
        return;
    }
    emit labDataChanged();
}

// More than one chosen record goes to StickersOfSeveral; otherwise the current record takes the
// number. A record without a sticker needs only the number, one that has a sticker also a reason.
// Cancel in either dialog leaves the record as it was.
void FundPanel::StickerOfSelected() {
    if (const QStringList ids = ChosenRecords(); ids.size() > 1) {
        StickersOfSeveral(ids);
        return;
    }
    const QString id = selected_ ? selected_() : QString();
    try {
        const std::optional<fund::FundRecord> record =
            id.isEmpty() ? std::nullopt : records_.LoadFundRecord(id);
        if (!record) {
            QMessageBox::information(this, kStickerTitle,
                                     QStringLiteral("Выберите запись в архиве."));
            return;
        }
        if (!record->fit) {
            QMessageBox::information(this, kStickerTitle,
                                     QStringLiteral("Наклейка ставится только на годный блок."));
            return;
        }
        const QString current = record->lab ? record->lab->sticker : QString();
        const QString label =
            current.isEmpty()
                ? QStringLiteral("Номер наклейки записи № %1 (11 цифр):").arg(record->seq)
                : QStringLiteral("Наклейка %1 записи № %2 испорчена. Новый номер (11 цифр):")
                      .arg(current)
                      .arg(record->seq);
        // A refused number (malformed, or another record's) is refused before
        // the reason is asked, and comes back for correction.
        std::optional<QString> number;
        // Empty on the first pass, so the spoiled number is not offered again; after a refusal it
        // holds the refused text, which the dialog then starts from.
        QString typed;
        for (;;) {
            number = textDialog_(this, kStickerTitle, label, typed);
            if (!number) return;
            const std::optional<QString> refusal = records_.StickerRefusal(*number);
            if (!refusal) break;
            QMessageBox::warning(this, kStickerTitle, *refusal);
            typed = *number;
        }
        QString reason;
        if (!current.isEmpty()) {
            const std::optional<QString> why = textDialog_(
                this, kStickerTitle, QStringLiteral("Причина замены наклейки:"), QString());
            if (!why) return;
            reason = *why;
        }
        // The reason is empty for a first sticker. StickerRefusal has passed the number by now,
        // but AmendSticker can still throw, and the message is then shown below without
        // labDataChanged.
        records_.AmendSticker(id, *number, amendedBy(), poverka::records::ClockUtcMs(),
                           reason);
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, kStickerTitle, QString::fromUtf8(e.what()));
        return;
    }
    emit labDataChanged();
}

// Gives one run of numbers to the chosen records. A single unfit record, or one that already has a
// sticker, stops them all before the number is asked: with № 3 and № 4 free and № 5 already
// labelled, none of the three gets a number.
void FundPanel::StickersOfSeveral(const QStringList& ids) {
    try {
        // Looked up by id so that the loop below follows the order of ids, not the order in which
        // the records were loaded. The label names the records in that order, and AmendStickers
        // gets the same list.
        QHash<QString, fund::FundRecord> byId;
        for (const fund::FundRecord& r : records_.LoadFundRecords(ids)) byId.insert(r.id, r);
        // Every chosen record takes one, or none does: the refusals first.
        QStringList unfit;
        QStringList stuck;
        QStringList seqs;
        for (const QString& id : ids) {
            const fund::FundRecord r = byId.value(id);
            const QString seq = QString::number(r.seq);
            seqs << seq;
            if (!r.fit) unfit << seq;
            if (r.lab && !r.lab->sticker.isEmpty())
                stuck << QStringLiteral("%1 (%2)").arg(seq, r.lab->sticker);
        }
        if (!unfit.isEmpty()) {
            QMessageBox::information(this, kStickerTitle,
                                     QStringLiteral("Наклейка ставится только на годный блок; "
                                                    "не годны записи № %1.")
                                         .arg(unfit.join(QStringLiteral(", "))));
            return;
        }
        if (!stuck.isEmpty()) {
            QMessageBox::information(
                this, kStickerTitle,
                QStringLiteral("Наклейки уже есть у записей № %1. Испорченная наклейка "
                               "заменяется по одной записи, с причиной.")
                    .arg(stuck.join(QStringLiteral(", "))));
            return;
        }
        const QString label =
            QStringLiteral("Номер первой наклейки (11 цифр); записи № %1 получат номера "
                           "подряд, в порядке списка:")
                .arg(seqs.join(QStringLiteral(", ")));
        QString typed;
        for (;;) {
            const std::optional<QString> first = textDialog_(this, kStickerTitle, label, typed);
            if (!first) return;
            // The count goes with the first number because the refusal concerns the whole run: for
            // three records it is asked about the first number and 3, not about the first alone.
            const std::optional<QString> refusal = records_.StickerSeriesRefusal(*first, ids.size());
            if (!refusal) {
                records_.AmendStickers(ids, *first, amendedBy(), poverka::records::ClockUtcMs());
                break;
            }
            QMessageBox::warning(this, kStickerTitle, *refusal);
            typed = *first;
        }
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, kStickerTitle, QString::fromUtf8(e.what()));
        return;
    }
    emit labDataChanged();
}

// Completes only the chosen records that lack lab data; the others, and ids not found, are passed
// over silently. Every refusal, and the operator's consent, comes before the first AmendLab.
void FundPanel::CompleteSelected() {
    try {
        QStringList lacking;
        // A record's own owner stays: the completion brings what it lacks.
        QHash<QString, QString> ownerOf;
        for (const QString& id : ChosenRecords())
            if (const auto r = records_.LoadFundRecord(id); r && LacksLabData(*r)) {
                lacking << id;
                // Kept aside because the snapshot carries the lab's present owner, which would
                // otherwise replace the record's own in the loop at the end.
                if (r->lab && !r->lab->owner.trimmed().isEmpty()) ownerOf.insert(id, r->lab->owner);
            }
        if (lacking.isEmpty()) {
            QMessageBox::information(
                this, kCompleteTitle,
                QStringLiteral("Выберите в архиве записи без данных лаборатории."));
            return;
        }
        // Read once: the means checked, the values shown in the question and the data written all
        // come from this one reading, so the operator agrees to exactly what is stored.
        const fund::LabData lab = records_.LoadLabData();
        const fund::LabSnapshot snapshot = fund::SnapshotOf(lab);
        // Each record is completed with the means as they held on its own day.
        QStringList expired;
        // The day that counts is the record's date, not today. One record with an expired means
        // stops the whole batch: if № 7 passes and № 8 does not, № 8 is named and neither is
        // completed.
        for (const fund::FundRecord& r : records_.LoadFundRecords(lacking))
            if (const QStringList e = fund::MeansExpiredOn(snapshot.means, r.date); !e.isEmpty())
                expired << QStringLiteral("запись № %1 от %2: %3")
                               .arg(r.seq)
                               .arg(fund::DayMonthYear(r.date), e.join(QStringLiteral(", ")));
        if (!expired.isEmpty()) {
            QMessageBox::warning(
                this, kCompleteTitle,
                QStringLiteral("Записи не дополнены: срок поверки средства истек ко дню поверки "
                               "(%1).")
                    .arg(expired.join(QStringLiteral("; "))));
            return;
        }
        // The last arg call takes its four texts at once, filling %4 to %7 in one pass, so a
        // percent sign inside one of them is not read as a place to fill. The bare percent sign
        // after %6 has no digit and stays as text.
        const auto answer = QMessageBox::question(
            this, kCompleteTitle,
            QStringLiteral("Дополнить записи (%1) данными лаборатории, как они заданы сейчас: "
                           "поверитель %2, средств поверки %3, условия %4 °C, %5 кПа, %6 %, "
                           "владелец СИ %7 (где владелец записи не указан)? "
                           "Это должны быть данные дня поверки; записи не изменятся, "
                           "дополнение хранится отдельно.")
                .arg(lacking.size())
                .arg(snapshot.verifier)
                .arg(snapshot.means.size())
                .arg(snapshot.conditions.temperature, snapshot.conditions.pressure,
                     snapshot.conditions.humidity,
                     snapshot.owner.trimmed().isEmpty()
                         ? QStringLiteral("не указан")
                         : QStringLiteral("«%1»").arg(snapshot.owner.trimmed())),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) return;
        // The last check before writing: lab data refused here leaves all the records as they
        // were, even after Yes.
        if (const auto refusal = fund::CheckLabData(lab)) {
            QMessageBox::warning(this, kCompleteTitle, *refusal);
            return;
        }
        for (const QString& id : lacking) {
            // A fresh copy for each record, so that one record's owner does not pass to the next.
            // With lab owner A, a record that has owner B keeps B and a record without one gets A.
            fund::LabSnapshot own = snapshot;
            if (ownerOf.contains(id)) own.owner = ownerOf.value(id);
            records_.AmendLab(id, own, amendedBy(), poverka::records::ClockUtcMs());
        }
    } catch (const EPoverkaError& e) {
        QMessageBox::warning(this, kCompleteTitle, QString::fromUtf8(e.what()));
        return;
    }
    emit labDataChanged();
}

namespace {
// The reader takes the cells by position, so their order and number must stay in step with the
// archive's columns. Lab data and today are passed in, so that all rows of one list are judged by
// the same settings and the same day.
QStringList CellsOf(const fund::FundRecord& r, const fund::LabData& lab, const QDate& today) {
    const fund::Deadline due = fund::DeadlineOf(r, lab, today);
    const QString mark = due.state == fund::DueState::Overdue ? QStringLiteral("просрочена")
                         : due.state == fund::DueState::Near  ? QStringLiteral("близко")
                                                              : QString();
    // Then the verifier with the amendments: a record completed afterwards
    // names the one its protocol names.
    return {r.lab ? r.lab->sticker : QString(),
            r.lab ? r.lab->owner : QString(),
            fund::FundStateText(r),
            fund::DeadlineText(due, lab, today),
            mark,
            r.lab ? r.lab->verifier : QString(),
            LacksLabData(r) ? QStringLiteral("без данных лаборатории") : QString()};
}
}  // namespace

// An unknown id or a failed read gives an empty list, not a list of empty cells, so the caller
// must check the size before taking a cell by position.
QStringList FundPanel::FundCells(const QString& recordId) {
    return FundCellsOf({recordId}).value(recordId);
}

// The lab data and the day are read once for the whole list, and the records in one call, rather
// than once a row. A record that was not loaded has no entry in the result.
QHash<QString, QStringList> FundPanel::FundCellsOf(const QStringList& recordIds) {
    QHash<QString, QStringList> cells;
    try {
        const fund::LabData lab = records_.LoadLabData();
        const QDate today = poverka::records::ClockToday();
        for (const fund::FundRecord& r : records_.LoadFundRecords(recordIds))
            cells.insert(r.id, CellsOf(r, lab, today));
    } catch (const EPoverkaError&) {
        // The list shows the records without their Fund cells.
    }
    return cells;
}

// No lines at all means the record is unknown here or could not be read; a known record without
// lab data still gets its lines, with a dash for each missing value.
QList<QPair<QString, QString>> FundPanel::FundDetailOf(const QString& recordId) {
    QList<QPair<QString, QString>> lines;
    std::optional<fund::FundRecord> r;
    try {
        r = records_.LoadFundRecord(recordId);
    } catch (const EPoverkaError&) {
        return lines;  // the detail shows the block without its lab data
    }
    if (!r) return lines;
    const QString none = QStringLiteral("—");
    auto orNone = [&none](const QString& text) { return text.trimmed().isEmpty() ? none : text; };
    // An empty snapshot stands in for missing lab data, so the lines below can read its fields
    // without testing r->lab each time.
    const fund::LabSnapshot lab = r->lab.value_or(fund::LabSnapshot{});
    lines.append({QStringLiteral("Номер наклейки"), orNone(lab.sticker)});
    lines.append({QStringLiteral("Владелец СИ"), orNone(lab.owner)});
    lines.append({QStringLiteral("Поверитель (данные лаборатории)"), orNone(lab.verifier)});
    // The three conditions are shown together or not at all: an incomplete set gives a dash, not
    // the part that is known.
    lines.append({QStringLiteral("Условия поверки"),
                  r->lab && lab.conditions.Complete()
                      ? QStringList{fund::TemperatureText(lab.conditions),
                                    fund::PressureText(lab.conditions),
                                    fund::HumidityText(lab.conditions)}
                            .join(QStringLiteral(", "))
                      : none});
    if (lab.means.isEmpty()) lines.append({QStringLiteral("Средство поверки"), none});
    // One line for each means, all under the same name, which is why the result is a list of pairs
    // and not a map.
    for (const fund::Means& m : lab.means)
        lines.append({QStringLiteral("Средство поверки"),
                      QStringLiteral("%1 № %2 (действительно до %3)")
                          .arg(m.name, m.Number(), fund::DayMonthYear(m.validUntil))});
    lines.append({QStringLiteral("ФГИС"), fund::FundStateText(*r)});
    return lines;
}

// A failed read gives the same empty text as a record not exported, so the annulment itself is not
// disturbed by an error here.
QString FundPanel::AnnulNotice(const QString& recordId) {
    try {
        const std::optional<fund::FundRecord> r = records_.LoadFundRecord(recordId);
        if (!r || !r->exported) return {};
        return QStringLiteral(
                   "Запись № %1 уже выгружена во ФГИС: ее сведения нужно "
                   "аннулировать на портале ФГИС.")
            .arg(r->seq);
    } catch (const EPoverkaError&) {
        return {};
    }
}

// The signal is sent whatever way the dialog was closed, as its result is not looked at. The
// dialog is built inside the try, so an error while it reads the lab data is shown too.
void FundPanel::OpenLabData() {
    try {
        LabDataDialog dialog(records_, this);
        dialog.exec();
        emit labDataChanged();
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, LabDataDialog::kTitle, QString::fromUtf8(e.what()));
    }
}

// The bench's own database is asked first and recordElsewhere only for an id it lacks. An own
// record gets its number together with the file; one from elsewhere is written with what it
// carries, and nothing is numbered or amended.
void FundPanel::SaveProtocol() {
    const QString id = selected_ ? selected_() : QString();
    try {
        std::optional<fund::FundRecord> record =
            id.isEmpty() ? std::nullopt : records_.LoadFundRecord(id);
        if (!record && !id.isEmpty() && recordElsewhere) record = recordElsewhere(id);
        if (!record) {
            QMessageBox::information(this, kProtocolTitle,
                                     QStringLiteral("Выберите запись в архиве."));
            return;
        }
        // Issued by the lab as it is now; a record of this bench's keeps the
        // number its protocol is given, and prints it again on every copy.
        const fund::LabData lab = records_.LoadLabData();
        const fund::DocumentIssue issue{fund::IssuerOf(lab), records::ClockToday(), false};
        const bool own = records_.LoadFundRecord(record->id).has_value();
        const fund::NumberSeries series = fund::SeriesOf(lab);
        // A copy, used only to propose a file name with the number that would come next. The
        // record itself stays without it: the number is given by NumberProtocol, after the path is
        // chosen, so Cancel uses none up.
        fund::FundRecord proposed = *record;
        if (own && proposed.protocolNumber.isEmpty()) {
            // Stops only a record that still needs a number; one that has its number passes here
            // even when the series is refused. The throw ends in this method's own catch and is
            // shown there.
            if (!series.refusal.isEmpty())
                throw fund::ELabDataError(QStringLiteral("Протокол не выдан: ") + series.refusal);
            proposed.protocolNumber = records_.NextProtocolNumber(series, issue.date);
        }
        const QString path = protocols_.AskPath(ProtocolWriter::ProposedFileName(proposed));
        if (path.isEmpty()) return;
        if (!own) {
            ProtocolWriter::WriteProtocol(*record, path, issue);
            return;
        }
        // True when the record had no number before, so this run is to give it one. Only then does
        // a failure add that the protocol was given no number; a further copy keeps the one it
        // has.
        const bool numbered = record->protocolNumber.isEmpty();
        // The number is kept only with the file written.
        Numbered(path, numbered ? QStringLiteral("Номер протоколу не присвоен.") : QString(),
                 [&](const std::function<void()>& written) {
                     // The file is written inside the numbering, through the callback. written()
                     // comes after WriteProtocol has returned, so a failed write is told apart
                     // from a failure to keep the number afterwards.
                     records_.NumberProtocol(*record, issue.date, amendedBy(),
                                             records::ClockUtcMs(), series, [&] {
                                                 ProtocolWriter::WriteProtocol(*record, path, issue);
                                                 written();
                                             });
                 });
    } catch (const EPoverkaError& e) {
        QMessageBox::critical(this, kProtocolTitle, QString::fromUtf8(e.what()));
    }
}

// Three outcomes: work succeeds and nothing is added; it fails before the file is written, and the
// error gains only notGiven; it fails after, and the file is removed and named as well. The error
// is thrown again as EPoverkaError, so the caller shows one box with the full text.
void FundPanel::Numbered(const QString& path, const QString& notGiven,
                         const std::function<void(const std::function<void()>&)>& work) {
    // Set through a reference by the callback, so work must call it before it returns and not keep
    // it for later. While it is false the path is not touched, so a file that was there before a
    // failed run is not removed by this method.
    bool written = false;
    try {
        work([&] { written = true; });
    } catch (const EPoverkaError& e) {
        QString text = QString::fromUtf8(e.what());
        // Written, but its numbers not kept: the file would show numbers
        // the lab has not given.
        if (written && QFile::remove(path))
            text += QStringLiteral("\nФайл «%1» удален.").arg(QDir::toNativeSeparators(path));
        if (!notGiven.isEmpty()) text += QLatin1Char('\n') + notGiven;
        throw EPoverkaError(text.toStdString());
    }
}

// The request and the file name are asked for before any number is given. One file takes all the
// documents, and the summary is built from what IssueDocuments returned, after Numbered has come
// back without an error.
void FundPanel::IssueDocuments() {
    const std::optional<fund::DocumentRequest> request =
        documentsRequest(this, ChosenRecords(), ui_->ownerEdit->text().trimmed());
    if (!request) return;
    try {
        // The numbers are given once the file is chosen and kept once it is
        // written: a request cancelled or a file not written leaves nothing
        // issued.
        const QString path = protocols_.AskPath(DocumentsDialog::kTitle + QStringLiteral(".pdf"));
        if (path.isEmpty()) return;
        const fund::LabData lab = records_.LoadLabData();
        fund::IssuedDocuments issued;
        Numbered(path, QStringLiteral("Номера свидетельств и извещений не присвоены."),
                 [&](const std::function<void()>& written) {
                     issued = records_.IssueDocuments(
                         *request, fund::IssuerOf(lab), records::ClockToday(), amendedBy(),
                         records::ClockUtcMs(), fund::SeriesOf(lab),
                         [&](const fund::IssuedDocuments& made) {
                             // With no documents nothing is written and written() is not called,
                             // so an earlier file at this path stays and the summary says that
                             // nothing was issued.
                             if (made.documents.isEmpty()) return;
                             ProtocolWriter::WriteDocuments(made.documents, DocumentsDialog::kTitle,
                                                            path);
                             written();
                         });
                 });
        QString summary;
        if (issued.documents.isEmpty()) {
            summary = QStringLiteral("Документы не выданы: нет записей.");
        } else {
            // The duplicates are worded as part of the two counts before them, not as an addition:
            // 3 certificates, 1 notice and 2 duplicates mean four documents, two of them
            // duplicates.
            summary = QStringLiteral("Свидетельств о поверке: %1, извещений о непригодности: %2, "
                                     "из них дубликатов: %3.")
                          .arg(issued.certificates)
                          .arg(issued.notices)
                          .arg(issued.duplicates);
        }
        if (!issued.notIssued.isEmpty())
            summary += QStringLiteral("\nНе выданы (%1):\n%2")
                           .arg(issued.notIssued.size())
                           .arg(issued.notIssued.join(QLatin1Char('\n')));
        QMessageBox::information(this, DocumentsDialog::kTitle, summary);
        emit labDataChanged();
    } catch (const EPoverkaError& e) {
        QMessageBox::critical(this, DocumentsDialog::kTitle, QString::fromUtf8(e.what()));
    }
}

// Sends no labDataChanged, unlike OpenLabData: the archive's cells are not reread after this
// dialog.
void FundPanel::OpenRecall() {
    try {
        RecallDialog dialog(records_, this);
        dialog.exec();
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, LabDataDialog::kTitle, QString::fromUtf8(e.what()));
    }
}

// The choice is read back however the dialog was closed, so a folder picked before Cancel is
// offered next time too. It lives in exportChoice_ only as long as the panel; a new panel starts
// from the Choice defaults.
void FundPanel::OpenExport() {
    FundExportDialog dialog(records_, this);
    // The folder and the tick of the last export, for the next one.
    dialog.SetChoice(exportChoice_);
    dialog.exec();
    exportChoice_ = dialog.CurrentChoice();
    // The list shows what the export marked.
    emit labDataChanged();
}

}  // namespace poverka
