// Windows has no read-only remount of a folder under running programs.
#include "read_only_folder.h"

namespace recordstest {

std::string ReadyReadOnlyFolders() { return "no read-only remount of a folder on Windows"; }

bool MakeReadOnly(const std::string&) { return false; }

bool MakeWritable(const std::string&) { return false; }

}  // namespace recordstest
