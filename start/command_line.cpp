/*
 * Runs the two commands that need no window, the Fund export and the list of deadlines, and turns
 * their outcome into an exit status. Each command checks its arguments first, then hands its work
 * as a callback to WithRecords, which checks, opens and closes the database around it. Results go
 * to `out`, refusals and remarks to `err`. The short overloads supply the user's records path and
 * the standard streams; the long ones take any database path and streams.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTextStream>
#include <cstdio>
#include <functional>

#include "errors.h"
#include "fund_export.h"
#include "migrations.h"
#include "clock_qt.h"
#include "labdata.h"
#include "records_path.h"

namespace poverka::start {

namespace {

QString Quoted(const QString& path) {
    return QStringLiteral("«%1»").arg(QDir::toNativeSeparators(path));
}

}  // namespace

// Only recognises the command. A bare "--export-fund" without a folder counts too, so that
// RunFundExportCommand can answer it with the usage text.
bool IsFundExportCommand(const QStringList& arguments) {
    for (const QString& a : arguments)
        if (a == QStringLiteral("--export-fund") || a.startsWith(QStringLiteral("--export-fund=")))
            return true;
    return false;
}

QString EscapedLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
            case u'\\':
                out += QStringLiteral("\\\\");
                continue;
            case u'\n':
                out += QStringLiteral("\\n");
                continue;
            case u'\r':
                out += QStringLiteral("\\r");
                continue;
            case u'\t':
                out += QStringLiteral("\\t");
                continue;
            default:
                break;
        }
        // C0, DEL, C1 and the Unicode line and paragraph separators.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

namespace {

// Runs `work` on the records the window writes, opened as the window opens
// them: only the bench's own regular file, never through a link or another
// user's file, nothing created beside one refused; the lab's tables made
// sure of. A database that cannot be used is named on `err` after
// `failure`, status 1; otherwise `work`'s status (1 when it throws).
int WithRecords(const QString& databasePath, const QString& connection, const QString& failure,
                QTextStream& err, const std::function<int(QSqlDatabase&)>& work) {
    // Must come before open(), since SQLite would create a missing file and the command would then
    // run on an empty database. exists() follows links, so a link to nothing looks absent; the
    // isSymLink test passes it on to CheckRecordsFile for its own reason.
    if (!QFileInfo::exists(databasePath) && !QFileInfo(databasePath).isSymLink()) {
        err << QStringLiteral("poverka: %1нет базы записей %2\n").arg(failure, Quoted(databasePath));
        return 1;
    }
    if (const QString refused = records::CheckRecordsFile(databasePath.toStdString());
        !refused.isEmpty()) {
        err << QStringLiteral("poverka: %1%2\n").arg(failure, refused);
        return 1;
    }
    // `status` outlives the inner block, `db` does not: removeDatabase needs every QSqlDatabase
    // and query on the connection gone. `work` must therefore keep none of them after it returns.
    int status = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(databasePath);
        // The window may be writing a record at the same moment.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        QString error;
        if (!db.open()) {
            err << QStringLiteral("poverka: %1%2\n").arg(failure, db.lastError().text());
            status = 1;
        } else if (!records::EnsureLabTables(db, &error)) {
            err << QStringLiteral("poverka: %1%2\n").arg(failure, error);
            status = 1;
        } else {
            // Caught inside the block, so that close and removeDatabase still follow a failed
            // `work`. Lines it had already written to `out` stay there.
            try {
                status = work(db);
            } catch (const EPoverkaError& e) {
                err << QStringLiteral("poverka: ") << QString::fromUtf8(e.what()) << '\n';
                status = 1;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return status;
}

}  // namespace

// The checks run in order of the status they give: arguments and dates (2) before the folder and
// the database (1), so a mistyped command touches neither.
int RunFundExportCommand(const QStringList& arguments, const QString& databasePath,
                         QTextStream& out, QTextStream& err) {
    const QString usage = QStringLiteral(
        "poverka: использование: poverka --export-fund DIR [--from YYYY-MM-DD] "
        "[--to YYYY-MM-DD] [--include-repeats]\n");
    // `--opt value` and `--opt=value` alike; the first entry is the program.
    QCommandLineParser parser;
    // The third argument names a value and so makes the option take one; `--include-repeats` has
    // none and is a plain flag.
    const QCommandLineOption exportOption(QStringLiteral("export-fund"), QString(),
                                          QStringLiteral("DIR"));
    const QCommandLineOption fromOption(QStringLiteral("from"), QString(),
                                        QStringLiteral("YYYY-MM-DD"));
    const QCommandLineOption toOption(QStringLiteral("to"), QString(), QStringLiteral("YYYY-MM-DD"));
    const QCommandLineOption repeatsOption(QStringLiteral("include-repeats"));
    parser.addOptions({exportOption, fromOption, toOption, repeatsOption});
    // parse() returns false on a mistake where process() would end the program, so the caller gets
    // its status 2. The counts matter because value() takes the last of several: `--from A --from
    // B` would otherwise quietly mean B.
    if (!parser.parse(QStringList{QStringLiteral("poverka")} + arguments) ||
        !parser.positionalArguments().isEmpty() || !parser.isSet(exportOption) ||
        parser.values(exportOption).size() > 1 || parser.values(fromOption).size() > 1 ||
        parser.values(toOption).size() > 1) {
        err << usage;
        return 2;
    }
    const QString folder = parser.value(exportOption);
    fund::FundSelection selection;
    // The option's address tells which end of the period to set; an option not given leaves its
    // end unset.
    for (const QCommandLineOption* option : {&fromOption, &toOption}) {
        if (!parser.isSet(*option)) continue;
        const QString value = parser.value(*option);
        const QDate d = QDate::fromString(value, Qt::ISODate);
        // The length test refuses text after the date, which ISODate parsing can let through:
        // "2026-01-31T10:00" has 16 characters, not 10.
        if (!d.isValid() || value.size() != 10) {
            err << QStringLiteral("poverka: неверная дата «%1»: нужна YYYY-MM-DD\n")
                       .arg(EscapedLine(value));
            return 2;
        }
        (option == &fromOption ? selection.from : selection.to) = d;
    }
    // Compared only when both ends are given. Equal dates pass; `--from 2026-03-02 --to
    // 2026-03-01` does not.
    if (selection.from && selection.to && *selection.to < *selection.from) {
        err << QStringLiteral("poverka: период пуст: --to %1 раньше --from %2\n")
                   .arg(selection.to->toString(Qt::ISODate), selection.from->toString(Qt::ISODate));
        return 2;
    }
    // The folder must already exist, as nothing here creates it. An empty value, as in
    // `--export-fund=`, ends here with 1, not as a usage error.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        err << QStringLiteral("poverka: Выгрузка невозможна: нет папки %1\n").arg(Quoted(folder));
        return 1;
    }
    // The callback borrows `folder`, `selection`, `parser` and the streams by reference, which
    // holds because WithRecords runs it before returning. Its result, 0 or 3, becomes the exit
    // status.
    const int status = WithRecords(
        databasePath, QStringLiteral("poverka-fund-export"), QStringLiteral("Выгрузка невозможна: "),
        err, [&](QSqlDatabase& db) {
            int found = 0;
            fund::FundExportOptions options;
            options.selection = selection;
            options.includeRepeats = parser.isSet(repeatsOption);
            const fund::FundExportResult result = fund::ExportFund(db, folder, options);
            // One a line, whatever the folder's name holds.
            for (const QString& f : result.files) out << EscapedLine(f) << '\n';
            if (!result.leftOut.isEmpty()) {
                err << QStringLiteral("poverka: не выгружены записи (%1):\n")
                           .arg(result.leftOut.size());
                for (const QString& line : fund::LeftOutLines(result.leftOut))
                    err << QStringLiteral("  ") << line << '\n';
                found = 3;
            }
            // Warnings leave `found` alone: with warnings only the status is 0, with a record left
            // out it is 3.
            if (!result.warnings.isEmpty()) {
                err << QStringLiteral("poverka: проверьте записи (%1):\n")
                           .arg(result.warnings.size());
                for (const QString& line : fund::LeftOutLines(result.warnings))
                    err << QStringLiteral("  ") << line << '\n';
            }
            return found;
        });
    // The streams belong to the caller and hold text back, so it is pushed out before the status
    // is returned.
    out.flush();
    err.flush();
    return status;
}


int RunFundExportCommand(const QStringList& arguments) {
    // The database the window writes, wherever the user's data folder is.
    const QString database = QString::fromStdString(records::UserRecordsPath());
    QTextStream out(stdout);
    QTextStream err(stderr);
    return RunFundExportCommand(arguments, database, out, err);
}

// Finds the word anywhere, while RunDueCommand takes it only alone: `--due --from 2026-01-01` is
// recognised here and then answered with the usage text and status 2.
bool IsDueCommand(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--due"));
}

int RunDueCommand(const QStringList& arguments, const QString& databasePath, QTextStream& out,
                  QTextStream& err) {
    if (arguments != QStringList{QStringLiteral("--due")}) {
        err << QStringLiteral("poverka: использование: poverka --due\n");
        return 2;
    }
    const int status = WithRecords(
        databasePath, QStringLiteral("poverka-due"), QString(), err, [&](QSqlDatabase& db) {
            int found = 0;
            const fund::LabData lab = fund::LoadLabData(db);
            // Read once, so that every record in the list is judged against the same day, even
            // when the run passes midnight.
            const QDate today = records::ClockToday();
            for (const fund::FundRecord& r : fund::SelectForExport(db, {})) {
                const fund::Deadline d = fund::DeadlineOf(r, lab, today);
                if (d.state != fund::DueState::Near && d.state != fund::DueState::Overdue)
                    continue;
                // The three texts go into one arg() call, which fills %2 to %4 in a single pass: a
                // device number holding "%3" stays as it is instead of being taken for a place to
                // fill.
                out << EscapedLine(QStringLiteral("запись № %1, ЭБ %2, %3, сдать до %4")
                                       .arg(r.seq)
                                       .arg(r.deviceNumber, fund::DocumentDate(r.date),
                                            fund::DeadlineText(d, lab, today)))
                    << '\n';
                found = 3;
            }
            return found;
        });
    out.flush();
    err.flush();
    return status;
}

int RunDueCommand(const QStringList& arguments) {
    const QString database = QString::fromStdString(records::UserRecordsPath());
    QTextStream out(stdout);
    QTextStream err(stderr);
    return RunDueCommand(arguments, database, out, err);
}

}  // namespace poverka::start
