/*
 * Answers the platform helpers on Windows, where PrivateToTheUser does the real work and the
 * others mainly give the reason a test skips. It gets the SID of the process's user from the
 * process token and compares it with the entries of the file's access list.
 */
#include <aclapi.h>
#include <windows.h>

#include <vector>

#include "test_platform.h"

namespace testplatform {

// Empty, but defined: the unique_ptr in the class needs a complete type where the destructor is
// compiled.
struct FileSizeLimit::Saved {};

FileSizeLimit::FileSizeLimit(std::uint64_t /*bytes*/) {}
FileSizeLimit::~FileSizeLimit() = default;

const char* FileSizeLimit::Unavailable() {
    return "Windows has no limit on the size of the files a process writes";
}

struct LetterPaperLocale::Saved {};

LetterPaperLocale::LetterPaperLocale()
    : unavailable("on Windows the paper is the user's locale setting, not the process's") {}
LetterPaperLocale::~LetterPaperLocale() = default;

bool PrivateToTheUser(const std::string& path, unsigned /*mode*/) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    // The measured length includes the terminator; one zero element stands in when the conversion
    // fails.
    std::vector<wchar_t> wide(length > 0 ? length : 1);
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // This call fails by design and leaves the needed byte count in size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool gotUser = GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
    CloseHandle(token);
    if (!gotUser) return false;
    // Points into buffer, which must therefore live until the last EqualSid.
    const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &held) != ERROR_SUCCESS)
        return false;
    // A null list grants everyone full access, while an empty one grants nobody and stays private.
    bool private_ = dacl != nullptr;
    ACL_SIZE_INFORMATION info{};
    if (dacl != nullptr && GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) {
        for (DWORD i = 0; i < info.AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) private_ = false;
            if (!private_) break;
            if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            private_ = EqualSid(sid, user) || IsWellKnownSid(sid, WinLocalSystemSid) ||
                       IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
        }
    }
    // dacl points into held, so this comes after the loop.
    LocalFree(held);
    return private_;
}

const char* NoPopplerTools() {
    return "the PDF is read back with poppler's pdftotext and pdfinfo, Linux programs that a "
           "Windows program under Wine cannot start";
}

const char* NoXdgUserDirs() {
    return "Windows names the Documents folder itself (a known folder), not through xdg-user-dirs";
}

const char* CannotMountSmallDisk() { return "a test cannot mount a small disk of its own on Windows"; }

}  // namespace testplatform
