// "Данные лаборатории": what the lab's results carry to the Federal
// Information Fund, kept in the records database. Each field is checked as
// it is left, the rule in the message; OK checks the whole and keeps it.
#pragma once

#include <QDialog>
#include <QHash>
#include <memory>
#include <optional>

#include "labdata.h"
#include "record_access.h"

class QLineEdit;
class QTableWidget;
class QTableWidgetItem;

namespace Ui {
class LabDataDialog;
}

namespace poverka {

class LabDataDialog : public QDialog {
    Q_OBJECT

  public:
    static inline const QString kTitle = QStringLiteral("Данные лаборатории");

    // Shows the lab data kept in `db`. Throws fund::ELabDataError when it
    // cannot be read.
    explicit LabDataDialog(records::RecordAccess records, QWidget* parent = nullptr);
    ~LabDataDialog() override;

    // The data as the widgets hold it.
    fund::LabData Data() const;

    // Its size for a screen's `available` area: every group when they fit,
    // else the groups scroll with OK and Cancel in view.
    void FitInto(const QRect& available);

    // OK: refuses with the first failed rule, otherwise keeps the data and
    // closes.
    void accept() override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Show(const fund::LabData& lab);
    void CheckEdit(QLineEdit* edit, fund::LabField field);
    void CheckCell(QTableWidgetItem* item);
    void AddVerifier();
    void RemoveVerifier();
    void AddMeansRow(const fund::Means& means);
    // With the numbers the roll has left, when it is a kept one.
    void AddRollRow(const fund::StickerRoll& roll, std::optional<qint64> left);
    // A cell of a table checked with `field`'s rule when it changes.
    void CheckTableCell(QTableWidget* table, QTableWidgetItem* item, fund::LabField field);
    void RefreshVerifierChoice(const QString& keep);
    // The lists of days that do not read as dates, the first named.
    std::optional<QString> DaysRefusal() const;
    // The refusal in a box once the focus change at hand has finished; the
    // field gets the focus back.
    void Refuse(const QString& message, QWidget* field);

    std::unique_ptr<Ui::LabDataDialog> ui_;
    records::RecordAccess records_;
    fund::Conditions conditions_;
    // The fields checked as they are left, and their rules.
    QHash<QLineEdit*, fund::LabField> checked_;
    QString owner_;
    bool filling_ = false;
    bool refusing_ = false;  // a refusal's box is pending or open
};

}  // namespace poverka
