// The window's way to the records while the store writes them on a thread of
// its own: each call opens a connection of its own to the database file on
// the calling thread and closes it again, so nothing here shares or waits
// for the store's connection. A read never waits for a writer (WAL); an
// annulment waits for another program's lock at most the busy timeout, and
// the operator sees its answer.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "archive_query.h"
#include "record_store.h"

namespace poverka::records {

class RecordAccess {
  public:
    explicit RecordAccess(std::string path, int busyTimeoutMs = 2000)
        : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}
    const std::string& Path() const { return path_; }

    std::optional<Record> RecordById(const std::string& id) const;
    // AnnulRecord on a writable connection of its own.
    AnnulResult Annul(const std::string& recordId, const std::string& by, const std::string& reason,
                      std::int64_t utcMs) const;
    // The verifier at the bench as the lab data keeps it; empty when none or
    // unreadable.
    QString CurrentVerifier() const;

  private:
    std::string path_;
    int busyTimeoutMs_;
};

}  // namespace poverka::records
