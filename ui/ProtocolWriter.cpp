/*
 * Turns document texts into one PDF in memory and writes it to a file as a whole. Pdf sets up the
 * writer and painter, then has a single DocumentLayout draw each document in turn; the layout
 * moves a vertical position down the page, measuring every piece before it draws it. The public
 * functions that return bytes go straight to Pdf, while those that write a file go through
 * WriteMade, which makes the bytes first and touches the path only afterwards. AskPath is
 * separate: it only obtains a path and writes nothing.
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

// The noun passed to ESaveError and WriteAtomically, which name the document by it in their
// messages.
const QString kDocument = QStringLiteral("протокол");
const QString kPdfFilter = QStringLiteral("PDF (*.pdf)");
// A centimetre, two on the left where documents are bound.
constexpr qreal kMarginPt = 28;
// The documents' text: a whole protocol on one A4 page.
constexpr qreal kBodyPt = 9;

// Lays a document out down the page, from a new page where the next piece
// does not fit: the issuer's lines and the title centred, the marks in bold,
// each section's pairs as a column of labels beside their values (a label
// never parts from its value), the results in a ruled table, the closing
// paragraphs, and a signature line for each who signs.
class DocumentLayout {
  public:
    // The painter must already be active on the writer, because line_ and gap_ are measured with
    // its font metrics in the writer's pixels. Both come from the body font and serve as the
    // spacing units for the bold and title text too. A 9 pt body gives a title of 11.7 pt.
    DocumentLayout(QPainter& painter, QPdfWriter& writer, const QRect& area, const QFont& body)
        : painter_(painter), writer_(writer), area_(area), body_(body), bold_(body) {
        bold_.setBold(true);
        title_ = bold_;
        title_.setPointSizeF(body.pointSizeF() * 1.3);
        painter_.setFont(body_);
        line_ = painter_.fontMetrics().lineSpacing();
        gap_ = painter_.fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 2;
    }

    // `first` is true for the document that uses the page the painter opened in begin; a new page
    // there would leave a blank one in front. Each later document starts its own page, which also
    // resets y_. The pieces rely on the font set just before them, so the font changes must keep
    // their place in this order.
    void Draw(const fund::DocumentText& d, bool first) {
        if (!first) NewPage();
        painter_.setFont(body_);
        for (const QString& l : d.issuer) Paragraph(l, Qt::AlignHCenter);
        y_ += line_;
        painter_.setFont(title_);
        Paragraph(d.title, Qt::AlignHCenter);
        painter_.setFont(bold_);
        for (const QString& m : d.marks) Paragraph(m, Qt::AlignHCenter);
        painter_.setFont(body_);
        y_ += line_ / 2;
        for (const fund::DocumentText::Section& s : d.sections) Section(s);
        if (!d.rows.isEmpty()) Table(d);
        y_ += line_ / 2;
        for (const QString& c : d.closing) Paragraph(c, Qt::AlignLeft);
        y_ += line_;
        // The signature lines one under another.
        int roleWidth = 0;
        for (const auto& [role, name] : d.signatures)
            roleWidth = std::max(roleWidth, painter_.fontMetrics().horizontalAdvance(role + QLatin1Char(':')));
        // The widest role sets a common width, so the signature rules line up; it is capped at
        // half the page, beyond which the role wraps.
        for (const auto& [role, name] : d.signatures) Signature(role, name, std::min(roleWidth, Width() / 2));
    }

  private:
    int Width() const { return area_.width(); }

    void NewPage() {
        writer_.newPage();
        y_ = 0;
    }
    // A new page when `height` more does not fit on this one.
    void Need(int height) {
        // At the top of a page no break is made, even for a piece taller than the page: another
        // page would give it no more room and would only leave a blank one behind.
        if (y_ > 0 && y_ + height > area_.height()) NewPage();
    }
    // Gives the height of `text` wrapped to `width` in the painter's current font, so the caller
    // sets the font first and draws with the same width and flags. An empty text still takes one
    // line, which keeps empty paragraphs and values as visible gaps.
    int Measure(int x, int width, int flags, const QString& text) {
        const QRect r = painter_.boundingRect(QRect(x, 0, width, area_.height()),
                                              flags | Qt::TextWordWrap, text);
        return std::max(r.height(), line_);
    }
    // Breaks the page only before the paragraph, not within it. y_ may change in Need, so the
    // drawing rectangle is built after that call.
    void Paragraph(const QString& text, int flags, int indent = 0) {
        const int height = Measure(indent, Width() - indent, flags, text);
        Need(height);
        painter_.drawText(QRect(indent, y_, Width() - indent, height), flags | Qt::TextWordWrap,
                          text);
        y_ += height;
    }
    void Section(const fund::DocumentText::Section& s) {
        int indent = 0;
        if (!s.heading.isEmpty()) {
            y_ += line_ / 3;
            // A heading stays with its first line.
            Need(2 * line_);
            painter_.setFont(bold_);
            Paragraph(s.heading, Qt::AlignLeft);
            painter_.setFont(body_);
            indent = gap_;
        }
        // Taken once the painter is back in the body font; metrics read while the heading's bold
        // is set would make the label column too wide.
        const QFontMetrics metrics = painter_.fontMetrics();
        int labelWidth = 0;
        for (const auto& [label, value] : s.fields)
            labelWidth = std::max(labelWidth, metrics.horizontalAdvance(label + QLatin1Char(':')));
        // A very long label wraps within half the page instead of pushing the values off the right
        // edge.
        labelWidth = std::min(labelWidth, Width() / 2);
        const int valueX = indent + labelWidth + gap_;
        for (const auto& [label, value] : s.fields) {
            const QString l = label + QLatin1Char(':');
            // The taller of label and value sets the height of the pair. A label of one line
            // beside a value of three takes three lines, so the next pair starts below both.
            const int height = std::max(Measure(indent, labelWidth, Qt::AlignLeft, l),
                                        Measure(valueX, Width() - valueX, Qt::AlignLeft, value));
            Need(height);
            painter_.drawText(QRect(indent, y_, labelWidth, height), Qt::AlignLeft | Qt::TextWordWrap, l);
            painter_.drawText(QRect(valueX, y_, Width() - valueX, height),
                              Qt::AlignLeft | Qt::TextWordWrap, value);
            y_ += height;
        }
        for (const QString& l : s.lines) Paragraph(l, Qt::AlignLeft, indent);
    }
    // Every column as wide as its widest word or its cells, the first taking
    // what is left; heads wrap.
    void Table(const fund::DocumentText& d) {
        y_ += line_ / 3;
        // Keeps the table's heading from standing alone at the foot of a page, away from its first
        // rows.
        Need(4 * line_);
        painter_.setFont(bold_);
        Paragraph(d.tableHeading, Qt::AlignLeft);
        const int pad = gap_ / 4 + 1;
        const qsizetype columns = d.columns.size();
        // Built from the fonts and the device rather than from the painter, because both fonts are
        // measured below while the painter holds just one. The device matters: widths must be in
        // the writer's pixels, not the screen's.
        const QFontMetrics metrics(body_, painter_.device());
        const QFontMetrics boldMetrics(bold_, painter_.device());
        // Half a space more than measured: the wrap rounds where the measure does not.
        const int room = 2 * pad + gap_ / 4;
        QList<int> widths(columns, 0);
        for (qsizetype c = 1; c < columns; ++c) {
            // Heads are measured word by word, since they may wrap between words, but cells are
            // measured whole so that they stay on one line. A row shorter than the columns yields
            // empty cells through value().
            for (const QString& word : d.columns[c].split(QLatin1Char(' ')))
                widths[c] = std::max(widths[c], boldMetrics.horizontalAdvance(word) + room);
            for (const QStringList& row : d.rows)
                widths[c] = std::max(widths[c], metrics.horizontalAdvance(row.value(c)) + room);
        }
        int others = 0;
        for (qsizetype c = 1; c < columns; ++c) others += widths[c];
        // The first column takes the rest of the width, but at least a fifth of it: with 1000
        // pixels and 700 for the others it gets max(200, 300) = 300.
        widths[0] = std::max(Width() / 5, Width() - others);
        // Draws one row in two passes: the first finds the tallest cell, the second draws all
        // cells at that height so that the borders meet. The font is set first because Measure
        // depends on it. Need is called between the passes, so a row moves to the next page as a
        // whole.
        auto row = [&](const QStringList& cells, bool heading) {
            painter_.setFont(heading ? bold_ : body_);
            int height = line_;
            for (qsizetype c = 0; c < columns; ++c)
                height = std::max(height, Measure(0, widths[c] - 2 * pad, Qt::AlignLeft, cells.value(c)));
            height += 2 * pad;
            Need(height);
            int x = 0;
            for (qsizetype c = 0; c < columns; ++c) {
                painter_.drawRect(QRect(x, y_, widths[c], height));
                const int align = c == 0 ? Qt::AlignLeft : Qt::AlignHCenter;
                painter_.drawText(QRect(x + pad, y_ + pad, widths[c] - 2 * pad, height - 2 * pad),
                                  align | Qt::AlignVCenter | Qt::TextWordWrap, cells.value(c));
                x += widths[c];
            }
            y_ += height;
        };
        row(d.columns, true);
        for (const QStringList& cells : d.rows) row(cells, false);
        painter_.setFont(body_);
    }
    // "Поверитель  ____________  Иванов И. И.", "(подпись)" under the line.
    void Signature(const QString& role, const QString& name, int roleWidth) {
        // Reserved before anything is drawn, so the caption is not parted from its rule. A role of
        // one line uses 1 line and then 1.5 for the caption, 2.5 of the 3.
        Need(3 * line_);
        const QFontMetrics metrics = painter_.fontMetrics();
        const QString rule(20, QLatin1Char('_'));
        const int ruleX = roleWidth + gap_;
        const int ruleWidth = metrics.horizontalAdvance(rule);
        const int height = Measure(0, roleWidth, Qt::AlignLeft, role + QLatin1Char(':'));
        painter_.drawText(QRect(0, y_, roleWidth, height), Qt::AlignLeft | Qt::TextWordWrap,
                          role + QLatin1Char(':'));
        // The rule and the name stand level with the last line of the role. For a role wrapped to
        // two lines they start one line below y_.
        painter_.drawText(QRect(ruleX, y_ + height - line_, ruleWidth, line_), Qt::AlignLeft, rule);
        painter_.drawText(QRect(ruleX + ruleWidth + gap_, y_ + height - line_,
                                Width() - ruleX - ruleWidth - gap_, line_),
                          Qt::AlignLeft, name);
        y_ += height;
        QFont small = body_;
        small.setPointSizeF(body_.pointSizeF() * 0.8);
        painter_.setFont(small);
        painter_.drawText(QRect(ruleX, y_, ruleWidth, line_), Qt::AlignHCenter, QStringLiteral("(подпись)"));
        painter_.setFont(body_);
        y_ += line_ * 3 / 2;
    }

    // The painter and writer are borrowed and must outlive the layout; both refer to the same
    // document.
    QPainter& painter_;
    QPdfWriter& writer_;
    QRect area_;
    QFont body_;
    QFont bold_;
    QFont title_;
    int line_ = 0;
    int gap_ = 0;
    // Top of the next piece, in pixels from the top of the printable area; 0 means that nothing is
    // on the page yet.
    int y_ = 0;
};

// The documents as one PDF/A-1b.
QByteArray Pdf(const QList<fund::DocumentText>& documents, const QString& title) {
    QByteArray pdf;
    {
        // The painter, writer and buffer live in this inner block so that all are finished and
        // destroyed before the bytes are checked and returned.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("poverka"));
        const QMarginsF margins(kMarginPt * 2, kMarginPt, kMarginPt, kMarginPt);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         margins, QPageLayout::Point));
        QPainter painter;
        if (!painter.begin(&writer)) throw ESaveError(QString(), QStringLiteral("PDF не создан"), kDocument);
        // The layout uses only the width and height of this rectangle: the painter's origin
        // already lies inside the margins, so drawing starts at 0, 0.
        const QRect area = writer.pageLayout().paintRectPixels(writer.resolution());
        QFont body(ReportPrinter::ReportFont(), &writer);
        body.setPointSizeF(kBodyPt);
        DocumentLayout layout(painter, writer, area, body);
        for (qsizetype i = 0; i < documents.size(); ++i) layout.Draw(documents[i], i == 0);
        painter.end();
    }
    // A complete PDF ends with the %%EOF marker, so its absence shows that the output was cut
    // short. Trimming allows for a line break after it.
    if (!pdf.trimmed().endsWith("%%EOF"))
        throw ESaveError(QString(), QStringLiteral("PDF записан не полностью"), kDocument);
    return pdf;
}

}  // namespace

// The desktop dialog is only the default answer to AskPath; SetDialog can replace it later.
ProtocolWriter::ProtocolWriter(QWidget* dialogParent)
    : dialogParent_(dialogParent),
      dialog_([](QWidget* parent, const QString& proposedPath, const QStringList& filters) {
          return ReportSaver::AskDesktop(parent, kDialogTitle, proposedPath, filters);
      }) {}

QString ProtocolWriter::ProposedFileName(const fund::FundRecord& record) {
    return fund::ProtocolFileTitle(record) + QStringLiteral(".pdf");
}

QByteArray ProtocolWriter::ProtocolPdf(const fund::FundRecord& record,
                                       const fund::DocumentIssue& issue) {
    return Pdf({fund::Protocol(record, issue)}, fund::ProtocolTitle(record));
}

QByteArray ProtocolWriter::DocumentsPdf(const QList<fund::DocumentText>& documents,
                                        const QString& title) {
    return Pdf(documents, title);
}

namespace {

// Calls `make` before the file is touched, so a PDF that fails leaves an existing file as it was.
// Pdf throws with an empty path because it knows of no file; the error is thrown again here with
// the path. Errors of WriteAtomically lie outside the try block and pass through unchanged.
template <class Make>
void WriteMade(const QString& path, Make make) {
    QByteArray pdf;
    try {
        pdf = make();
    } catch (const ESaveError&) {
        throw ESaveError(path, QStringLiteral("PDF не создан"), kDocument);
    }
    ReportSaver::WriteAtomically(path, pdf, kDocument);
}

}  // namespace

void ProtocolWriter::WriteProtocol(const fund::FundRecord& record, const QString& path,
                                   const fund::DocumentIssue& issue) {
    WriteMade(path, [&] { return ProtocolPdf(record, issue); });
}

void ProtocolWriter::WriteDocuments(const QList<fund::DocumentText>& documents,
                                    const QString& title, const QString& path) {
    WriteMade(path, [&] { return DocumentsPdf(documents, title); });
}

QString ProtocolWriter::AskPath(const QString& proposedName) {
    const ReportSaver::Choice choice =
        dialog_(dialogParent_, QDir(DocumentsFolder()).filePath(proposedName), {kPdfFilter});
    QString path = choice.path;
    // An empty path means cancelled and must stay empty, or it would become a file named ".pdf".
    // The check ignores case: "a.PDF" is kept, while "a" becomes "a.pdf" and "a.txt" becomes
    // "a.txt.pdf".
    if (!path.isEmpty() && !path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive))
        path += QStringLiteral(".pdf");
    return path;
}

}  // namespace poverka
