// What ">В отчет" decided about a block, kept beside the journal: the
// block's identity, its readings as typed and their bits, its results and
// verdict, its sticker number and the lab data as it stood. Written before
// the report's lines, and on the disk with them before the click returns,
// so that every block of a journal has its entry, and a record restored
// after a kill or a database failure is rebuilt from it whole, never from
// the report's text alone.
//
// One file per run ("<run id>.entries" in the state folder), one line per
// block, each with its own check sum: a line torn by a kill or changed on
// disk is left out, and its block is restored from the report's lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "journal_files.h"
#include "record_sink.h"

namespace poverka::journal {

inline constexpr std::string_view kEntriesEnding = ".entries";

// One line, '\n' included.
std::string EntryLine(const TakenBlock& block);
// The block of one line (without its '\n'); nothing for a torn or changed
// line, or one of another build's layout.
std::optional<TakenBlock> ParseEntryLine(std::string_view line);

// The entries of a run, appended one line a click: Write puts the line in
// the file before the click's report lines are written, Sync makes it
// durable beside them.
class EntryLog {
  public:
    // The file is made at the first Write.
    void Open(const Folder* folder, std::string runId) {
        folder_ = folder;
        name_ = std::move(runId) + std::string(kEntriesEnding);
    }
    bool IsOpen() const { return folder_ != nullptr && folder_->IsOpen(); }
    const std::string& Name() const { return name_; }
    // 0 once the line is written and on its way to the disk; else the errno.
    int Write(const TakenBlock& block) noexcept;
    // 0 once every line written is on the disk; else the errno.
    int Sync() noexcept;

  private:
    const Folder* folder_ = nullptr;
    std::string name_;
    FileHandle file_;
    bool unsynced_ = false;
};

// Every entries file of the folder, with the blocks it holds.
struct EntriesFile {
    std::string name;
    std::vector<TakenBlock> blocks;
};
std::vector<EntriesFile> ReadEntries(const Folder& folder);

}  // namespace poverka::journal
