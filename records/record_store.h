// The lab's records on this bench: one SQLite database per user in which
// every block taken is a record. The report session calls it through
// RecordSink (in the program through RecordWorker, which keeps it on a
// thread of its own); the archive page reads the file on its own
// connections.
//
// Never stops the bench. When the database cannot be opened or written
// (disk full, locked by another program beyond the busy timeout, read-only,
// on a network file system) the failure listener runs once with
// FailureText(reason), and what could not be written waits in the store's
// own queue, in order. The queue is written at the next call of any sink
// method and at Retry(), in order, before the new call's own work; once it
// is empty a later failure is reported again. A block handed again (same
// record id) is written once. What is still queued when the program ends is
// restored at the next start from the report's journal: ReportRecovered for
// a journal taken over, ReportCompleted for a run that ended normally but
// was given no end because its records were incomplete.
//
// Agreement with the report: ReportRecovered gives every whole block of a
// recovered report that has no record a record marked restored (only the
// device number, the errors as shown and the verdict are known then), and
// marks the records of that journal that no block matches (past its last
// whole block, or a damaged block) as not in the report. Blocks and records
// are matched by what both show, in order, so a damaged block shifts no
// other block. Nothing else is ever changed or deleted: annulling adds a row.
//
// Taking over: ReportRecovered called after RunStarted of another journal
// means this run took that report over, so the first blocks of this run's
// journal are the taken-over report's blocks and keep their records: a later
// recovery of this run's journal does not record them twice. The journal
// keeps the same links beside it (TakeoversKnown), written before its switch,
// for a run killed before the records heard of its take-over.
//
// Durability: WAL with synchronous=FULL (a commit is on disk when it
// returns), foreign keys on, a busy timeout. Folder 0700, file 0600.
//
// One thread uses a store (in the program, the records' own: RecordWorker);
// readers on other threads open their own connection (ReaderConnection).
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "archive_query.h"
#include "labdata.h"
#include "record_sink.h"

class QSqlQuery;

namespace poverka::records {

// "База записей не записывается: <reason>; блоки сохраняются в отчете"
std::string FailureText(std::string_view reason);

struct RecordStoreOptions {
    std::string bench;           // empty: this machine's host name
    std::string programVersion;  // empty: this build's version
    // How long a write waits for another connection's lock before it
    // counts as failed.
    int busyTimeoutMs = 2000;
};

struct AnnulResult {
    bool ok = false;
    std::string error;             // why not, for the operator
    std::optional<Record> record;  // the record as annulled
};
// The one insert of an annulment row, which every way of annulling ends in:
// the checks are the caller's. False with `error` (the database's words).
bool InsertAnnulment(QSqlDatabase& db, const QString& recordId, const QString& by, std::int64_t utcMs,
                     const QString& reason, QString* error = nullptr);
// Marks the record annulled by `by` for `reason` (required, trimmed) on
// `db`. Refused for an unknown or already annulled record.
AnnulResult AnnulRecord(QSqlDatabase& db, const std::string& recordId, const std::string& by,
                        const std::string& reason, std::int64_t utcMs);

class RecordStore : public RecordSink {
  public:
    using Options = RecordStoreOptions;
    using FailureListener = std::function<void(const std::string& message)>;

    // The listener runs inside the failing call: it should queue a box, not
    // open a modal one.
    explicit RecordStore(FailureListener onFailure = {}, Options options = {});
    ~RecordStore() override;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Opens (creating folder and file) and migrates the database at `path`.
    // False after a reported failure; the store then queues and tries to open
    // again at each later call.
    bool Open(const std::string& path);
    bool IsOpen() const { return open_; }
    const std::string& Path() const { return path_; }
    const std::string& Bench() const { return options_.bench; }
    // The store's own connection (this thread only); invalid until opened.
    QSqlDatabase Database() const { return db_; }

    void RunStarted(const RunInfo& run) override;
    // True when the block's record is committed; false when it waits in the
    // queue (reported). Handing it again is harmless, never needed.
    bool BlockTaken(const TakenBlock& block) override;
    void ReportRecovered(const std::string& journalName,
                         const std::vector<std::string>& lines) override;
    void RunEnded(const RunInfo& run, std::int64_t endedUtcMs) override;
    // Other than the run of the last RunStarted; oldest first.
    std::vector<RunInfo> UnendedRuns() override;
    bool ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                         std::int64_t endedUtcMs) override;
    void TakeoversKnown(const std::vector<Takeover>& links) override;
    std::vector<AnnulledBlock> Annulled(const std::vector<std::string>& journals) override;
    bool AnnulNoted(const std::vector<std::string>& journals, const NotedAnnulment& note,
                    std::int64_t utcMs) override;
    AnnulOutcome AnnulRecord(const std::string& recordId, const std::string& by,
                             const std::string& reason, std::int64_t utcMs, bool noted) override;

    // Writes what is queued, in order. True when nothing is left queued.
    bool Retry() override;
    std::size_t Pending() const override { return queue_.size(); }
    // A failure was reported and nothing has been written since.
    bool Failing() const { return failing_; }

