#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace poverka {

namespace {
const char* const kTranslatorName = "poverka-qt-translations";
}

bool InstallQtTranslations(QCoreApplication& app, const QLocale& locale) {
    // The earlier catalogue goes first, so a switch to a locale without one
    // falls back to English rather than keeping the old language.
    if (auto* old = app.findChild<QTranslator*>(QLatin1String(kTranslatorName),
                                                Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    auto translator = std::make_unique<QTranslator>();
    // English locales find a catalogue with no entries: nothing to install.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        translator->isEmpty())
        return false;
    translator->setObjectName(QLatin1String(kTranslatorName));
    translator->setParent(&app);
    return QCoreApplication::installTranslator(translator.release());
}

}  // namespace poverka
