/*
 * Lays out one verification record on a single A4 page with QPainter and delivers it as PDF bytes
 * or as a file. SaveProtocol asks for a path and hands it to WriteProtocol, which takes the bytes
 * from ProtocolPdf and passes them to ReportSaver::WriteAtomically. The whole PDF exists in memory
 * before the target path is used. The drawing code moves down the page with one running y, which
 * each block advances by the height it took; nothing starts a second page.
 */
#include "ProtocolWriter.h"

#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>

#include "DocumentsFolder.h"
#include "ReportPrinter.h"

namespace poverka {

namespace {

const QString kDocument = QStringLiteral("протокол");
const QString kPdfFilter = QStringLiteral("PDF (*.pdf)");
// A centimetre: the widest table row of the protocol fits between.
constexpr qreal kMarginPt = 28;

// Draws `text` in `box` (word-wrapped), returns the height used.
int Paragraph(QPainter& painter, const QRect& box, int flags, const QString& text) {
    QRect used;
    painter.drawText(box, flags | Qt::TextWordWrap, text, &used);
    // An empty text still counts as one line; otherwise the next heading label would be drawn over
    // the label beside an empty value.
    return std::max(used.height(), painter.fontMetrics().lineSpacing());
}

// The protocol on one page: the title (and the annulment under it), the
// heading block as a column of labels beside their values (a label never
// parts from its value), the means, the quantities in a ruled table, the
// conclusion and the verifier's signature line.
void DrawProtocol(QPainter& painter, const QRect& area, const fund::ProtocolText& p,
                  const QFont& body) {
    QFont bold = body;
    bold.setBold(true);
    QFont title = bold;
    title.setPointSizeF(body.pointSizeF() * 1.4);
    const int width = area.width();
    // The painter's origin is already the corner inside the margins, so only the size of `area` is
    // used; adding its offset would apply the margins twice.
    int y = 0;

    painter.setFont(title);
    // The box is as tall as the whole area wherever y stands: it only gives the text room to wrap,
    // and y moves by the height really used.
    y += Paragraph(painter, QRect(0, y, width, area.height()), Qt::AlignHCenter, p.title);
    painter.setFont(bold);
    if (p.annulled)
        y += Paragraph(painter, QRect(0, y, width, area.height()), Qt::AlignHCenter, *p.annulled);
    painter.setFont(body);
    // Taken after the body font is set, because fontMetrics() describes the painter's current
    // font.
    const QFontMetrics metrics = painter.fontMetrics();
    const int line = metrics.lineSpacing();
    const int gap = metrics.horizontalAdvance(QLatin1Char(' ')) * 2;
    y += line;

    // The widest label is found first, so that all values start in the same column.
    int labelWidth = 0;
    for (const auto& [label, value] : p.heading)
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(label + QLatin1Char(':')));
    for (const auto& [label, value] : p.heading) {
        // Drawing the label leaves y alone; the value beside it, which may wrap over several
        // lines, moves y for both.
        painter.drawText(QRect(0, y, labelWidth, line), Qt::AlignLeft, label + QLatin1Char(':'));
        y += Paragraph(painter, QRect(labelWidth + gap, y, width - labelWidth - gap, area.height()),
                       Qt::AlignLeft, value);
    }
    y += line / 2;
    y += Paragraph(painter, QRect(0, y, width, area.height()), Qt::AlignLeft,
                   QStringLiteral("Средства поверки:"));
    for (const QString& m : p.means)
        y += Paragraph(painter, QRect(gap, y, width - gap, area.height()), Qt::AlignLeft, m);
    y += line / 2;
    y += Paragraph(painter, QRect(0, y, width, area.height()), Qt::AlignLeft,
                   QStringLiteral("Результаты поверки:"));

