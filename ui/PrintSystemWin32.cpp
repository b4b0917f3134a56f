#include "PrintSystem.h"

#include <QPrintDialog>
#include <QPrinter>

namespace poverka::print_system {

// Qt's Windows print engine keeps the driver's own settings (its DEVMODE) per
// printer and fills them in again from the printer name, which the caller
// copies; there is nothing of the print system's own to carry.
void CopyJobOptions(const QPrinter& /*from*/, QPrinter& /*to*/) {}

// Qt's Windows print engine reports a failed job through QPainter::end and
// QPrinter::isValid; there is no status of a print system library to read.
std::optional<Failure> LastFailure() { return std::nullopt; }

// Windows' own print dialog offers a page range, the selection and the
// current page only when the dialog's options ask for them, and the caller
// asks for none.
bool FixPrintRangeToAllPages(QPrintDialog& dialog) {
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    return true;
}

}  // namespace poverka::print_system
