#include "ReportSaver.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPageLayout>
#include <QPrinter>
#include <QFile>
#include <QTemporaryFile>
#include <utility>

#include "DocumentsFolder.h"
#include "LocalePaper.h"
#include "file_call_path.h"
#include "ReportPrinter.h"
#include "journal.h"

namespace poverka {

namespace {

const QString kPdfSuffix = QStringLiteral(".pdf");
const QString kTextSuffix = QStringLiteral(".txt");

std::string SaveErrorMessage(const QString& path, QString reason, const QString& document) {
    // The sentence ends with its own full stop.
    while (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
    return QStringLiteral("Не удалось сохранить %1 в файл «%2»: %3.")
        .arg(document, QDir::toNativeSeparators(path), reason)
        .toStdString();
}

constexpr qreal kPdfMarginPt = 18;

// `path` with the suffix of its format: kept when it has it, replaced when
// it has the other format's, appended otherwise. A date in the name
// ("… 5.3.2024") is no suffix.
QString WithSuffix(const QString& path, const QString& suffix, const QString& other) {
    if (path.endsWith(suffix, Qt::CaseInsensitive)) return path;
    if (path.endsWith(other, Qt::CaseInsensitive)) return path.chopped(other.size()) + suffix;
    return path + suffix;
}

}  // namespace

ESaveError::ESaveError(const QString& path, const QString& reason)
    : ESaveError(path, reason, QStringLiteral("отчет")) {}

ESaveError::ESaveError(const QString& path, const QString& reason, const QString& document)
    : EPoverkaError(SaveErrorMessage(path, reason, document)) {}

void ReportSaver::WriteAtomically(const QString& path, const QByteArray& bytes,
                                  const QString& document) {
    // Every write, the sync and the final rename are checked; on failure the
    // name keeps what it held.
    const int error = journal::WriteFileAtomically(
        FileCallPath(path),
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (error != 0)
        throw ESaveError(path, QString::fromLocal8Bit(std::strerror(error)), document);
}

ReportSaver::Choice ReportSaver::AskDesktop(QWidget* parent, const QString& title,
                                           const QString& proposedPath,
                                           const QStringList& filters) {
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.value(0));
    const QFileInfo proposed(proposedPath);
    dialog.setDirectory(proposed.absolutePath());
    dialog.selectFile(proposed.fileName());
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return {dialog.selectedFiles().constFirst(), dialog.selectedNameFilter()};
}

ReportSaver::ReportSaver(QWidget* dialogParent)
    : dialogParent_(dialogParent),
      dialog_([](QWidget* parent, const QString& proposedPath, const QStringList& filters) {
          return AskDesktop(parent, kDialogTitle, proposedPath, filters);
      }) {}

QString ReportSaver::ProposedFileName(int day, int month, int year) {
    return QStringLiteral("Отчет о поверке %1.%2.%3.pdf").arg(day).arg(month).arg(year);
}

bool ReportSaver::SaveReport(const QString& reportText, int day, int month, int year) {
    const QString folder = DocumentsFolder();
    const QString proposed = QDir(folder).filePath(ProposedFileName(day, month, year));
    const Choice choice = dialog_(dialogParent_, proposed, {kPdfFilter, kTextFilter});
    if (choice.path.isEmpty()) return false;
    // A dialog that does not tell its filter leaves the choice to the name.
    const bool text = choice.filter == kTextFilter ||
                      (choice.filter != kPdfFilter &&
                       choice.path.endsWith(kTextSuffix, Qt::CaseInsensitive));
    if (text) {
        WriteReportText(reportText, WithSuffix(choice.path, kTextSuffix, kPdfSuffix));
    } else {
        WriteReportPdf(reportText, WithSuffix(choice.path, kPdfSuffix, kTextSuffix));
    }
    return true;
}

void ReportSaver::WriteReportPdf(const QString& reportText, const QString& path) {
    // QPrinter writes to a file name of its own choosing only; the document
    // is made in a temporary file and then written atomically.
    QTemporaryFile scratch(QDir(QDir::tempPath()).filePath(QStringLiteral("poverka-XXXXXX.pdf")));
    if (!scratch.open()) throw ESaveError(path, scratch.errorString());
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(scratch.fileName());
        printer.setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
        // A PDF page has no unprintable border of its own; the usual one of a
        // printer (a quarter inch), as its minimum, keeps the text off the
        // paper's edge when the file is printed, as "Печать" does there.
        const QMarginsF border(kPdfMarginPt, kPdfMarginPt, kPdfMarginPt, kPdfMarginPt);
        printer.setPageLayout(QPageLayout(LocalePaperSize(), QPageLayout::Portrait, border,
                                          QPageLayout::Point, border));
        try {
            ReportPrinter::PaintPages(printer, reportText);
        } catch (const EPrinterError&) {
            throw ESaveError(path, QStringLiteral("PDF не создан"));
        }
    }
    const QByteArray pdf = scratch.readAll();
    if (pdf.size() != scratch.size())
        throw ESaveError(path, QStringLiteral("PDF записан не полностью"));
    // A document cut short (its disk full) lacks the end-of-file marker.
    if (!pdf.trimmed().endsWith("%%EOF"))
        throw ESaveError(path, QStringLiteral("PDF записан не полностью"));
    WriteAtomically(path, pdf);
}

void ReportSaver::WriteReportText(const QString& reportText, const QString& path) {
    QByteArray bytes = reportText.toUtf8();
    if (!bytes.isEmpty() && !bytes.endsWith('\n')) bytes += '\n';
    WriteAtomically(path, bytes);
}

QPageSize ReportSaver::LocalePaperSize() {
    const std::optional<PaperMillimetres> paper = LocalePaperMillimetres();
    const int width = paper ? paper->width : 0;
    const int height = paper ? paper->height : 0;
    // Beyond any paper (A0 is 841 × 1189 mm): no size the locale meant.
    constexpr int kLargestMillimetres = 2000;
    if (width <= 0 || height <= 0 || width > kLargestMillimetres || height > kLargestMillimetres)
        return QPageSize(QPageSize::A4);
    // A size within a millimetre of a standard one takes its name (A4,
    // Letter).
    return QPageSize(QSizeF(width, height), QPageSize::Millimeter);
}

}  // namespace poverka
