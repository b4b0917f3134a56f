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
// (EEXIST when `path` exists), and the folder's sync is checked too.
int WriteNewFileAtomically(const std::string& path, std::string_view bytes) noexcept;

}  // namespace poverka::journal
