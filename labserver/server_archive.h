// A bench's records read back from the lab server. After the local database
// was set aside as damaged, what its salvage could not read is still on the
// server: the archive's search there marks such a record of this bench as
// read from the server, and its protocol is made from the server's copy.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "archive_query.h"
#include "fund_export.h"
#include "lab_server.h"

namespace poverka::records {

// Marks each row of `rows` (a search on the server) that is this bench's
// (its bench is one the local database has runs of) and that the local
// database at `localPath` lacks. Reads only; a local database that cannot be
// read marks nothing.
void MarkMissingLocally(const std::string& localPath, std::vector<Record>& rows);

// Adds to `rows` (a search on `server`) this bench's own records of the
// same search that the server has not got, marked notOnServer with
// `refusal` (why the server refuses them, empty when it does not): a bench
// always sees, annuls and prints its own records, sent or not. Newest first
// (with filter.receiptOrder, the server's order, in which they come first),
// at most filter.limit rows. A local database that cannot be read adds none.
void MergeUnsentLocal(QSqlDatabase& server, const std::string& localPath, const SearchFilter& filter,
                      std::vector<Record>& rows, const QString& refusal);

// Gives a server connection the local database's shape for one session, so
// that the local queries for a record and its lab data run on it unchanged:
// the record's number is the bench's own, the amendments are those the bench
// sent as changes, and nothing on the server is exported to the Fund from
// here. Needs only the bench role's SELECT and the TEMPORARY right every
// role has by default.
bool ShapeLikeLocal(QSqlDatabase& server, QString* error);

// The record `id` as the server has it, whole, with its time of receipt (a
// list's row read with bounded texts, opened); nothing when the server has
// none (then *error is empty) or could not be read (*error says why).
// Connects afresh, at most kConnectTimeoutS.
std::optional<Record> LoadServerRecord(const LabServerSettings& server, const std::string& id,
                                       QString* error);

// The record `id` as the server has it, with what the protocol needs;
// nothing when the server has none (then *error is empty) or could not be
// read (*error says why). Connects afresh: it may wait for the network, at
// most kConnectTimeoutS to connect.
std::optional<fund::FundRecord> LoadServerFundRecord(const LabServerSettings& server,
                                                     const QString& id, QString* error);

}  // namespace poverka::records
