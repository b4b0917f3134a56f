// The lab's records written on a thread of their own, so that a database
// another program holds locked delays only the records, never ">В отчет".
//
// The worker owns a RecordStore that lives on its thread: the store's
// connection is made, used and closed there only. The report session feeds
// the worker as its RecordSink:
//   - the writes (RunStarted, BlockTaken, TakeoversKnown, ReportRecovered,
//     AnnulNoted, RunEnded) are queued to the thread in the order they come
//     and return at once. BlockTaken therefore always answers false: the
//     block waits in the sink's own queue and is written in order, as the
//     contract says of a block that cannot be written at once;
//   - Pending() counts what the thread has not yet written (its own queue,
//     the write in hand and the store's queue), from any thread;
//   - the reads the session makes once at its start (UnendedRuns, Annulled)
//     and ReportCompleted wait for the thread, at most kStartWaitMs: after
//     that they answer as the contract's "cannot be read now" (nothing,
//     false) and the work is still done in its turn;
//   - Retry(), which the session calls at a normal end, is the one bounded
//     chance to drain: true only once everything was written.
// What still waits is retried on the thread every `retryMs`.
//
// The worker writes each record from what the click fixed in it and decides
// nothing of a block. The lab data a click needs (LabAtClick) is kept in
// memory, read at open, after each write and at RefreshLab(), so that the
// report session's checks never wait on the database.
//
// The listeners run on the worker's thread: a window queues them to its own.
#pragma once

#include <QList>
#include <QString>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "labdata.h"
#include "record_sink.h"
#include "record_store.h"
#include "report_session.h"

namespace poverka::records {

class RecordWorker final : public RecordSink {
  public:
    struct Listeners {
        // The store's failure and damage boxes (one text each).
        std::function<void(const std::string& message)> failure;
        std::function<void(const std::string& message)> damage;
        // The database opened, or the lab data in memory changed.
        std::function<void()> changed;
    };
    struct Options {
        RecordStoreOptions store;
        int retryMs = 5000;
        // How long the end of a run (Retry) and the worker's end wait for
        // the queue to drain.
        int drainMs = 3000;
    };
    // How long a read at the session's start waits for the thread.
    static constexpr int kStartWaitMs = 5000;

    RecordWorker(Listeners listeners, Options options);
    // Waits at most drainMs for what is queued, then stops the thread; what
    // is left is restored from the journal at the next start.
    ~RecordWorker() override;
    RecordWorker(const RecordWorker&) = delete;
    RecordWorker& operator=(const RecordWorker&) = delete;

    // Opens the database at `path` on the thread (queued). Once.
    void Open(const std::string& path);
    const std::string& Path() const { return path_; }
    // The store was open after the thread's last step.
    bool IsOpen() const { return open_.load(); }
    // The current report's lines, for the blocks a set-aside database gets
    // back; the window hands them after each commit of the report.
    void SetReportLines(const std::vector<std::string>& lines);
    // On the thread: the quick check of the file (record_damage.h), and the
    // set-aside when it finds damage.
    void CheckDamage();
    void SetAsideDamaged(const std::string& found);
    // Reads the lab data into memory again (before anything queued).
    void RefreshLab();
    // Asks for a retry now and waits until everything handed to the thread
    // is done and nothing is pending, or `timeoutMs` passed; true when so.
    bool WaitIdle(int timeoutMs);

    // The lab data as last read, for the report session; nothing when it
    // was never readable.
    std::optional<LabAtClick> Lab() const;
    // Where the lab data names the lab server, as last read; nothing when it
    // was never readable.
    std::optional<fund::ServerPlace> LabServerPlace() const;

    void RunStarted(const RunInfo& run) override;
    bool BlockTaken(const TakenBlock& block) override;
    bool Retry() override;
    std::size_t Pending() const override;
    void TakeoversKnown(const std::vector<Takeover>& links) override;
    void ReportRecovered(const std::string& journalName,
                         const std::vector<std::string>& lines) override;
    std::vector<AnnulledBlock> Annulled(const std::vector<std::string>& journals) override;
    bool AnnulNoted(const std::vector<std::string>& journals, const NotedAnnulment& note,
                    std::int64_t utcMs) override;
    // Noted in the report: queued like a block (Queued). Else written at
    // once on a connection of the caller's own, the operator waiting at most
    // the busy timeout for another program's lock.
    AnnulOutcome AnnulRecord(const std::string& recordId, const std::string& by,
                             const std::string& reason, std::int64_t utcMs, bool noted) override;
    void RunEnded(const RunInfo& run, std::int64_t endedUtcMs) override;
    std::vector<RunInfo> UnendedRuns() override;
    bool ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                         std::int64_t endedUtcMs) override;

  private:
    struct Task {
        std::function<void(RecordStore&)> run;
        bool write = true;     // counts as pending until done
        bool readLab = false;  // reads the lab data after it (every write does)
        bool first = false;    // goes before what is queued
    };
    struct LabView {
        LabAtClick lab;
        fund::ServerPlace server;  // read with the rest; its change is no change of the checks
    };
    void Post(Task task);
    // Runs `read` on the thread (counted as pending when it `write`s) and
    // waits for it at most kStartWaitMs.
    template <class T>
    std::optional<T> Ask(std::function<T(RecordStore&)> read, bool write);
    void Loop();
    // After each step: the counts and the lab data as the store now has them.
    void AfterStep(RecordStore& store, const Task* done, bool readLab);
    bool IdleLocked() const;

    Listeners listeners_;
    Options options_;
    std::string path_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the thread's
    std::condition_variable idle_;  // the waiters'
    std::deque<Task> queue_;
    std::size_t queuedWrites_ = 0;  // in queue_ and in hand
    std::size_t storePending_ = 0;
    bool inHand_ = false;  // the thread is on a step
    bool retryNow_ = false;
    bool stop_ = false;
    bool postedSinceRetry_ = false;  // a write came after the last Retry()
    std::optional<LabView> lab_;
    std::vector<std::string> reportLines_;
    std::atomic<bool> open_{false};
    bool setAside_ = false;  // the thread's own: a set-aside happened
    std::thread thread_;
};

}  // namespace poverka::records
