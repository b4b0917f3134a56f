#include <windows.h>

#include <cstdlib>

#include "records_support.h"

namespace recordstest {

namespace {

// The exit code TerminateProcess gives the killed process.
constexpr UINT kKilledCode = 9;

std::wstring Wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// One argument quoted for the command line, as the C runtime splits it.
std::wstring Quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

void KillThisProcess() {
    TerminateProcess(GetCurrentProcess(), kKilledCode);
    std::abort();  // not reached: the process ends inside the call
}

int RunThisProgram(const std::vector<std::string>& args) {
    std::wstring exe(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
    if (n == 0 || n >= exe.size()) return -1;
    exe.resize(n);
    std::wstring line = Quoted(exe);
    for (const std::string& a : args) line += L" " + Quoted(Wide(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    DWORD code = 0;
    const bool waited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (!waited) return -1;
    return code == kKilledCode ? kKilled : int(code);
}

// No way here to fail the writes of a file another part of this process holds open.
bool BreakWritesTo(const std::string&) { return false; }

}  // namespace recordstest
