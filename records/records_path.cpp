/*
 * Chooses the path of the SQLite records file and words the reason why such a file is refused.
 * UserRecordsPath gathers the environment, the default path, its disk and the login, and leaves
 * the choice to LocalRecordsPath, which reads nothing but its arguments. CheckRecordsFile hands
 * OwnRegularFile's error code to RecordsFileRefusal, where 0 gives an empty text.
 */
#include "records_path.h"

#include <QDir>
#include <cerrno>
#include <cstring>

#include "local_disk.h"

namespace poverka::records {

QString LocalRecordsPath(const QString& overrideDir, const QString& defaultPath, bool defaultOnNetwork,
                         const QString& login) {
    const QString records = QStringLiteral("/records.sqlite");
    // An absolute folder of either platform ("/data", "C:\\Data").
    if (!overrideDir.isEmpty() && QDir::isAbsolutePath(overrideDir)) {
        // cleanPath drops a trailing slash except at a root: "/data/" gives
        // "/data/records.sqlite", while "/" would give "//records.sqlite" without the chop.
        QString dir = QDir::cleanPath(QDir::fromNativeSeparators(overrideDir));
        if (dir.endsWith(u'/')) dir.chop(1);  // the root: "/" or "C:/"
        return dir + records;
    }
    // The login becomes one folder name under the root. A slash, "." or ".." would lead elsewhere,
    // so such a login, like an empty one, gets defaultPath even on a network disk.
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

QString RecordsFileRefusal(const std::string& path, int error) {
    if (error == 0) return {};
    QString why;
    switch (error) {
        case ENOENT:
            why = QStringLiteral("файла нет");
            break;
        case ELOOP:
            why = QStringLiteral("это ссылка, а не файл базы; по ссылкам база не открывается");
            break;
        case EINVAL:
            why = QStringLiteral("это не обычный файл (канал, папка или устройство)");
            break;
        case EPERM:
            why = QStringLiteral("файл принадлежит другому пользователю");
            break;
        default:
            why = QString::fromLocal8Bit(std::strerror(error));
    }
    return QString::fromStdString(path) + QStringLiteral(": ") + why;
}

QString CheckRecordsFile(const std::string& path) { return RecordsFileRefusal(path, OwnRegularFile(path)); }

}  // namespace poverka::records
