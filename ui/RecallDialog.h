// A recall: every record taken with a given means of verification in a
// period, for when that means turns out to have been wrong.
#pragma once

#include <QDialog>
#include <QList>
#include <memory>

#include "labdata.h"
#include "record_access.h"

namespace Ui {
class RecallDialog;
}

namespace poverka {

class RecallDialog : public QDialog {
    Q_OBJECT

  public:
    // Offers the means of the lab data kept in `db`. Throws
    // fund::ELabDataError when they cannot be read.
    explicit RecallDialog(records::RecordAccess records, QWidget* parent = nullptr);
    ~RecallDialog() override;

    // "Найти": lists the records of the chosen means and period.
    void Find();
    // The list found, saved as a CSV file at `path`; false with a box when
    // it could not be written.
    bool SaveCsv(const QString& path);
    // The list found as its print shows it.
    QString ListText() const;

  private:
    void AskSaveCsv();
    void Print();

    std::unique_ptr<Ui::RecallDialog> ui_;
    records::RecordAccess records_;
    QList<fund::Means> means_;
    QList<fund::RecalledRecord> found_;
};

}  // namespace poverka
