// "Выгрузка во ФГИС": the records of a period (by default every one not yet
// exported and not annulled) written as the Fund's upload files into a
// chosen folder. The records not ready are named with what they lack; a
// refusal, or nothing written, keeps the dialog open with its reason in a box.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "fund_export.h"
#include "record_access.h"

namespace Ui {
class FundExportDialog;
}

namespace poverka {

class FundExportDialog : public QDialog {
    Q_OBJECT

  public:
    static inline const QString kTitle = QStringLiteral("Выгрузка во ФГИС");
    // Asks for a folder, starting at the given one; empty means Cancel.
    using FolderDialog = std::function<QString(QWidget* parent, const QString& start)>;

    explicit FundExportDialog(records::RecordAccess records, QWidget* parent = nullptr);
    ~FundExportDialog() override;

    // Replaces the desktop's folder dialog (tests answer it without a window).
    void SetFolderDialog(FolderDialog dialog) { folderDialog_ = std::move(dialog); }

    // The folder and the protocols' tick, which the next export starts from.
    struct Choice {
        QString folder;  // empty: the Documents folder
        bool protocols = false;
    };
    void SetChoice(const Choice& choice);
    Choice CurrentChoice() const;

    // The options as the widgets set them (the protocols from ProtocolWriter).
    fund::FundExportOptions Options() const;

    // "Выгрузить": exports, tells what was written and what was left out, and
    // closes; a refusal
    // leaves the dialog open.
    void accept() override;

    // What the last export wrote.
    const fund::FundExportResult& LastResult() const { return last_; }

  private:
    std::unique_ptr<Ui::FundExportDialog> ui_;
    records::RecordAccess records_;
    FolderDialog folderDialog_;
    fund::FundExportResult last_;
};

}  // namespace poverka
