/*
 * Gives the tests their system helpers through resource limits, the C locale and file modes. The
 * two scoped classes change state of the whole process: the constructor saves the old limit,
 * signal handler or paper locale and the destructor restores it, so overlapping objects of one
 * class must be destroyed in reverse order.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QtGlobal>
#include <clocale>
#include <csignal>

#include "test_platform.h"

namespace testplatform {

struct FileSizeLimit::Saved {
    rlimit limit{};
    void (*handler)(int) = nullptr;
};

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) : saved_(std::make_unique<Saved>()) {
    getrlimit(RLIMIT_FSIZE, &saved_->limit);
    // Ignored before the limit drops, so that no write can meet the new limit while the signal's
    // default action would still end the process.
    saved_->handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_->limit;
    // Lowers the soft limit alone; with the hard limit unchanged, the destructor may raise it
    // again without root.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_->limit);
    std::signal(SIGXFSZ, saved_->handler);
}

const char* FileSizeLimit::Unavailable() { return nullptr; }

struct LetterPaperLocale::Saved {
    QTemporaryDir locales;
    std::string before;
    bool set = false;
};

LetterPaperLocale::LetterPaperLocale() : saved_(std::make_unique<Saved>()) {
    // en_US's LC_PAPER is US Letter; the locale is built here, since the
    // machine may have none but C.
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-i"), QStringLiteral("en_US"), QStringLiteral("-f"),
                     QStringLiteral("UTF-8"),
                     saved_->locales.filePath(QStringLiteral("en_US.UTF-8"))});
    if (!saved_->locales.isValid() || !localedef.waitForFinished(60000) ||
        localedef.exitCode() != 0) {
        unavailable = "localedef could not build en_US.UTF-8 (package locales)";
        return;
    }
    qputenv("LOCPATH", saved_->locales.path().toLocal8Bit());
    // Copied at once, because the next setlocale call may overwrite the string this pointer refers
    // to.
    saved_->before = std::setlocale(LC_PAPER, nullptr);
    if (std::setlocale(LC_PAPER, "en_US.UTF-8") == nullptr) {
        unavailable = "the en_US.UTF-8 locale built here could not be set";
        qunsetenv("LOCPATH");
        return;
    }
    saved_->set = true;
}

LetterPaperLocale::~LetterPaperLocale() {
    if (!saved_->set) return;
    std::setlocale(LC_PAPER, saved_->before.c_str());
    qunsetenv("LOCPATH");
}

bool PrivateToTheUser(const std::string& path, unsigned mode) {
    struct stat st {};
    // The mask keeps the setuid, setgid and sticky bits, so mode 01700 does not pass for 0700.
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
           unsigned(st.st_mode & 07777) == mode;
}

const char* NoPopplerTools() { return nullptr; }

const char* NoXdgUserDirs() { return nullptr; }

const char* CannotMountSmallDisk() {
    return ::geteuid() == 0 ? nullptr : "mounting a small file system needs root";
}

}  // namespace testplatform