    using AnnulResult = records::AnnulResult;
    // AnnulRecord on the store's connection. Not queued: the operator sees
    // the answer at once.
    AnnulResult Annul(const std::string& recordId, const std::string& by, const std::string& reason,
                      std::int64_t utcMs);

    // Runs `read` on the lab data as kept: on the store's connection, or on
    // a read-only one of its own while the store is closed; false when it
    // cannot be read (ELabDataError).
    bool ReadLabData(const std::function<void(QSqlDatabase& db)>& read);
    // A damaged database (record_damage.h) is set aside, never written again,
    // and the store goes on in a new one: what could be read is salvaged, the
    // current report's blocks come back through ReportRecovered, and the
    // listener gets the one box's text.
    using DamageListener = std::function<void(const std::string& message)>;
    void SetDamageListener(DamageListener listener) { onDamage_ = std::move(listener); }
    // The current report's lines, for the blocks a new database gets back.
    void SetReportLines(std::function<std::vector<std::string>()> lines) {
        reportLines_ = std::move(lines);
    }
    // `found` says what is wrong. False when the file could not be set aside
    // (reported as a failure; nothing is written to it meanwhile).
    bool SetAsideDamaged(const std::string& found);

  private:
    // `read` on the store's connection, or on a read-only one of its own
    // while the store is closed; nothing when the lab data cannot be read.
    template <class Read>
    std::optional<std::invoke_result_t<Read&, QSqlDatabase&>> ReadLab(Read&& read);

    struct RunEnd {
        std::string runId;
        std::int64_t endedUtcMs;
    };
    struct Recovered {
        std::string journalName;
        std::vector<std::string> lines;
        std::string takenOverBy;  // the journal of the run that took it over, if any
    };
    struct AnnulOp {
        std::string recordId;
        std::string by;
        std::string reason;
        std::int64_t utcMs = 0;
        // From a report's note: the record is found when it is written (the
        // record the entry named, else the noted block of these journals).
        bool noted = false;
        std::vector<std::string> journals;
        std::string deviceNumber;
        std::size_t blockIndex = 0;
    };
    using Op =
        std::variant<RunInfo, TakenBlock, Recovered, RunEnd, std::vector<Takeover>, AnnulOp>;
    // A record that may be one of a recovered report's blocks.
    struct Candidate {
        QString id;
        qlonglong index = 0;
        int depth = 0;  // 0: the journal's own; 1: of the report it took over; ...
        bool inReport = true;
        QString key;
    };

    bool OpenNow(QString* reason);
    void Close();
    // Queues `op` and writes the queue; true when `op` itself was written.
    bool Submit(Op op);
    bool Flush();
    bool Write(const Op& op, QString* reason);
    bool WriteRun(const RunInfo& run, QString* reason);
    bool WriteBlock(const TakenBlock& block, QString* reason);
    bool WriteRecovered(const Recovered& recovered, QString* reason);
    bool WriteRunEnd(const RunEnd& end, QString* reason);
    bool WriteLinks(const std::vector<Takeover>& links, QString* reason);
    bool WriteAnnulment(const AnnulOp& annul, QString* reason);
    // The record a noted annulment is for: "" when there is none to annul
    // (none found, or annulled already). False on a failure to read.
    bool NotedRecord(const AnnulOp& annul, QString* recordId, QString* reason);
    // A write the database refused for a reason of its own: set aside (a
    // block keeps its record, without the sticker number another holds),
    // said once; true when the queue may go on.
    bool SetAsideRefused(const QString& reason);
    // The records of `journal` and, through the take-overs, of the reports it
    // took over.
    bool CandidatesOf(const QString& journal, int depth, std::vector<Candidate>& out,
                      QStringList& seen, QString* reason);
    void ReportFailure(const QString& reason);
    // Checks the closed file after the first failure of a run of failures.
    std::optional<std::string> FoundDamage();

    FailureListener onFailure_;
    Options options_;
    QString connectionName_;
    QSqlDatabase db_;
    std::unique_ptr<QSqlQuery> insert_;  // a block's insert, prepared on db_
    std::string path_;
    bool open_ = false;
    bool failing_ = false;
    std::string currentJournal_;  // of the last RunStarted
    std::string currentRun_;
    std::deque<Op> queue_;
    DamageListener onDamage_;
    std::function<std::vector<std::string>()> reportLines_;
    std::optional<RunInfo> run_;  // of the last RunStarted
    bool settingAside_ = false;
    bool damaged_ = false;  // set aside failed: nothing is written until it works
    std::string damageFound_;
};

// A connection of its own to a records database, for a reader on another
// thread, or for the lab data's panel, which must not share the store's
// connection (the store drops its own after a failed write); closed and
// removed when this object goes. Read-only unless `writable`; a writable one
// opens only a database that exists.
class ReaderConnection {
  public:
    explicit ReaderConnection(const std::string& path, int busyTimeoutMs = 2000,
                              bool writable = false);
    ~ReaderConnection();
    ReaderConnection(const ReaderConnection&) = delete;
    ReaderConnection& operator=(const ReaderConnection&) = delete;
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }
    QSqlDatabase& db() { return db_; }

  private:
    QString name_;
    QSqlDatabase db_;
    bool ok_ = false;
    QString error_;
};

}  // namespace poverka::records
