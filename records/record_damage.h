// A damaged records database: how it is found, set aside and salvaged.
//
// Found: the file was there and is now empty; its -wal has a broken header
// or a frame that fails its checksum with later frames of the same log after
// it (SQLite would silently drop the rest); PRAGMA quick_check finds
// anything; or a statement fails with SQLITE_CORRUPT or SQLITE_NOTADB.
// Locked, missing, unreadable for a permission, or of a newer schema is not
// damage: those are failures the store reports and retries.
//
// Set aside: the file with its -wal and -shm is renamed beside itself as
// records-damaged-YYYYMMDD-HHMMSS.sqlite (never over an existing name), and
// the folder synced. Nothing of it is deleted or written afterwards.
//
// Salvaged: from a private copy of the set-aside files, mended where only its
// edges are lost (a header SQLite refuses is replaced by the program's own, a
// file cut short is padded to the length its header names), every table the
// new database has is read from the file's pages as the record format lays
// them out, a page that cannot be read costing only its rows; each row goes
// in as it was (its row number kept, no trigger firing) with the new
// database's own checks (NOT NULL, UNIQUE, foreign keys), and one that
// fails them is left out and counted apart from what could not be read. Each
// row that went in is listed in salvaged_rows.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <optional>
#include <string>

namespace poverka::records {

// SQLITE_CORRUPT (11) or SQLITE_NOTADB (26), extended codes included.
bool IsDamageError(const QSqlError& error);

// What is wrong with the files at `path` before they are opened (an empty
// file that was there, a broken -wal); nothing when they look whole or are
// missing. Reads only.
std::optional<std::string> DamageBeforeOpen(const std::string& path);

// Runs PRAGMA quick_check on a connection of its own (any thread). What it
// found; nothing when the database is whole or cannot be told (locked,
// missing).
std::optional<std::string> QuickCheck(const std::string& path, int busyTimeoutMs = 2000);

struct SetAsideResult {
    std::string path;   // where the old file now lies; empty on failure
    std::string error;  // why not
};
// `localTime`: YYYYMMDD-HHMMSS for the name.
SetAsideResult SetAside(const std::string& path, const std::string& localTime);

struct SalvageResult {
    long long records = 0;     // rows of the records table that went in
    long long rows = 0;        // rows of every table that went in
    long long unreadable = 0;  // rows that could not be read
    long long leftOut = 0;     // rows read but refused by the new database's checks
    long long recordsUnreadable = 0;  // of them, of the records table
    long long recordsLeftOut = 0;
    std::string error;  // the old file could not be read at all
};
// Copies what can be read of `damagedPath` into `into` (open, migrated).
SalvageResult Salvage(const std::string& damagedPath, QSqlDatabase& into);

// The one box's text.
struct DamageReport {
    std::string found;
    std::string setAsidePath;
    SalvageResult salvage;
    std::string restoredBlocks;  // "1 (D1), 2 (D2)"; empty when none
};
std::string DamageText(const DamageReport& report);

}  // namespace poverka::records
