// "Свидетельства и извещения": which records the owner asked documents for,
// the records chosen in the archive or those of a period and owner.
#pragma once

#include <QDialog>
#include <QStringList>
#include <memory>

#include "documents.h"

namespace Ui {
class DocumentsDialog;
}

namespace poverka {

class DocumentsDialog : public QDialog {
    Q_OBJECT

  public:
    static inline const QString kTitle = QStringLiteral("Свидетельства и извещения");

    // `chosen`: the records chosen in the archive; none offers the period
    // only. The period starts as the current month, the owner as `owner`.
    DocumentsDialog(const QStringList& chosen, const QString& owner, QWidget* parent = nullptr);
    ~DocumentsDialog() override;

    // The request as the widgets set it.
    fund::DocumentRequest Request() const;

  private:
    std::unique_ptr<Ui::DocumentsDialog> ui_;
    QStringList chosen_;
};

}  // namespace poverka
