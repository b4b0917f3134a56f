#include "records_path.h"

#include "local_disk.h"

namespace poverka::records {

QString LocalRecordsPath(const QString& overrideDir, const QString& defaultPath, bool defaultOnNetwork,
                         const QString& login) {
    const QString records = QStringLiteral("/records.sqlite");
    if (overrideDir.startsWith(u'/')) {
        QString dir = overrideDir;
        while (dir.size() > 1 && dir.endsWith(u'/')) dir.chop(1);
        return (dir == QStringLiteral("/") ? QString() : dir) + records;
    }
    if (defaultOnNetwork && !login.isEmpty() && !login.contains(u'/') && login != QStringLiteral(".") &&
        login != QStringLiteral(".."))
        return kLocalRecordsRoot + u'/' + login + records;
    return defaultPath;
}

std::string UserRecordsPath() {
    const std::string path = DefaultRecordsPath();
    const bool onNetwork = !path.empty() && !NetworkFileSystem(FolderOf(path)).empty();
    return LocalRecordsPath(qEnvironmentVariable("POVERKA_RECORDS_DIR"), QString::fromStdString(path), onNetwork,
                            QString::fromStdString(LoginName()))
        .toStdString();
}

}  // namespace poverka::records
