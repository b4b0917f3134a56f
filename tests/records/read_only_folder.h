// A folder made read-only under a running test and writable again, as a
// disk remounted read-only would be. One file per system.
#pragma once

#include <string>

namespace recordstest {

// Readies this process for read-only folders; call before any thread starts.
// Empty when it can make them, else why not.
std::string ReadyReadOnlyFolders();

// Makes `folder` (which exists) read-only for every program; false if not.
bool MakeReadOnly(const std::string& folder);

// Undoes MakeReadOnly; false if not.
bool MakeWritable(const std::string& folder);

}  // namespace recordstest
