// Saves the report as a file, chosen in the desktop's save dialog: a PDF of
// exactly the printed pages, or plain text. Files are written atomically: a
// failed save leaves no partial file and an existing file as it was.
#pragma once

#include <QPageSize>
#include <QString>
#include <QStringList>
#include <functional>

#include "errors.h"

class QWidget;

namespace poverka {

// A save that failed, with the system's reason:
// "Не удалось сохранить отчет в файл «/home/op/Отчет.pdf»: No such file or
// directory."
class ESaveError : public EPoverkaError {
  public:
    ESaveError(const QString& path, const QString& reason);
    // Names another document than the report: "Не удалось сохранить
    // протокол в файл «…»: …."
    ESaveError(const QString& path, const QString& reason, const QString& document);
};

class ReportSaver {
  public:
    static inline const QString kPdfFilter = QStringLiteral("PDF (*.pdf)");
    static inline const QString kTextFilter = QStringLiteral("Текст (*.txt)");
    static inline const QString kDialogTitle = QStringLiteral("Сохранить отчет");

    // The save dialog's answer: the chosen file and name filter; an empty
    // path means Cancel.
    struct Choice {
        QString path;
        QString filter;
    };
    // Asks for a file, proposing `proposedPath` and offering `filters`, the
    // first one selected.
    // The desktop's save dialog, titled `title`: a native one where the
    // platform offers it; the first filter is selected.
    static Choice AskDesktop(QWidget* parent, const QString& title, const QString& proposedPath,
                             const QStringList& filters);
    using Dialog = std::function<Choice(QWidget* parent, const QString& proposedPath,
                                        const QStringList& filters)>;

    // The save dialog is shown modal over `dialogParent`.
    explicit ReportSaver(QWidget* dialogParent);

    // Replaces the desktop's save dialog, so tests answer it without a
    // modal window.
    void SetDialog(Dialog dialog) { dialog_ = std::move(dialog); }

    // The proposed file name, with the report's date without leading zeros:
    // (5, 3, 2024) -> "Отчет о поверке 5.3.2024.pdf".
    static QString ProposedFileName(int day, int month, int year);

    // Asks for a file in the save dialog, starting in the Documents folder
    // (the home folder when there is none) with ProposedFileName, and writes
    // `reportText` in the format of the chosen filter (of the name's suffix
    // when the dialog tells no filter, PDF when that is no ".txt"). The file
    // name is given that format's suffix: ".pdf" or ".txt" is appended when
    // the name ends in neither, and replaced when it ends in the other.
    // Returns true when the report was saved, false when the dialog was
    // cancelled. Throws ESaveError.
    bool SaveReport(const QString& reportText, int day, int month, int year);

    // The printed pages as PDF/A-1b: ReportPrinter::PaintPages on a PDF
    // printer with the paper of LocalePaperSize(), the font embedded, the
    // title "Отчет о поверке". Throws ESaveError.
    static void WriteReportPdf(const QString& reportText, const QString& path);

    // UTF-8 text, one line per report line, each ended by LF ('\n'), with
    // no byte order mark. Throws ESaveError.
    static void WriteReportText(const QString& reportText, const QString& path);

    // Writes `bytes` as the whole of `path`, or leaves `path` as it was.
    // Throws ESaveError naming `document` ("отчет", "протокол").
    static void WriteAtomically(const QString& path, const QByteArray& bytes,
                                const QString& document = QStringLiteral("отчет"));

    // The paper of the session's LC_PAPER locale: A4, US Letter for en_US,
    // ...; A4 when the locale names no size.
    static QPageSize LocalePaperSize();

  private:
    QWidget* dialogParent_;
    Dialog dialog_;
};

}  // namespace poverka