    // The table: every column as wide as its widest cell, the first one
    // taking what is left when they do not fit.
    const int pad = gap / 4 + 1;
    const qsizetype columns = p.columns.size();
    QList<int> widths(columns, 0);
    const QFontMetrics boldMetrics(bold, painter.device());
    // Half a space more than measured: the wrap rounds where the measure does not.
    const int room = 2 * pad + gap / 4;
    for (qsizetype c = 0; c < columns; ++c) {
        // Headings are measured in bold because drawRow draws them in bold.
        widths[c] = boldMetrics.horizontalAdvance(p.columns[c]) + room;
        for (const QStringList& row : p.rows)
            widths[c] = std::max(widths[c], metrics.horizontalAdvance(row.value(c)) + room);
    }
    int total = 0;
    for (int w : widths) total += w;
    // With a width of 1000 and a total of 1200, a first column of 500 shrinks to 300, while one of
    // 350 stops at 200, a fifth of the width. Without columns the total is 0, so widths[0] is not
    // touched.
    if (total > width) widths[0] = std::max(width / 5, widths[0] - (total - width));
    // Works in two passes: the tallest wrapped cell sets the row's height, then every cell is
    // drawn with it, so the borders line up. The font is set before measuring, since wrapping
    // depends on it. Each call moves y below its row and leaves its own font on the painter. A row
    // with too few cells gets empty ones from value().
    auto drawRow = [&](const QStringList& cells, bool heading) {
        painter.setFont(heading ? bold : body);
        int height = line;
        for (qsizetype c = 0; c < columns; ++c) {
            const QRect text =
                painter.boundingRect(QRect(0, 0, widths[c] - 2 * pad, area.height()),
                                     Qt::AlignLeft | Qt::TextWordWrap, cells.value(c));
            height = std::max(height, text.height());
        }
        height += 2 * pad;
        int x = 0;
        for (qsizetype c = 0; c < columns; ++c) {
            painter.drawRect(QRect(x, y, widths[c], height));
            const int align = c == 0 ? Qt::AlignLeft : Qt::AlignHCenter;
            painter.drawText(QRect(x + pad, y + pad, widths[c] - 2 * pad, height - 2 * pad),
                             align | Qt::AlignVCenter | Qt::TextWordWrap, cells.value(c));
            x += widths[c];
        }
        y += height;
    };
    drawRow(p.columns, true);
    for (const QStringList& row : p.rows) drawRow(row, false);
    painter.setFont(body);

    y += line;
    y += Paragraph(painter, QRect(0, y, width, area.height()), Qt::AlignLeft, p.conclusion);
    y += line;
    Paragraph(painter, QRect(0, y, width, area.height()), Qt::AlignLeft,
              QStringLiteral("Поверитель: %1   ____________________ (подпись)").arg(p.verifier));
}

}  // namespace

ProtocolWriter::ProtocolWriter(QWidget* dialogParent)
    : dialogParent_(dialogParent),
      dialog_([](QWidget* parent, const QString& proposedPath, const QStringList& filters) {
          // The dialog's signature has no place for a title, so the title is bound here.
          return ReportSaver::AskDesktop(parent, kDialogTitle, proposedPath, filters);
      }) {}

QString ProtocolWriter::ProposedFileName(const fund::FundRecord& record) {
    return fund::ProtocolTitle(record) + QStringLiteral(".pdf");
}

QByteArray ProtocolWriter::ProtocolPdf(const fund::FundRecord& record) {
    QByteArray pdf;
    {
        // The buffer writes into `pdf`; this scope ends the painter, the writer and the buffer
        // before the bytes are checked.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
        writer.setTitle(fund::ProtocolTitle(record));
        writer.setCreator(QStringLiteral("poverka"));
        // In points: A4 is 595 wide, which leaves 539 for the text.
        const QMarginsF margins(kMarginPt, kMarginPt, kMarginPt, kMarginPt);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         margins, QPageLayout::Point));
        QPainter painter;
        if (!painter.begin(&writer)) throw ESaveError(QString(), QStringLiteral("PDF не создан"), kDocument);
        const QRect area = writer.pageLayout().paintRectPixels(writer.resolution());
        // The font is tied to the writer so that its metrics come in the writer's pixels, the unit
        // of `area`.
        DrawProtocol(painter, area, fund::Protocol(record),
                     QFont(ReportPrinter::ReportFont(), &writer));
        painter.end();
    }
    // A finished PDF ends with this marker, possibly followed by a line break, which trimmed()
    // drops. Its absence shows that the output was cut short.
    if (!pdf.trimmed().endsWith("%%EOF"))
        throw ESaveError(QString(), QStringLiteral("PDF записан не полностью"), kDocument);
    return pdf;
}

void ProtocolWriter::WriteProtocol(const fund::FundRecord& record, const QString& path) {
    QByteArray pdf;
    try {
        pdf = ProtocolPdf(record);
    } catch (const ESaveError&) {
        // ProtocolPdf knows no path, so its error is raised again with the path to name in the
        // message.
        throw ESaveError(path, QStringLiteral("PDF не создан"), kDocument);
    }
    ReportSaver::WriteAtomically(path, pdf, kDocument);
}

bool ProtocolWriter::SaveProtocol(const fund::FundRecord& record) {
    const QString folder = DocumentsFolder();
    const ReportSaver::Choice choice =
        dialog_(dialogParent_, QDir(folder).filePath(ProposedFileName(record)), {kPdfFilter});
    if (choice.path.isEmpty()) return false;
    QString path = choice.path;
    // "a.PDF" stays as it is, "a" becomes "a.pdf" and "a.txt" becomes "a.txt.pdf".
    if (!path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) path += QStringLiteral(".pdf");
    WriteProtocol(record, path);
    return true;
}

}  // namespace poverka
