#include "command_line.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTextStream>
#include <cstdio>

#include "errors.h"
#include "fund_export.h"
#include "migrations.h"
#include "records_path.h"

namespace poverka::start {

namespace {

QString Quoted(const QString& path) {
    return QStringLiteral("«%1»").arg(QDir::toNativeSeparators(path));
}

}  // namespace

bool IsFundExportCommand(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--export-fund"));
}

int RunFundExportCommand(const QStringList& arguments, const QString& databasePath,
                         QTextStream& out, QTextStream& err) {
    const QString usage = QStringLiteral(
        "poverka: использование: poverka --export-fund DIR [--from YYYY-MM-DD] "
        "[--to YYYY-MM-DD]\n");
    QString folder;
    fund::FundSelection selection;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (i + 1 >= arguments.size()) {
            err << usage;
            return 2;
        }
        const QString value = arguments[++i];
        if (a == QStringLiteral("--export-fund")) {
            folder = value;
        } else if (a == QStringLiteral("--from") || a == QStringLiteral("--to")) {
            const QDate d = QDate::fromString(value, Qt::ISODate);
            if (!d.isValid() || value.size() != 10) {
                err << QStringLiteral("poverka: неверная дата «%1»: нужна YYYY-MM-DD\n").arg(value);
                return 2;
            }
            (a == QStringLiteral("--from") ? selection.from : selection.to) = d;
        } else {
            err << usage;
            return 2;
        }
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        err << QStringLiteral("poverka: Выгрузка невозможна: нет папки %1\n").arg(Quoted(folder));
        return 1;
    }
    if (!QFileInfo::exists(databasePath) && !QFileInfo(databasePath).isSymLink()) {
        err << QStringLiteral("poverka: Выгрузка невозможна: нет базы записей %1\n")
                   .arg(Quoted(databasePath));
        return 1;
    }
    // The window's rule: only the bench's own regular file, never through a
    // link or another user's file, and nothing created beside one refused.
    if (const QString refused = records::CheckRecordsFile(databasePath.toStdString());
        !refused.isEmpty()) {
        err << QStringLiteral("poverka: Выгрузка невозможна: %1\n").arg(refused);
        return 1;
    }
    const QString connection = QStringLiteral("poverka-fund-export");
    int status = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(databasePath);
        // The window may be writing a record at the same moment.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        QString error;
        if (!db.open()) {
            err << QStringLiteral("poverka: Выгрузка невозможна: %1\n").arg(db.lastError().text());
            status = 1;
        } else if (!records::EnsureLabTables(db, &error)) {
            err << QStringLiteral("poverka: Выгрузка невозможна: %1\n").arg(error);
            status = 1;
        } else {
            try {
                fund::FundExportOptions options;
                options.selection = selection;
                const fund::FundExportResult result = fund::ExportFund(db, folder, options);
                for (const QString& f : result.files) out << f << '\n';
                if (!result.leftOut.isEmpty()) {
                    err << QStringLiteral("poverka: не выгружены записи (%1):\n")
                               .arg(result.leftOut.size());
                    for (const QString& line : fund::LeftOutLines(result.leftOut))
                        err << QStringLiteral("  ") << line << '\n';
                    status = 3;
                }
            } catch (const EPoverkaError& e) {
                err << QStringLiteral("poverka: ") << QString::fromUtf8(e.what()) << '\n';
                status = 1;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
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

}  // namespace poverka::start
