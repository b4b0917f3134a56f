// What the print tests share: the private scheduler's spool and page log,
// the text and fonts of a printed PDF, and a driver for the modal boxes and
// dialogs that a test must answer.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <vector>

namespace printtest {

// The scheduler folder that tools/cups-env.sh set up for this test run.
inline QString CupsDir() { return qEnvironmentVariable("POVERKA_CUPS_DIR"); }

// Documents as the scheduler received them, one per job, oldest first.
inline QStringList SpoolDocuments() {
    QDir spool(CupsDir() + QStringLiteral("/spool"));
    QStringList files = spool.entryList({QStringLiteral("d*-001")}, QDir::Files, QDir::Name);
    for (QString& f : files) f = spool.filePath(f);
    return files;
}

// "d00012-001" -> 12.
inline int JobIdOf(const QString& spoolFile) {
    static const QRegularExpression re(QStringLiteral("d0*(\\d+)-001$"));
    const auto m = re.match(spoolFile);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

struct LoggedJob {
    QString queue;
    int copies = 0;
    QString name;
};

// The page log line of a job ("<queue> <job> <copies> <page> <name>"), once
// the scheduler has processed it; an empty queue while it has not.
inline LoggedJob LoggedJobOf(int jobId) {
    QFile log(CupsDir() + QStringLiteral("/log/page_log"));
    if (!log.open(QIODevice::ReadOnly)) return {};
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList f = line.split(QLatin1Char(' '));
        if (f.size() >= 5 && f[1].toInt() == jobId) {
            // A job sent without a copies attribute ("-") prints once.
            const int copies = f[2] == QStringLiteral("-") ? 1 : f[2].toInt();
            return {f[0], copies, f.mid(4).join(QLatin1Char(' '))};
        }
    }
    return {};
}

inline QString Run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        return QStringLiteral("<%1 failed: %2>")
            .arg(program, QString::fromUtf8(p.readAllStandardError()));
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

struct Word {
    int page = 0;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    QString text;
};

struct PrintedText {
    int pages = 0;
    double pageWidth = 0, pageHeight = 0;
    std::vector<Word> words;
    // Per page, its lines top to bottom, words joined by one space; the
    // page number at its foot is kept apart, in `footers`.
    std::vector<QStringList> pageLines;
    // Per page, its "Стр. N из M", or empty.
    std::vector<QString> footers;

    QStringList AllLines() const {
        QStringList all;
        for (const QStringList& p : pageLines) all += p;
        return all;
    }
};

inline QString Unescape(QString s) {
    s.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    s.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    s.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    s.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
    s.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return s;
}

// Words with their boxes (points, origin top-left) by pdftotext -bbox, and
// the printed lines rebuilt from them.
inline PrintedText ReadPdf(const QString& pdf) {
    const QString html =
        Run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    static const QRegularExpression pageRe(
        QStringLiteral("<page width=\"([\\d.]+)\" height=\"([\\d.]+)\">"));
    static const QRegularExpression wordRe(
        QStringLiteral("<word xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" "
                       "yMax=\"([\\d.]+)\">(.*)</word>"));
    PrintedText out;
    for (const QString& line : html.split(QLatin1Char('\n'))) {
        if (const auto m = pageRe.match(line); m.hasMatch()) {
            ++out.pages;
            out.pageWidth = m.captured(1).toDouble();
            out.pageHeight = m.captured(2).toDouble();
            out.pageLines.emplace_back();
        } else if (const auto w = wordRe.match(line); w.hasMatch() && out.pages > 0) {
            out.words.push_back({out.pages - 1, w.captured(1).toDouble(), w.captured(2).toDouble(),
                                 w.captured(3).toDouble(), w.captured(4).toDouble(),
                                 Unescape(w.captured(5))});
        }
    }
    // The page number: its words are no report text.
    static const QRegularExpression footerRe(QStringLiteral("^Стр\\. \\d+ из \\d+$"));
    out.footers.resize(static_cast<std::size_t>(out.pages));
    for (int page = 0; page < out.pages; ++page) {
        std::vector<Word> onPage;
        for (const Word& w : out.words)
            if (w.page == page) onPage.push_back(w);
        for (const Word& first : onPage) {
            QStringList line;
            for (const Word& w : onPage)
                if (std::abs(w.yMin - first.yMin) <= 1) line << w.text;
            if (!footerRe.match(line.join(QLatin1Char(' '))).hasMatch()) continue;
            out.footers[static_cast<std::size_t>(page)] = line.join(QLatin1Char(' '));
            const double top = first.yMin;
            out.words.erase(std::remove_if(out.words.begin(), out.words.end(),
                                           [&](const Word& w) {
                                               return w.page == page && std::abs(w.yMin - top) <= 1;
                                           }),
                            out.words.end());
            break;
        }
    }
    // pdftotext lists words in reading order; a new line starts where the
    // baseline moves down.
    for (int page = 0; page < out.pages; ++page) {
        double lineTop = -1;
        QStringList& lines = out.pageLines[static_cast<std::size_t>(page)];
        std::vector<Word> onPage;
        for (const Word& w : out.words)
            if (w.page == page) onPage.push_back(w);
        std::stable_sort(onPage.begin(), onPage.end(), [](const Word& a, const Word& b) {
            if (std::abs(a.yMin - b.yMin) > 1) return a.yMin < b.yMin;
            return a.xMin < b.xMin;
        });
        for (const Word& w : onPage) {
            if (lines.isEmpty() || std::abs(w.yMin - lineTop) > 1) {
                lines.append(w.text);
                lineTop = w.yMin;
            } else {
                lines.last() += QLatin1Char(' ') + w.text;
            }
        }
    }
    return out;
}

// A report line as the extracted text shows it: words joined by one space.
inline QString Words(const QString& line) { return line.simplified(); }

inline QString WithoutSpaces(QString s) {
    s.remove(QRegularExpression(QStringLiteral("\\s")));
    return s;
}

}  // namespace printtest
