// The archive's queries: one record, a device's history, a search. Each
// takes the connection to run on, so the same search serves the local SQLite
// database and the lab's PostgreSQL server. Portable SQL, bound values only.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verification.h"

class QSqlError;

namespace poverka::records {

struct Annulment {
    std::string by;
    std::int64_t utcMs = 0;
    std::string reason;
};

// A record as the database holds it. Readings of a record restored from a
// report are unknown (nullopt): the report holds only the errors.
struct Record {
    std::int64_t seq = 0;
    std::string id;
    std::string runId;
    std::string journalName;
    std::int64_t blockIndex = 0;
    std::string bench;
    std::string verifier;
    std::int64_t takenUtcMs = 0;
    int utcOffsetSeconds = 0;
    std::string reportDate;  // YYYY-MM-DD
    std::string deviceNumber;
    Verdict verdict = Verdict::Fit;
    std::array<std::optional<std::string>, kInputFields.size()> inputTexts;
    std::array<std::optional<std::int64_t>, kInputFields.size()> inputBits;
    std::array<std::optional<std::string>, kResultFieldCount> resultTexts;
    std::array<std::optional<std::int64_t>, kResultFieldCount> resultBits;
    std::string currentRange;  // "4-20", "0-20", "0-5", "нет"
    double frequencyDivisor = 0;
    std::int64_t soundSpeedBits = 0;
    std::string programVersion;
    bool inReport = true;
    bool restored = false;
    std::optional<Annulment> annulment;
    // This bench's record found on the lab server only: its local database
    // lost it (set aside as damaged, not all of it salvaged).
    bool onlyOnServer = false;
    // This bench's record the lab server has not got (a search there merged
    // with this bench's own): why it refused it, or empty while not refused.
    bool notOnServer = false;
    std::string serverRefusal;
    // When the lab server received it (its own clock, UTC); 0 for a record
    // read from the bench's database. takenUtcMs is always the bench's clock.
    std::int64_t receivedUtcMs = 0;
    // A text of it was read only to SearchFilter::textChars: its detail
    // reads it whole (RecordById).
    bool textsCut = false;
};

enum class VerdictFilter { Any, Fit, NotFit };

struct SearchFilter {
    QString devicePrefix;                   // as typed; empty: every device
    std::optional<std::int64_t> fromUtcMs;  // taken at or after
    std::optional<std::int64_t> toUtcMs;    // taken before
    VerdictFilter verdict = VerdictFilter::Any;
    int limit = 200;
    // Each text read to at most this many characters (0: whole), so that a
    // list never reads the huge texts a record may hold.
    int textChars = 0;
    // The lab server's own order, newest received first, with its time of
    // receipt and the bench's number of each record: no bench's clock moves
    // its records up the list there. Only on the lab server.
    bool receiptOrder = false;
};

// Newest first (taken time, then the local order; on the lab server with
// receiptOrder, the server's order). Empty with `error` set when the query
// failed.
std::vector<Record> Search(QSqlDatabase& db, const SearchFilter& filter, QString* error = nullptr);
std::optional<Record> RecordById(QSqlDatabase& db, const std::string& id, QString* error = nullptr);
// The record `id` on the lab server, whole, with its time of receipt and the
// bench's number as its seq (as a receiptOrder search reads it).
std::optional<Record> ServerRecordById(QSqlDatabase& db, const std::string& id,
                                       QString* error = nullptr);
// The records taken at or after `fromUtcMs` and before `toUtcMs` (nothing:
// that end open), oldest first (taken time, then the local order): the
// blocks of a day's or a period's report, from every run. Empty with `error`
// set when the query failed.
std::vector<Record> RecordsTaken(QSqlDatabase& db, std::optional<std::int64_t> fromUtcMs,
                                 std::optional<std::int64_t> toUtcMs, QString* error = nullptr);
// The report of `records` (oldest first) as the report writes one: a heading
// for each date, each record's block, an annulled one's note after it.
std::vector<std::string> PeriodReportLines(const std::vector<Record>& records);

// What the database said, for the operator: its own text, else the driver's.
QString Describe(const QSqlError& error);

// The records table's columns a record is written and read by, seq excluded,
// in one order: the writer binds them as ":" + name.
const QStringList& RecordColumns();

// "4-20", "0-20", "0-5", "нет"
std::string CurrentRangeText(OutputSelector range);

}  // namespace poverka::records
