#include "ProtocolWriter.h"

#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QStandardPaths>

#include "ReportPrinter.h"

namespace poverka {

namespace {

const QString kDocument = QStringLiteral("протокол");
const QString kPdfFilter = QStringLiteral("PDF (*.pdf)");
// A centimetre: the widest table row of the protocol fits between.
constexpr qreal kMarginPt = 28;

}  // namespace

ProtocolWriter::ProtocolWriter(QWidget* dialogParent)
    : dialogParent_(dialogParent),
      dialog_([](QWidget* parent, const QString& proposedPath, const QStringList& filters) {
          return ReportSaver::AskDesktop(parent, kDialogTitle, proposedPath, filters);
      }) {}

QString ProtocolWriter::ProposedFileName(const fund::FundRecord& record) {
    return fund::ProtocolTitle(record) + QStringLiteral(".pdf");
}

QByteArray ProtocolWriter::ProtocolPdf(const fund::FundRecord& record) {
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
        writer.setTitle(fund::ProtocolTitle(record));
        writer.setCreator(QStringLiteral("poverka"));
        const QMarginsF margins(kMarginPt, kMarginPt, kMarginPt, kMarginPt);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         margins, QPageLayout::Point));
        QPainter painter;
        if (!painter.begin(&writer)) throw ESaveError(QString(), QStringLiteral("PDF не создан"), kDocument);
        const QRect area = writer.pageLayout().paintRectPixels(writer.resolution());
        const QFont body(ReportPrinter::ReportFont(), &writer);
        QFont title = body;
        title.setBold(true);
        title.setPointSizeF(body.pointSizeF() * 1.4);

        // The painter's origin is the paint rectangle's top-left corner.
        int y = 0;
        const QStringList lines = fund::ProtocolLines(record);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            painter.setFont(i == 0 ? title : body);
            const QRect box(0, y, area.width(), area.height() - y);
            const int flags = (i == 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::TextWordWrap;
            QRect used;
            if (lines[i].isEmpty()) {
                used = QRect(0, y, 0, painter.fontMetrics().lineSpacing());
            } else {
                painter.drawText(box, flags, lines[i], &used);
            }
            y += used.height();
        }
        painter.end();
    }
    if (!pdf.trimmed().endsWith("%%EOF"))
        throw ESaveError(QString(), QStringLiteral("PDF записан не полностью"), kDocument);
    return pdf;
}

void ProtocolWriter::WriteProtocol(const fund::FundRecord& record, const QString& path) {
    QByteArray pdf;
    try {
        pdf = ProtocolPdf(record);
    } catch (const ESaveError&) {
        throw ESaveError(path, QStringLiteral("PDF не создан"), kDocument);
    }
    ReportSaver::WriteAtomically(path, pdf, kDocument);
}

bool ProtocolWriter::SaveProtocol(const fund::FundRecord& record) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    const ReportSaver::Choice choice =
        dialog_(dialogParent_, QDir(folder).filePath(ProposedFileName(record)), {kPdfFilter});
    if (choice.path.isEmpty()) return false;
    QString path = choice.path;
    if (!path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) path += QStringLiteral(".pdf");
    WriteProtocol(record, path);
    return true;
}

}  // namespace poverka
