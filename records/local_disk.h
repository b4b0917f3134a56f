// Where the records database may live: SQLite's locks hold only on a local
// disk, so a database on a network file system would be corrupted by two
// benches writing at once. One file per platform: local_disk_posix.cpp,
// local_disk_win32.cpp; local_disk.cpp holds what is the same on both.
#pragma once

#include <string>

namespace poverka::records {

// The name of the network file system that holds `path` (or, when it does not
// exist yet, its nearest existing parent): "nfs", "cifs", "smb2", "fuse.sshfs"
// and the like; empty on a local file system or when nothing can be told.
std::string NetworkFileSystem(const std::string& path);

// Classifies a statfs magic number and, for FUSE, the mount's type from
// mountinfo ("fuse.sshfs"); empty when local. Split out for the tests.
std::string NetworkFileSystemName(long magic, const std::string& fuseType);

// The folder part of a path: "." for a bare name. Windows also takes '\\'
// between names and keeps a drive's root ("C:\\").
std::string FolderOf(const std::string& path);

// The folder of a database path, created with missing parents (mode 0700);
// an existing leaf folder with group or other bits is set to 0700; one that
// another user owns is refused (EPERM). On Windows, private is an access list
// of the user, SYSTEM and Administrators only, and a folder that is a link
// (reparse point) is refused. 0 or errno.
int MakePrivateFolder(const std::string& folder);

// Creates the file if missing with mode 0600 (never following a symlink, never
// blocking on a FIFO) and sets an existing one to 0600 (Windows: the private
// access list). An existing one must be this user's regular file, as
// OwnRegularFile says. 0 or errno.
int MakePrivateFile(const std::string& path);

// Renames `from` to `to` unless `to` exists (then EEXIST). 0 or errno.
int RenameNoReplace(const std::string& from, const std::string& to);

// Makes the folder's entries (a rename in it) durable. 0 or errno.
int SyncFolder(const std::string& folder);

// 0 when `path` itself is a regular file of this user, checked on the
// opened file, which is opened without following a link and without
// blocking (a FIFO answers at once). ENOENT when missing, ELOOP for a link
// (Windows: a reparse point), EINVAL for anything but a regular file, EPERM
// for another user's file; else the errno of the open. Never creates it.
int OwnRegularFile(const std::string& path);

// $XDG_DATA_HOME/poverka/records.sqlite, else $HOME/.local/share/poverka/...;
// a relative or empty XDG_DATA_HOME is ignored. Empty when neither is usable.
// DefaultRecordsPath on Windows: %LOCALAPPDATA%\poverka\records.sqlite.
std::string RecordsPath(const char* xdgDataHome, const char* home);
std::string DefaultRecordsPath();

// The user's login name, for who annulled a record.
std::string LoginName();

}  // namespace poverka::records
