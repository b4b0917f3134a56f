/*
 * Runs every call to the record store on one thread, so callers post closures and rarely wait for
 * the database. Post puts a task in a queue guarded by mutex_, Loop takes it out and runs it with
 * the mutex released, and AfterStep then publishes the counts, the open state and the lab data
 * under the mutex. Calls that need an answer go through Ask, which waits a bounded time on a
 * future. Open has to be posted before the writes that depend on it, because tasks run in queue
 * order except those marked first.
 */
#include "record_worker.h"

#include <QDate>
#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "lab_at_click.h"
#include "record_access.h"
#include "record_damage.h"

namespace poverka::records {

RecordWorker::RecordWorker(Listeners listeners, Options options)
    : listeners_(std::move(listeners)), options_(std::move(options)) {
    // The thread starts in the body, when every member is already built, since Loop uses the
    // mutex, the queue and the options at once. It reads listeners_ and options_ without a lock
    // because nothing here changes them afterwards.
    thread_ = std::thread([this] { Loop(); });
}

RecordWorker::~RecordWorker() {
    bool drain = false;
    {
        std::lock_guard lock(mutex_);
        // With two writes queued and one in the store's queue the sum is 3, so the end waits if a
        // write was posted since the last Retry(). If none was, it does not wait, even with 3
        // still pending.
        drain = postedSinceRetry_ && queuedWrites_ + storePending_ > 0;
    }
    // What the end of the run queued after its drain (the run's end) gets
    // its chance; a database that failed the drain is not waited for again.
    if (drain) WaitIdle(options_.drainMs);
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the thread cannot check its wait condition, miss the change and
        // then sleep through the notification.
        stop_ = true;
    }
    wake_.notify_all();
    // A step in hand is finished first, so this can last as long as that step's own wait for a
    // database lock. Tasks still queued are dropped unrun, since Loop checks stop_ before the
    // queue.
    thread_.join();
}

void RecordWorker::Post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (task.write) {
            // Counted here and not when the task runs, so Pending() includes a write from the
            // moment its caller returns.
            ++queuedWrites_;
            postedSinceRetry_ = true;
        }
        if (task.first)
            queue_.push_front(std::move(task));
        else
            queue_.push_back(std::move(task));
    }
    wake_.notify_all();
}

template <class T>
std::optional<T> RecordWorker::Ask(std::function<T(RecordStore&)> read, bool write) {
    // Shared between caller and task because the caller may give up first: the task can then still
    // set its value without touching anything of the caller's stack. For the same reason whatever
    // `read` captures must be held by value.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    Task task;
    task.write = write;
    task.run = [promise, read = std::move(read)](RecordStore& store) {
        try {
            promise->set_value(read(store));
        } catch (...) {
            // An exception is handed to the waiting caller, where it becomes nullopt, instead of
            // leaving the thread's function and ending the program.
            promise->set_exception(std::current_exception());
        }
    };
    Post(std::move(task));
    if (answer.wait_for(std::chrono::milliseconds(kStartWaitMs)) != std::future_status::ready)
        return std::nullopt;
    try {
        return answer.get();
    } catch (...) {
        return std::nullopt;
    }
}

void RecordWorker::Loop() {
    RecordStore store(
        [this](const std::string& message) {
            if (listeners_.failure) listeners_.failure(message);
        },
        options_.store);
    store.SetDamageListener([this](const std::string& message) {
        setAside_ = true;
        if (listeners_.damage) listeners_.damage(message);
    });
    store.SetReportLines([this] {
        // The store asks for the lines from inside one of its own calls. This lock is free then
        // only because Loop releases the mutex before each call into the store.
        std::lock_guard lock(mutex_);
        return reportLines_;
    });
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) break;
        if (queue_.empty()) {
            if (!retryNow_) {
                const auto woken = [this] { return stop_ || !queue_.empty() || retryNow_; };
                // The timed wait is used only while the store holds something unwritten. Otherwise
                // the thread sleeps until a post, a nudge or the stop, and does not wake every
                // retryMs for nothing.
                if (storePending_ > 0)
                    wake_.wait_for(lock, std::chrono::milliseconds(options_.retryMs), woken);
                else
                    wake_.wait(lock, woken);
                if (stop_) break;
                if (!queue_.empty()) continue;
                // Woken for a retry, or the retry's time came.
                if (storePending_ == 0) {
                    retryNow_ = false;
                    continue;
                }
            }
            // Cleared before the retry starts, so a nudge that arrives while it runs leads to
            // another one.
            retryNow_ = false;
            if (storePending_ == 0) {
                idle_.notify_all();
                continue;
            }
            inHand_ = true;
            // Released for the whole database call, which may wait out the busy timeout. Post,
            // Pending and Lab then answer without waiting for it.
            lock.unlock();
            store.Retry();
            AfterStep(store, nullptr, true);
            lock.lock();
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        inHand_ = true;
        lock.unlock();
        task.run(store);
        AfterStep(store, &task, task.write || task.readLab);
        lock.lock();
    }
    lock.unlock();
    // The store closes its connection on this thread, where it was made.
}

