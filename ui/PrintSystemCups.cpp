#include "PrintSystem.h"

#include <dlfcn.h>

#include <QGroupBox>
#include <QPrintDialog>
#include <QPrintEngine>
#include <QPrinter>
#include <QRadioButton>

namespace poverka::print_system {

namespace {

constexpr auto kCupsOptionsKey = static_cast<QPrintEngine::PrintEnginePropertyKey>(0xfe00);

// libcups status codes that mean "nothing there" rather than a failure.
constexpr int kIppOk = 0x0000;
constexpr int kIppNotFound = 0x0406;

}  // namespace

void CopyJobOptions(const QPrinter& from, QPrinter& to) {
    // printEngine() is not const, though reading a property changes nothing.
    const QVariant options = const_cast<QPrinter&>(from).printEngine()->property(kCupsOptionsKey);
    if (options.isValid()) to.printEngine()->setProperty(kCupsOptionsKey, options);
}

std::optional<Failure> LastFailure() {
    // Looked up, not linked, so the program runs where there is no libcups.
    void* lib = dlopen("libcups.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return std::nullopt;
    using LastError = int (*)();
    using LastErrorString = const char* (*)();
    auto lastError = reinterpret_cast<LastError>(dlsym(lib, "cupsLastError"));
    auto lastErrorString = reinterpret_cast<LastErrorString>(dlsym(lib, "cupsLastErrorString"));
    const int code = lastError != nullptr ? lastError() : kIppOk;
    const char* text = lastErrorString != nullptr ? lastErrorString() : nullptr;
    Failure failure{code, text != nullptr ? std::string(text) : std::string()};
    dlclose(lib);
    if (code == kIppOk || code == kIppNotFound) return std::nullopt;
    return failure;
}

bool FixPrintRangeToAllPages(QPrintDialog& dialog) {
    // Qt enables the range controls again when the dialog is shown and when
    // another printer is chosen, but never their group: a disabled group
    // keeps every control in it disabled.
    auto* group = dialog.findChild<QGroupBox*>(QStringLiteral("gbPrintRange"));
    auto* all = dialog.findChild<QRadioButton*>(QStringLiteral("printAll"));
    if (group == nullptr || all == nullptr) return false;
    all->setChecked(true);
    group->setEnabled(false);
    return true;
}

}  // namespace poverka::print_system
