// The protocol of one verified block: a one-page PDF/A-1b in the report's
// font, saved atomically like the report, or made in memory for the Fund's
// upload file.
#pragma once

#include <QByteArray>
#include <QString>

#include "ReportSaver.h"
#include "fund_export.h"

class QWidget;

namespace poverka {

class ProtocolWriter {
  public:
    static inline const QString kDialogTitle = QStringLiteral("Сохранить протокол");

    // The save dialog is shown modal over `dialogParent`.
    explicit ProtocolWriter(QWidget* dialogParent);

    // Replaces the desktop's save dialog (tests answer it without a window).
    void SetDialog(ReportSaver::Dialog dialog) { dialog_ = std::move(dialog); }

    // "Протокол поверки № 12.pdf"
    static QString ProposedFileName(const fund::FundRecord& record);

    // The protocol as a PDF/A-1b document: fund::Protocol on one A4
    // page, the title in bold, the font embedded, the document titled
    // fund::ProtocolTitle. Throws ESaveError (path empty) when no PDF could
    // be made.
    static QByteArray ProtocolPdf(const fund::FundRecord& record);

    // Writes ProtocolPdf as the whole of `path`, or leaves `path` as it was.
    // Throws ESaveError ("Не удалось сохранить протокол в файл «…»: …").
    static void WriteProtocol(const fund::FundRecord& record, const QString& path);

    // Asks for a file in the save dialog, proposing ProposedFileName in the
    // Documents folder, and writes the protocol there (".pdf" appended when
    // the name lacks it). False when the dialog was cancelled. Throws
    // ESaveError.
    bool SaveProtocol(const fund::FundRecord& record);

  private:
    QWidget* dialogParent_;
    ReportSaver::Dialog dialog_;
};

}  // namespace poverka