// Closes a step in two parts: the lab data is read without the mutex, then all results are
// published together under it. It must follow each step, or inHand_ stays set and WaitIdle never
// sees the worker idle.
void RecordWorker::AfterStep(RecordStore& store, const Task* done, bool readLab) {
    std::optional<LabView> view;
    if (readLab) {
        LabView read;
        const bool ok = store.ReadLabData([&](QSqlDatabase& db) {
            read.lab = ReadLabAtClick(db);
            read.server = fund::LoadLabData(db).server;
        });
        // A failed read leaves the view empty, so the lab data last read stays in lab_ for the
        // session's checks.
        if (ok) view = std::move(read);
    }
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        inHand_ = false;
        if (done != nullptr) {
            if (done->write) --queuedWrites_;
        }
        // Updated under the same lock as the decrement above, so a block that could not be written
        // is never missing from the sum: queuedWrites_ 1 and storePending_ 0 become 0 and 1, and
        // Pending() says 1 throughout.
        storePending_ = store.Pending();
        if (view) {
            changed = !lab_ || lab_->lab != view->lab;
            lab_ = std::move(view);
        }
        // exchange returns the former state, so closing the database counts as a change as well as
        // opening it.
        if (open_.exchange(store.IsOpen()) != store.IsOpen()) changed = true;
    }
    idle_.notify_all();
    // Called with the mutex released, so a listener may call Lab() or post a task without locking
    // itself out.
    if (changed && listeners_.changed) listeners_.changed();
}

bool RecordWorker::IdleLocked() const {
    return queue_.empty() && !inHand_ && queuedWrites_ == 0 && storePending_ == 0;
}

bool RecordWorker::WaitIdle(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mutex_);
    while (!IdleLocked()) {
        // Set again on every round, since Loop clears it at each retry. With a timeout of 3000 ms
        // and steps of 200 ms, a locked database gets about fifteen further tries at most. Inside
        // a task this wait could not succeed, because inHand_ stays set until AfterStep.
        retryNow_ = true;
        wake_.notify_all();
        // A retry that failed waits for the next nudge, not the retry time.
        const auto step =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        idle_.wait_until(lock, step, [this] { return IdleLocked(); });
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return IdleLocked();
}

void RecordWorker::Open(const std::string& path) {
    path_ = path;
    Task task;
    task.write = false;
    task.readLab = true;
    task.run = [path](RecordStore& store) { store.Open(path); };
    Post(std::move(task));
}

void RecordWorker::SetReportLines(const std::vector<std::string>& lines) {
    // A report only grows from one commit to the next: copying only the new
    // lines keeps a commit's cost the same however long the report is.
    std::lock_guard lock(mutex_);
    // A shorter list means another report, so the copy starts afresh. With 10 lines kept, a call
    // with 12 appends the last 2, while a call with 3 clears the copy and takes all 3.
    if (lines.size() < reportLines_.size()) reportLines_.clear();
    reportLines_.insert(reportLines_.end(),
                        lines.begin() + static_cast<std::ptrdiff_t>(reportLines_.size()),
                        lines.end());
}

void RecordWorker::CheckDamage() {
    Task task;
    task.write = false;
    task.readLab = true;
    const int busyTimeoutMs = options_.store.busyTimeoutMs;
    task.run = [this, path = path_, busyTimeoutMs](RecordStore& store) {
        // The store may have found it first, when a statement failed.
        if (path.empty() || setAside_) return;
        // The full check runs only when the check before opening found nothing.
        std::optional<std::string> found = DamageBeforeOpen(path);
        if (!found) found = QuickCheck(path, busyTimeoutMs);
        if (!found) return;
        if (!store.IsOpen()) store.Open(path);
        // Asked again because the damage listener may have set it during Open. Without this the
        // new database would itself be set aside.
        if (!setAside_) store.SetAsideDamaged(*found);
    };
    Post(std::move(task));
}

void RecordWorker::SetAsideDamaged(const std::string& found) {
    Task task;
    task.write = false;
    task.readLab = true;
    task.run = [this, found](RecordStore& store) {
        if (!store.IsOpen()) store.Open(path_);
        if (!setAside_) store.SetAsideDamaged(found);
    };
    Post(std::move(task));
}

