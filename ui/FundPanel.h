// The archive page's part for the Fund: today's conditions and the owner
// (checked as each field is left, kept in the records database and copied
// into each record taken while they hold), "Данные лаборатории", "Протокол"
// of the archive's current record, the records of a means (a recall),
// "Выгрузка во ФГИС", and what completes chosen records afterwards (the
// owner, a sticker number, the lab data), each kept as an amendment.
#pragma once

#include <QHash>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "FundExportDialog.h"
#include "ProtocolWriter.h"
#include "documents.h"
#include "fund_export.h"
#include "labdata.h"
#include "record_access.h"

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
    using SelectedRecords = std::function<QStringList()>;
    // Asks for a text (the sticker number, the reason of a replacement),
    // starting from `text`; nothing means Cancel. Tests answer it without a
    // window.
    using TextDialog = std::function<std::optional<QString>(
        QWidget* parent, const QString& title, const QString& label, const QString& text)>;

    explicit FundPanel(records::RecordAccess records, QWidget* parent = nullptr);
    ~FundPanel() override;

    void SetSelectedRecord(SelectedRecord selected) { selected_ = std::move(selected); }
    void SetSelectedRecords(SelectedRecords selected) { selectedMany_ = std::move(selected); }
    void SetTextDialog(TextDialog dialog) { textDialog_ = std::move(dialog); }
    // Who completes records (the login name by default).
    std::function<QString()> amendedBy;
    // A record the bench's own database lacks, read from elsewhere (the lab
    // server) for its protocol; throws EPoverkaError when it cannot be read.
    std::function<std::optional<fund::FundRecord>(const QString& id)> recordElsewhere;

    // A record's sticker number, owner, Fund state, deadline ("сдать до"),
    // its mark ("близко", "просрочена" or empty), the verifier with the
    // amendments and "без данных лаборатории" for a record that lacks them
    // (empty once completed), for the archive's list.
    QStringList FundCells(const QString& recordId);
    // The same for many records at once, by id.
    QHash<QString, QStringList> FundCellsOf(const QStringList& recordIds);
    // The record's lab data for its detail, one (name, text) a line: sticker,
    // owner, verifier, conditions, means and its Fund state; none when the
    // record is not known here.
    QList<QPair<QString, QString>> FundDetailOf(const QString& recordId);
    // What to tell after a record was annulled: an exported one's entry must
    // be withdrawn on the portal. Empty otherwise.
    QString AnnulNotice(const QString& recordId);
    // Asks which records to issue certificates and notices for; nothing
    // means Cancel. The documents dialog by default; tests answer it.
    std::function<std::optional<fund::DocumentRequest>(QWidget* parent, const QStringList& chosen,
                                                       const QString& owner)>
        documentsRequest;
    // The protocol's save dialog can be replaced through it (tests).
    ProtocolWriter& Protocols() { return protocols_; }

    // The buttons' handlers.
    void OpenLabData();
    void SaveProtocol();
    void IssueDocuments();
    void OpenExport();
    void OpenRecall();
    void OwnerToSelected();
    void StickerOfSelected();
    void CompleteSelected();

  signals:
    // The lab data or a record's Fund data changed (the next sticker, the
    // archive's cells).
    void labDataChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void LeaveCondition(QLineEdit* edit, fund::LabField field);
    void LeaveOwner();
    QStringList ChosenRecords();
    // Several chosen records take the numbers from a first one, in the
    // list's order.
    void StickersOfSeveral(const QStringList& ids);
    // Runs `work`, which writes `path` and calls its argument once written,
    // as the last step before the numbers are kept. Throws EPoverkaError with
    // the failure, saying the file written was removed (its numbers not
    // kept) and `notGiven`.
    void Numbered(const QString& path, const QString& notGiven,
                  const std::function<void(const std::function<void()>&)>& work);

    std::unique_ptr<Ui::FundPanel> ui_;
    records::RecordAccess records_;
    SelectedRecord selected_;
    SelectedRecords selectedMany_;
    TextDialog textDialog_;
    ProtocolWriter protocols_;
    bool refusing_ = false;  // a refusal's box is pending or open
    // The conditions' fields, their rules and the texts the database keeps.
    QHash<QLineEdit*, fund::LabField> conditionFields_;
    QHash<QLineEdit*, QString> kept_;
    FundExportDialog::Choice exportChoice_;
};

}  // namespace poverka
