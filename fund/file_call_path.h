// A path as this program's own file calls take it (the atomic writer, the
// journal, the local disk): UTF-8 on Windows, from which they make the wide
// path; the locale's bytes elsewhere, as the system's calls take them.
// QFile::encodeName would give Windows' ANSI code page, which cannot hold a
// Cyrillic name on most systems.
#pragma once

#include <QFile>
#include <QString>
#include <string>

namespace poverka {

#ifdef Q_OS_WIN
inline std::string FileCallPath(const QString& path) { return path.toStdString(); }
#else
inline std::string FileCallPath(const QString& path) { return QFile::encodeName(path).toStdString(); }
#endif

}  // namespace poverka
