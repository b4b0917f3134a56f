// Where this bench keeps its own records: the one answer the window, the
// command-line export and the sender all take.
#pragma once

#include <QString>
#include <string>

namespace poverka::records {

// A folder named by POVERKA_RECORDS_DIR (`overrideDir`, absolute) wins; else
// the user's data folder (`defaultPath`), unless that lies on a network disk
// (`defaultOnNetwork`), where SQLite's locks do not hold: then the local
// folder kLocalRecordsRoot/<login>, which the lab's administrator makes (the
// README, "A home on a network disk").
inline const QString kLocalRecordsRoot = QStringLiteral("/var/lib/poverka");
QString LocalRecordsPath(const QString& overrideDir, const QString& defaultPath, bool defaultOnNetwork,
                         const QString& login);

// LocalRecordsPath for this user and machine: POVERKA_RECORDS_DIR, the data
// folder (DefaultRecordsPath) and its disk, the login name. UTF-8.
std::string UserRecordsPath();

// Why the records file at `path` is not opened, for the box: `error` as
// OwnRegularFile (local_disk.h) gives it, "<path>: это ссылка, а не файл
// базы" and the like. Empty for 0.
QString RecordsFileRefusal(const std::string& path, int error);
// RecordsFileRefusal of OwnRegularFile(path): empty when the file is this
// user's own regular file and may be opened.
QString CheckRecordsFile(const std::string& path);

}  // namespace poverka::records
