// The program's entry: initialise the application, create the main window,
// run the event loop until the window is closed. Qt's own dialogs and menus
// follow the session's language (LC_ALL, LC_MESSAGES, LANG).
//
// Environment:
//   POVERKA_QUIT_AFTER_SHOW=1  quit right after the window is first shown;
//                              used to time the start-up and by smoke tests.
//   POVERKA_SHOW_PAGE=2        open on the report page (3: the archive);
//                              only for the screenshots of tools/screenshots.sh.
//
// `poverka --export-fund DIR [--from YYYY-MM-DD] [--to YYYY-MM-DD]` writes
// the Federal Information Fund's upload files without a window.
#include <QApplication>
#include <QTextStream>
#include <QLocale>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "QtTranslations.h"
#include "fund_export.h"
#include "local_disk.h"
#include "poverka.h"

namespace {

// Catches what escapes the dispatch of any one event, so that nothing
// propagates through the event loop; the form shows it in its error box.
class Application : public QApplication {
  public:
    using QApplication::QApplication;
    QPointer<TForm1> form;

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            Report(QString::fromUtf8(e.what()));
        } catch (...) {
            Report(QStringLiteral("Unknown exception"));
        }
        return false;
    }

  private:
    void Report(const QString& message) {
        if (form) form->ShowFailure(message);
    }
};

// The lab's scheduled job: no display needed.
int ExportFund(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    // The database the window writes, wherever the user's data folder is.
    const QString database = QString::fromStdString(poverka::records::DefaultRecordsPath());
    QTextStream out(stdout);
    QTextStream err(stderr);
    return poverka::fund::RunFundExportCommand(arguments, database, out, err);
}

bool HasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--export-fund") == 0) return ExportFund(argc, argv);
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Without a display Qt would abort; say what is missing instead.
    if (!HasEnv("QT_QPA_PLATFORM") && !HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY")) {
        std::fputs(
            "poverka: no display available; run it in a graphical session "
            "(DISPLAY or WAYLAND_DISPLAY must be set)\n",
            stderr);
        return 2;
    }
#endif
    // Lets Wayland desktops match the window with its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("poverka"));
    Application app(argc, argv);
    poverka::InstallQtTranslations(app, QLocale::system());
    TForm1 form;
    app.form = &form;
    if (const int page = qEnvironmentVariableIntValue("POVERKA_SHOW_PAGE"); page == 2 || page == 3)
        form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentIndex(page - 1);
    form.show();
    // The report begins once the window is on screen: a recovery question
    // then has its window behind it.
    form.StartSession();
    if (qgetenv("POVERKA_QUIT_AFTER_SHOW") == "1")
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
