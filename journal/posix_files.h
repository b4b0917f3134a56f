// The POSIX file calls that the journal and the atomic writer share
// (platform_posix.cpp). Only POSIX builds include this header.
#pragma once

#include <string>
#include <string_view>

namespace poverka::journal::posix {

// Writes all of `data`, through short writes and interruptions; false with
// `error` set on failure.
bool WriteAll(int fd, std::string_view data, int& error) noexcept;
// Makes a new or renamed entry of the folder durable. Some file systems do
// not sync folders at all (EINVAL); there is nothing more to do on them.
bool SyncFolder(int folderFd, int& error) noexcept;
// The same by path, errors ignored.
void SyncFolderAt(const std::string& folder) noexcept;
// The folder part of a path: "." for a bare name, "/" at the root.
std::string ParentOf(const std::string& path);
// Renames without ever replacing `to`. Where the file system has no
// RENAME_NOREPLACE, a hard link and an unlink do the same.
bool RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) noexcept;

}  // namespace poverka::journal::posix
