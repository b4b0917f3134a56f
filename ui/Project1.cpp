// The program's entry: initialise the application, create the main window,
// run the event loop until the window is closed. Qt's own dialogs and menus
// follow the session's language (LC_ALL, LC_MESSAGES, LANG).
//
// Environment:
//   POVERKA_QUIT_AFTER_SHOW=1  quit as soon as the window is first on the
//                              screen; used to time the start-up and by
//                              smoke tests.
//   POVERKA_SHOW_PAGE=2        open on the report page (3: the archive);
//                              only for the screenshots of tools/screenshots.sh.
//
// `poverka --export-fund DIR [--from YYYY-MM-DD] [--to YYYY-MM-DD]` writes
// the Federal Information Fund's upload files without a window; `poverka
// --due` lists the records whose deadline for the Fund is near or past.
// `poverka --help` and `poverka --version` print to standard output.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFontDatabase>
#include <QLocale>
#include <QPointer>
#include <QTabWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "FirstExpose.h"
#include "FontWarmup.h"
#include "QtTranslations.h"
#include "command_line.h"
#include "one_window.h"
#include "poverka.h"
#include "poverka_version.h"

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
    return poverka::start::RunFundExportCommand(arguments);
}

// The deadlines for a scheduled job: no display needed.
int ListDue(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return poverka::start::RunDueCommand(arguments);
}

// The whole command line, the export's options included, for --help.
void DescribeCommandLine(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Поверка электронного блока RK371: без параметров открывает окно программы."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {QStringLiteral("export-fund"),
         QStringLiteral("Записать файлы выгрузки во ФГИС в папку DIR, без окна."),
         QStringLiteral("DIR")},
        {QStringLiteral("from"),
         QStringLiteral("С --export-fund: записи с этого дня (YYYY-MM-DD)."),
         QStringLiteral("YYYY-MM-DD")},
        {QStringLiteral("to"), QStringLiteral("С --export-fund: записи по этот день (YYYY-MM-DD)."),
         QStringLiteral("YYYY-MM-DD")},
        {QStringLiteral("due"),
         QStringLiteral("Записи, срок внесения которых во ФГИС близок или прошел; код 3, "
                        "если такие есть, без окна.")},
    });
}

// --help and --version print to standard output and end the program with 0,
// with or without a display.
bool AsksForHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* option : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], option) == 0) return true;
    }
    return false;
}

int ShowHelpOrVersion(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("poverka"));
    QCoreApplication::setApplicationVersion(QStringLiteral(POVERKA_VERSION));
    QCommandLineParser parser;
    DescribeCommandLine(parser);
    // Shows what was asked for and exits; an unknown option beside it ends
    // with its error on standard error.
    parser.process(app);
    return 0;
}

// The fonts the window asks for that the system may lack (Liberation Sans
// on Windows), from the fonts folder beside the program where the installer
// puts them; a Linux package takes them from the system.
void AddBundledFonts() {
    const QDir folder(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    for (const QString& name : folder.entryList({QStringLiteral("*.ttf")}, QDir::Files))
        QFontDatabase::addApplicationFont(folder.filePath(name));
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
bool HasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without a display Qt would abort; the caller says what is missing instead.
bool DisplayAvailable() {
    return HasEnv("QT_QPA_PLATFORM") || HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY");
}
#else
// Windows' desktop is always there.
bool DisplayAvailable() { return true; }
#endif

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--export-fund") == 0 ||
            std::strncmp(argv[i], "--export-fund=", 14) == 0)
            return ExportFund(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--due") == 0) return ListDue(argc, argv);
    if (AsksForHelpOrVersion(argc, argv)) return ShowHelpOrVersion(argc, argv);
    if (!DisplayAvailable()) {
        std::fputs(
            "poverka: no display available; run it in a graphical session "
            "(DISPLAY or WAYLAND_DISPLAY must be set)\n",
            stderr);
        return 2;
    }
    // One window per login: a second start brings the running one forward
    // and ends, without a display of its own.
    poverka::start::OneWindow oneWindow;
    if (!oneWindow.First()) {
        QCoreApplication app(argc, argv);
        if (oneWindow.AskRunningToComeForward()) return 0;
        std::fputs("poverka: Программа уже запущена\n", stderr);
        return 1;
    }
    // The fonts' configuration is read while the application connects to
    // the display.
    poverka::FontWarmup fontWarmup;
    // Lets Wayland desktops match the window with its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("poverka"));
    Application app(argc, argv);
    poverka::InstallQtTranslations(app, QLocale::system());
    fontWarmup.Wait();
    AddBundledFonts();
    TForm1 form;
    app.form = &form;
    if (const int page = qEnvironmentVariableIntValue("POVERKA_SHOW_PAGE"); page == 2 || page == 3)
        form.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentIndex(page - 1);
    form.show();
    // Listening is no part of the window's way to the screen: a later start
    // meanwhile finds the lock held and keeps trying the channel.
    oneWindow.Listen([&form] { form.ComeForward(); });
    // The report begins once the window is on screen: a recovery question
    // then has its window behind it, and the records database, the archive's
    // lab data and the SQL driver load while the first page is already shown.
    const bool quitAfterShow = qgetenv("POVERKA_QUIT_AFTER_SHOW") == "1";
    poverka::WhenFirstExposed(&form, [&form, quitAfterShow] {
        if (quitAfterShow) {
            QCoreApplication::quit();
            return;
        }
        form.StartSession();
    });
    return app.exec();
}
