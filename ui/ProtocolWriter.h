// The protocol of one verified block: a PDF/A-1b in the report's font, saved
// atomically like the report, or made in memory for the Fund's upload file;
// and the certificates and notices of a request, one PDF, a page each.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "ReportSaver.h"
#include "documents.h"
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

    // "Протокол поверки № 12-2027.pdf"
    static QString ProposedFileName(const fund::FundRecord& record);

    // The protocol as a PDF/A-1b document: fund::Protocol on A4 pages (one
    // for every block so far), the title in bold, the font embedded, the
    // document titled fund::ProtocolTitle. Throws ESaveError (path empty)
    // when no PDF could be made.
    static QByteArray ProtocolPdf(const fund::FundRecord& record,
                                  const fund::DocumentIssue& issue = {});
    // Documents one after another, each from a new page, in one PDF/A-1b
    // titled `title`. Throws ESaveError as ProtocolPdf.
    static QByteArray DocumentsPdf(const QList<fund::DocumentText>& documents,
                                   const QString& title);

    // Writes ProtocolPdf as the whole of `path`, or leaves `path` as it was.
    // Throws ESaveError ("Не удалось сохранить протокол в файл «…»: …").
    static void WriteProtocol(const fund::FundRecord& record, const QString& path,
                              const fund::DocumentIssue& issue = {});
    // Writes DocumentsPdf the same way.
    static void WriteDocuments(const QList<fund::DocumentText>& documents, const QString& title,
                               const QString& path);

    // Asks for a file in the save dialog, proposing `proposedName` in the
    // Documents folder; ".pdf" appended when the name lacks it. Empty when
    // the dialog was cancelled.
    QString AskPath(const QString& proposedName);

  private:
    QWidget* dialogParent_;
    ReportSaver::Dialog dialog_;
};

}  // namespace poverka
