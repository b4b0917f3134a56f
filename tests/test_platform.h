// What some tests need from the system, one file per platform
// (test_platform_posix.cpp, test_platform_win32.cpp). Where a system has no
// such call, the test skips and says why, with the reason given here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testplatform {

// Limits the size of the files this process writes, while the object lives:
// a write beyond it fails (EFBIG), as on a full disk, instead of raising
// SIGXFSZ. Only where Unavailable() is null.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Null where the limit exists, else why there is none.
    static const char* Unavailable();

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The paper of this process's locale set to US Letter while the object
// lives. `unavailable` is empty when it was set, else why it could not be.
class LetterPaperLocale {
  public:
    LetterPaperLocale();
    ~LetterPaperLocale();
    LetterPaperLocale(const LetterPaperLocale&) = delete;
    LetterPaperLocale& operator=(const LetterPaperLocale&) = delete;

    std::string unavailable;

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// Whether only this user may use `path` (UTF-8): on Linux its mode is
// exactly `mode` (0700, 0600), on Windows its access list grants no one but
// the user, SYSTEM and Administrators.
bool PrivateToTheUser(const std::string& path, unsigned mode);

// Why a test cannot read a PDF back with poppler's tools (pdftotext,
// pdfinfo) here; null when it can.
const char* NoPopplerTools();

// Why a test cannot name the Documents folder through xdg-user-dirs here
// (the desktop's user-dirs.dirs); null when it can.
const char* NoXdgUserDirs();

// Why a test cannot mount a small file system of its own here; null when it
// can (as root on Linux).
const char* CannotMountSmallDisk();

}  // namespace testplatform
