// The file, folder and process calls of the journal and the report session,
// one file per platform: journal_files_posix.cpp, journal_files_win32.cpp.
// Names are looked up in an open private folder and never followed when they
// are links; errors are errno values on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace poverka::journal {

// An open file or folder: a descriptor on POSIX, a HANDLE on Windows (both
// fit in an intptr_t, and both use -1 for none). Closes what it holds.
class FileHandle {
  public:
    static constexpr std::intptr_t kNone = -1;

    FileHandle() noexcept = default;
    explicit FileHandle(std::intptr_t native) noexcept : native_(native) {}
    FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            native_ = std::exchange(other.native_, kNone);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { Close(); }

    bool IsOpen() const noexcept { return native_ != kNone; }
    std::intptr_t Native() const noexcept { return native_; }
    void Close() noexcept;
    // Lets go of the file without closing it.
    void Release() noexcept { native_ = kNone; }

  private:
    std::intptr_t native_ = kNone;
};

// The private state folder, open (OpenPrivateFolder): the journal's files
// are named in it. Its path is what messages and paths show.
class Folder {
  public:
    Folder() = default;
    Folder(FileHandle handle, std::string path)
        : handle_(std::move(handle)), path_(std::move(path)) {}
    bool IsOpen() const noexcept { return handle_.IsOpen(); }
    const std::string& Path() const noexcept { return path_; }
    const FileHandle& Handle() const noexcept { return handle_; }

  private:
    FileHandle handle_;
    std::string path_;
};

namespace files {

// The folder with its missing parents, each made private to the user
// (POSIX: mode 0700). 0 or errno.
int MakeFolders(const std::string& path);
// Opens `path` as the private folder: a real folder (no link) of this user,
// made private when it is not (POSIX: chmod 0700; Windows: an access list
// wider than the user's own is refused). 0 with `folder` set; else errno, or
// `reason` set when the program's own words say it better.
int OpenPrivate(const std::string& path, Folder& folder, std::string& reason);

// A new file `name` for appending, private to the user; never an existing
// file or a link (EEXIST).
FileHandle CreateNew(const Folder& folder, const std::string& name, int& error);
// `name` for writing, made or emptied, private to the user; never through a
// link.
FileHandle CreateOrTruncate(const Folder& folder, const std::string& name, int& error);
// An existing file by its path, for appending; never through a link.
FileHandle OpenForAppend(const std::string& path, int& error);

struct FileInfo {
    std::uint64_t size = 0;
    std::int64_t modifiedUtcMs = 0;
};
// `name` for reading when it is a regular file of this user (and, with
// `privateOnly`, readable by the user alone), without following a link or
// waiting on a FIFO; else not open.
FileHandle OpenOwn(const Folder& folder, const std::string& name, bool privateOnly, FileInfo& info);

// The file's lock, taken without waiting: held until the handle closes, and
// refused while another open of the file, in this process or another, holds
// it. False when it is held elsewhere (or the file system has no locks).
bool TryLock(const FileHandle& file) noexcept;
// Private to the user again, whatever the umask made of it.
bool MakePrivate(const FileHandle& file, int& error) noexcept;
// Closes the file, with the error the close reports (data a network file
// system could not write back).
bool Close(FileHandle& file, int& error) noexcept;
// All of `data`, through short writes; false with `error` set.
bool WriteAll(const FileHandle& file, std::string_view data, int& error) noexcept;
// The written data on the disk (fdatasync).
bool SyncData(const FileHandle& file, int& error) noexcept;
// Starts the written data on its way to the disk and returns without
// waiting, so that the writes of several files overlap before each one's
// SyncData waits for it. Only a head start: the data is durable once
// SyncData says so, and an error is SyncData's to report.
void StartWriteback(const FileHandle& file) noexcept;
// At most `limit` bytes from the current position.
bool ReadUpTo(const FileHandle& file, std::size_t limit, std::string& content);

// Whether anything is named `name` (a link counts as itself).
bool Exists(const Folder& folder, const std::string& name) noexcept;
// Whether `path` is a regular file, not following a link in its last place.
bool IsRegularFile(const std::string& path) noexcept;
// The names in the folder, "." and ".." left out.
std::vector<std::string> List(const Folder& folder);

// Renames, replacing `to`.
bool Rename(const Folder& folder, const std::string& from, const std::string& to,
            int& error) noexcept;
// The same, where `to` is the file that `heldTo` holds open (its lock).
// Windows renames nothing over an open file: there the handle is closed
// first when the plain rename is refused.
bool ReplaceHeld(const Folder& folder, const std::string& from, const std::string& to,
                 FileHandle& heldTo, int& error) noexcept;
// Renames unless `to` exists (EEXIST).
bool RenameNoReplace(const Folder& folder, const std::string& from, const std::string& to,
                     int& error) noexcept;
// A second name for the file; EEXIST when `to` exists.
bool Link(const Folder& folder, const std::string& from, const std::string& to,
          int& error) noexcept;
bool Remove(const Folder& folder, const std::string& name) noexcept;
// Makes the folder's new and renamed entries durable.
bool SyncFolder(const Folder& folder, int& error) noexcept;

// The folder part of a path: "." for a bare name.
std::string ParentOf(const std::string& path);
// The system's text for an errno value.
std::string ErrorText(int error);
// The state folder when the caller names none.
std::string DefaultStateFolder();

// The broken-down local time and UTC time of `t` (thread-safe).
std::tm LocalTime(std::time_t t) noexcept;
std::tm UtcTime(std::time_t t) noexcept;

bool ProcessAlive(long pid) noexcept;
long ProcessId() noexcept;
std::string BootId();

}  // namespace files

}  // namespace poverka::journal
