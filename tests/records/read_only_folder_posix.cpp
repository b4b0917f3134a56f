// A read-only bind mount of the folder over itself, in a mount namespace of
// this process's own (needs root or CAP_SYS_ADMIN).
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "read_only_folder.h"

namespace recordstest {

std::string ReadyReadOnlyFolders() {
    // A thread shares the namespace of the process: this must come first.
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return {};
    return std::string("no private mount namespace here (needs root): ") + std::strerror(errno);
}

bool MakeReadOnly(const std::string& folder) {
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
        return true;
    umount2(folder.c_str(), MNT_DETACH);
    return false;
}

bool MakeWritable(const std::string& folder) { return umount2(folder.c_str(), MNT_DETACH) == 0; }

}  // namespace recordstest
