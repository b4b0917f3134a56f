// What printing needs from the print system beyond Qt's public API, one file
// per platform. On Linux (PrintSystemCups.cpp) it relies on Qt's CUPS support,
// kept in one place because each piece may change with a Qt release:
// - the print engine property under which Qt keeps the job options of the
//   printer's own property pages (key 0xfe00, Qt's PPK_CupsOptions);
// - the status of Qt's last libcups call, read from the libcups that Qt's
//   CUPS plugin has loaded (dlopen with RTLD_NOLOAD; nothing is linked);
// - the print range controls of the Unix print dialog, which Qt shows and
//   enables for CUPS's server-side page selection whatever the dialog's
//   options say (group "gbPrintRange" of qprintsettingsoutput.ui).
// Written against Qt 6.4 (Debian 12); Qt 6.8 (Debian 13) is checked by the
// Debian 13 test run (tests/print: the dialog's range controls, the copies
// and settings that travel with the printer, the "no scheduler" message).
// On Windows (PrintSystemWin32.cpp) Qt's Windows print support and the
// system's own print dialog need none of it.
#pragma once

#include <optional>
#include <string>

class QPrintDialog;
class QPrinter;

namespace poverka::print_system {

// Copies the printer's job options (PPD and job option pages) from `from` to
// `to`, so that they travel with the printer from one dialog to the next.
void CopyJobOptions(const QPrinter& from, QPrinter& to);

struct Failure {
    int code = 0;
    std::string text;  // libcups' own text, empty when it gave none
};

// The print system's last failure, if it failed for a reason other than
// "nothing found": libcups' last call; nothing when libcups is not loaded,
// and always nothing on Windows, where Qt reports the failures itself.
std::optional<Failure> LastFailure();

// Leaves the dialog's print range at all pages: pages from-to, a page list,
// the current page, the selection and odd or even pages cannot be chosen.
// Call before the dialog is shown; it holds when the printer is changed.
// Returns false when the dialog has no such group (a Qt that differs).
bool FixPrintRangeToAllPages(QPrintDialog& dialog);

}  // namespace poverka::print_system
