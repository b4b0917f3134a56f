// The local disk: what is the same on every platform.
#include "local_disk.h"

#include <string_view>

namespace poverka::records {

namespace {

// The size test leaves a lone "/" alone: "/srv//" becomes "/srv", while "/" and an empty string
// come back unchanged.
std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string NetworkFileSystemName(long magic, const std::string& fuseType) {
    // A 32-bit magic with its top bit set, such as 0xFF534D42, can arrive sign-extended in a
    // 64-bit long; the mask cuts it back so that it equals its case label.
    switch (static_cast<unsigned long>(magic) & 0xFFFFFFFFul) {
        case 0x6969:
            return "nfs";
        case 0x517B:
            return "smb";
        case 0xFF534D42:
            return "cifs";
        case 0xFE534D42:
            return "smb2";
        case 0x73757245:
            return "coda";
        case 0x5346414F:
            return "afs";
        case 0x00C36400:
            return "ceph";
        case 0x01021997:
            return "9p";
        case 0x47504653:
            return "gpfs";
        case 0x65735546: {
            // FUSE carries local file systems too; only the network ones count.
            static constexpr std::string_view kNetwork[] = {
                "fuse.sshfs",  "fuse.rclone",   "fuse.s3fs",      "fuse.glusterfs",
                "fuse.davfs",  "fuse.gcsfuse",  "fuse.curlftpfs", "fuse.smbnetfs",
                "fuse.cephfs", "fuse.lizardfs", "fuse.moosefs",   "fuse.juicefs"};
            // The match is exact, so a FUSE type outside the list, or an empty one, counts as
            // local.
            for (std::string_view name : kNetwork)
                if (fuseType == name) return fuseType;
            return {};
        }
        default:
            return {};
    }
}

std::string RecordsPath(const char* xdgDataHome, const char* home) {
    std::string base;
    if (xdgDataHome != nullptr && xdgDataHome[0] == '/') {
        base = TrimSlashes(xdgDataHome);
    } else if (home != nullptr && home[0] == '/') {
        base = TrimSlashes(home);
        // For a home of "/" the base is emptied first, giving "/.local/share" and not
        // "//.local/share".
        if (base == "/") base.clear();
        base += "/.local/share";
    } else {
        return {};
    }
    // Reached with "/" only when XDG_DATA_HOME is the root; the result is then
    // "/poverka/records.sqlite".
    if (base == "/") base.clear();
    return base + "/poverka/records.sqlite";
}

}  // namespace poverka::records
