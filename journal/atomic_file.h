// Writing a whole file so that a crash or a power cut leaves either the old
// file or the new one, never a mix. One file per platform:
// platform_posix.cpp, platform_win32.cpp.
#pragma once

#include <string>
#include <string_view>

namespace poverka::journal {

// Writes `bytes` as the whole of `path`, or leaves `path` as it was: a
// temporary file beside it, every write, the sync and the close checked,
// then one rename over `path` and a sync of the folder. A new file gets the
// mode 0666 less the umask, a replaced one keeps its mode. Returns 0 or the
// errno of the step that failed; no temporary file is left behind.
// On Windows: FlushFileBuffers for the sync; ReplaceFile, which keeps the
// replaced file's access list, or MoveFileEx written through for a new one.
int WriteFileAtomically(const std::string& path, std::string_view bytes) noexcept;
// The same, but never over an existing file: the rename does not replace
// (EEXIST when `path` exists), and the folder's sync is checked too. When
// that sync fails the new file is removed again and the folder synced, so
// that an error always means no file: a caller never has a file it was told
// was not written.
int WriteNewFileAtomically(const std::string& path, std::string_view bytes) noexcept;

// Removes `path` and syncs its folder, so that the removal lasts a power
// cut. 0 when no file is left there (none was there is 0 too), or errno.
int RemoveFileDurably(const std::string& path) noexcept;

// For the tests of a failure after the rename: while `error` is not 0, the
// folder's sync after a new file's rename fails with it; 0 restores the
// real sync.
void FailNewFileFolderSyncForTests(int error) noexcept;

}  // namespace poverka::journal
