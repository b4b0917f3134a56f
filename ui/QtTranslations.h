// Qt's own texts (the print dialog, the buttons of message boxes, the
// context menu of input fields) in the operator's language. The window's own
// captions are not translated: they have no entry in Qt's catalogues.
#pragma once

#include <QLocale>

class QCoreApplication;

namespace poverka {

// Loads Qt's catalogue for `locale`'s languages (qtbase_<language>.qm from
// QLibraryInfo's translations folder; on Debian the package
// qt6-translations-l10n) and installs it on `app`, replacing the one an
// earlier call installed. Returns false, with nothing installed, when the
// locale has no translations (QLocale::c(), English, or the package is
// missing): Qt then speaks English.
bool InstallQtTranslations(QCoreApplication& app, const QLocale& locale);

}  // namespace poverka