void RecordWorker::RefreshLab() {
    Task task;
    task.write = false;
    task.readLab = true;
    // An empty task is enough, since the reading is done by AfterStep. It passes the queued tasks
    // but not the one in hand.
    task.first = true;
    task.run = [](RecordStore&) {};
    Post(std::move(task));
}

std::optional<LabAtClick> RecordWorker::Lab() const {
    std::lock_guard lock(mutex_);
    if (!lab_) return std::nullopt;
    return lab_->lab;
}

std::optional<fund::ServerPlace> RecordWorker::LabServerPlace() const {
    std::lock_guard lock(mutex_);
    if (!lab_) return std::nullopt;
    return lab_->server;
}

void RecordWorker::RunStarted(const RunInfo& run) {
    Task task;
    task.run = [run](RecordStore& store) { store.RunStarted(run); };
    Post(std::move(task));
}

bool RecordWorker::BlockTaken(const TakenBlock& block) {
    Task task;
    // The store's answer is dropped: a block it could not write stays in its queue and shows up
    // through storePending_.
    task.run = [block](RecordStore& store) { store.BlockTaken(block); };
    Post(std::move(task));
    return false;
}

bool RecordWorker::Retry() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the wait, so a write posted during or after it sets the flag again and
        // earns the destructor's own drain.
        postedSinceRetry_ = false;
    }
    return WaitIdle(options_.drainMs);
}

std::size_t RecordWorker::Pending() const {
    std::lock_guard lock(mutex_);
    return queuedWrites_ + storePending_;
}

void RecordWorker::TakeoversKnown(const std::vector<Takeover>& links) {
    // An empty list would still count as a pending write and cause a reading of the lab data.
    if (links.empty()) return;
    Task task;
    task.run = [links](RecordStore& store) { store.TakeoversKnown(links); };
    Post(std::move(task));
}

void RecordWorker::ReportRecovered(const std::string& journalName,
                                   const std::vector<std::string>& lines) {
    Task task;
    task.run = [journalName, lines](RecordStore& store) {
        store.ReportRecovered(journalName, lines);
    };
    Post(std::move(task));
}

std::vector<AnnulledBlock> RecordWorker::Annulled(const std::vector<std::string>& journals) {
    return Ask<std::vector<AnnulledBlock>>(
               [journals](RecordStore& store) { return store.Annulled(journals); }, false)
        .value_or(std::vector<AnnulledBlock>{});
}

bool RecordWorker::AnnulNoted(const std::vector<std::string>& journals,
                              const NotedAnnulment& note, std::int64_t utcMs) {
    // Not written in time: false, so the note that hands the journal back
    // stays; the annulment still waits in the store's queue.
    return Ask<bool>(
               [journals, note, utcMs](RecordStore& store) {
                   return store.AnnulNoted(journals, note, utcMs);
               },
               true)
        .value_or(false);
}

AnnulOutcome RecordWorker::AnnulRecord(const std::string& recordId, const std::string& by,
                                       const std::string& reason, std::int64_t utcMs,
                                       bool noted) {
    if (!noted) {
        // Runs on the caller's thread and passes the queue by, so the operator gets the outcome
        // itself and not just a promise of it.
        const AnnulResult result =
            RecordAccess(path_, options_.store.busyTimeoutMs).Annul(recordId, by, reason, utcMs);
        return {result.ok ? AnnulState::Written : AnnulState::Refused, result.error};
    }
    Task task;
    // Queued behind the block it may annul, so that the block's record is written first.
    task.run = [recordId, by, reason, utcMs](RecordStore& store) {
        store.AnnulRecord(recordId, by, reason, utcMs, true);
    };
    Post(std::move(task));
    return {AnnulState::Queued, {}};
}

void RecordWorker::RunEnded(const RunInfo& run, std::int64_t endedUtcMs) {
    Task task;
    task.run = [run, endedUtcMs](RecordStore& store) { store.RunEnded(run, endedUtcMs); };
    Post(std::move(task));
}

std::vector<RunInfo> RecordWorker::UnendedRuns() {
    return Ask<std::vector<RunInfo>>([](RecordStore& store) { return store.UnendedRuns(); }, false)
        .value_or(std::vector<RunInfo>{});
}

bool RecordWorker::ReportCompleted(const RunInfo& run, const std::vector<std::string>& lines,
                                   std::int64_t endedUtcMs) {
    // Not written in time: false, so the note that hands the journal back
    // stays for the next start; the work is still done in its turn.
    return Ask<bool>(
               [run, lines, endedUtcMs](RecordStore& store) {
                   return store.ReportCompleted(run, lines, endedUtcMs);
               },
               true)
        .value_or(false);
}

}  // namespace poverka::records
