// The archive page's part for the Fund: today's conditions (checked as each
// field is left, kept in the records database and copied into each record
// taken while they hold), "Данные лаборатории", "Протокол" of the archive's
// current record, the records of a means (a recall) and "Выгрузка во ФГИС".
#pragma once

#include <QHash>
#include <QSqlDatabase>
#include <QWidget>
#include <functional>
#include <memory>

#include "ProtocolWriter.h"
#include "labdata.h"

class QLineEdit;

namespace Ui {
class FundPanel;
}

namespace poverka {

class FundPanel : public QWidget {
    Q_OBJECT

  public:
    // The id of the record selected in the archive; empty when none is.
    using SelectedRecord = std::function<QString()>;

    explicit FundPanel(QSqlDatabase db, QWidget* parent = nullptr);
    ~FundPanel() override;

    void SetSelectedRecord(SelectedRecord selected) { selected_ = std::move(selected); }
    // The protocol's save dialog can be replaced through it (tests).
    ProtocolWriter& Protocols() { return protocols_; }

    // The buttons' handlers.
    void OpenLabData();
    void SaveProtocol();
    void OpenExport();
    void OpenRecall();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void LeaveCondition(QLineEdit* edit, fund::LabField field);

    std::unique_ptr<Ui::FundPanel> ui_;
    QSqlDatabase db_;
    SelectedRecord selected_;
    ProtocolWriter protocols_;
    bool refusing_ = false;  // a refusal's box is pending or open
    // The conditions' fields, their rules and the texts the database keeps.
    QHash<QLineEdit*, fund::LabField> conditionFields_;
    QHash<QLineEdit*, QString> kept_;
};

}  // namespace poverka
