#include "FundPanel.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "FundExportDialog.h"
#include "LabDataDialog.h"
#include "RecallDialog.h"
#include "ui_FundPanel.h"

namespace poverka {

namespace {
const QString kConditionsTitle = QStringLiteral("Условия поверки");
const QString kProtocolTitle = QStringLiteral("Протокол");
}  // namespace

FundPanel::FundPanel(QSqlDatabase db, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::FundPanel>()), db_(std::move(db)),
      protocols_(this) {
    ui_->setupUi(this);
    const fund::Conditions kept = fund::LoadLabData(db_).conditions;
    ui_->temperatureEdit->setText(kept.temperature);
    ui_->pressureEdit->setText(kept.pressure);
    ui_->humidityEdit->setText(kept.humidity);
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
        conditionFields_.insert(edit, field);
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::returnPressed, this,
                [this, edit = edit, field = field] { LeaveCondition(edit, field); });
    }
    connect(ui_->labDataButton, &QPushButton::clicked, this, &FundPanel::OpenLabData);
    connect(ui_->protocolButton, &QPushButton::clicked, this, &FundPanel::SaveProtocol);
    connect(ui_->fundExportButton, &QPushButton::clicked, this, &FundPanel::OpenExport);
    connect(ui_->recallButton, &QPushButton::clicked, this, &FundPanel::OpenRecall);
}

FundPanel::~FundPanel() {
    // The focused field loses the focus as the widget goes, after the form
    // it would be checked against.
    for (QLineEdit* edit : findChildren<QLineEdit*>()) {
        edit->disconnect(this);
        edit->removeEventFilter(this);
    }
}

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
        QPointer<QLineEdit> target(edit);
        QTimer::singleShot(0, this, [this, target, message = *refusal] {
            QMessageBox::warning(this, kConditionsTitle, message);
            if (target) {
                target->setFocus();
                target->selectAll();
            }
            refusing_ = false;
        });
        return;
    }
    edit->setText(fund::NormalisedNumber(edit->text()));
    // Only the values that pass are kept; a field still refused keeps what
    // the database held, until it is corrected and left.
    auto valid = [this](QLineEdit* e, fund::LabField f) {
        return fund::CheckField(f, e->text()) ? kept_.value(e) : fund::NormalisedNumber(e->text());
    };
    const fund::Conditions conditions{
        valid(ui_->temperatureEdit, fund::LabField::Temperature),
        valid(ui_->pressureEdit, fund::LabField::Pressure),
        valid(ui_->humidityEdit, fund::LabField::Humidity)};
    try {
        fund::SaveConditions(db_, conditions);
        for (QLineEdit* e : conditionFields_.keys()) {
            if (!fund::CheckField(conditionFields_.value(e), e->text())) kept_.insert(e, e->text());
        }
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, kConditionsTitle, QString::fromUtf8(e.what()));
    }
}

void FundPanel::OpenLabData() {
    try {
        LabDataDialog dialog(db_, this);
        dialog.exec();
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, LabDataDialog::kTitle, QString::fromUtf8(e.what()));
    }
}

void FundPanel::SaveProtocol() {
    const QString id = selected_ ? selected_() : QString();
    try {
        const std::optional<fund::FundRecord> record =
            id.isEmpty() ? std::nullopt : fund::LoadFundRecord(db_, id);
        if (!record) {
            QMessageBox::information(this, kProtocolTitle,
                                     QStringLiteral("Выберите запись в архиве."));
            return;
        }
        protocols_.SaveProtocol(*record);
    } catch (const EPoverkaError& e) {
        QMessageBox::critical(this, kProtocolTitle, QString::fromUtf8(e.what()));
    }
}

void FundPanel::OpenRecall() {
    try {
        RecallDialog dialog(db_, this);
        dialog.exec();
    } catch (const fund::ELabDataError& e) {
        QMessageBox::critical(this, LabDataDialog::kTitle, QString::fromUtf8(e.what()));
    }
}

void FundPanel::OpenExport() {
    FundExportDialog dialog(db_, this);
    dialog.exec();
}

}  // namespace poverka
