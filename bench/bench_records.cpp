// The lab's records: what ">В отчет" costs with the journal and the records
// database against the journal alone (both sync to disk), with the click's
// entry beside the journal against the journal alone (on disk and tmpfs), the archive's
// prefix search in 100,000 records, opening such a database against none,
// its quick check, the bytes a record takes, and how many blocks the journals
// and the records disagree on after 200 runs with random kills and database
// failures. Files go to a fresh folder under $POVERKA_BENCH_DIR, else
// /var/tmp: a disk, not tmpfs, or a sync would cost nothing. Wall-clock time
// is what counts: a sync waits without the CPU.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlQuery>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_query.h"
#include "bench_support.h"
#include "journal.h"
#include "record_damage.h"
#include "record_store.h"
#include "record_worker.h"
#include "record_store_fixture.h"
#include "records_support.h"
#include "report_grammar.h"
#include "report_session.h"

namespace {

namespace fs = std::filesystem;
using namespace poverka;
using namespace poverka::records;
using recordstest::KillingSink;

constexpr int kArchiveRecords = 100'000;
constexpr std::int64_t kT0 = 1'797'400'000'000;

std::string g_root;
std::string g_bigDatabase;  // built once, kArchiveRecords records

std::string FreshFolder(const std::string& name) {
    const std::string folder = g_root + "/" + name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// One block as the session hands it, with its eight report lines.
TakenBlock SampleBlock() {
    Verification v = recordstest::NewVerification();
    return recordstest::Take(v, {"12345"}, 1, kT0);
}

// What ">В отчет" keeps beside the report: the journal alone, the journal
// with the click's entry (a sink that writes nothing, so the entry's cost
// is all there is beside the journal), the entry and the records worker
// writing on its own thread (as the program runs), or the records committed
// on the clicking thread.
enum class Beside { Nothing, Entry, EntryAndWorker, RecordsCommitted };

// Takes every call and writes nothing: the session keeps the entry beside
// the journal whenever it has records to hand blocks to.
class NoRecords final : public RecordSink {
  public:
    void RunStarted(const RunInfo&) override {}
    bool BlockTaken(const TakenBlock&) override { return true; }
    void ReportRecovered(const std::string&, const std::vector<std::string>&) override {}
    void RunEnded(const RunInfo&, std::int64_t) override {}
};

std::string g_tmpfsRoot;  // on tmpfs, where a sync costs nothing

// ">В отчет" through the report session: the worked example entered, the
// block taken into the report, its journal synced, and what `beside` keeps.
void TakeBlocks(benchmark::State& state, Beside beside, const std::string& root) {
    if (root.empty()) {
        state.SkipWithError("no folder of this kind");
        return;
    }
    const char* names[] = {"journal-only", "entry", "entry-worker", "with-records"};
    const std::string folder = root + "/" + names[int(beside)];
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<RecordWorker> worker;
    NoRecords none;
    RecordSink* sink = nullptr;
    if (beside == Beside::RecordsCommitted) {
        store = std::make_unique<RecordStore>();
        if (!store->Open(folder + "/data/records.sqlite")) state.SkipWithError("open failed");
        sink = store.get();
    } else if (beside == Beside::EntryAndWorker) {
        worker = std::make_unique<RecordWorker>(RecordWorker::Listeners{}, RecordWorker::Options{});
        worker->Open(folder + "/data/records.sqlite");
        worker->WaitIdle(10'000);
        sink = worker.get();
    } else if (beside == Beside::Entry) {
        sink = &none;
    }
    Verification core;
    core.SetFormat(kCommaFormat);
    core.StartVerification();
    journal::ReportSession::Settings settings;
    settings.folder = folder + "/state";
    settings.records = sink;
    journal::ReportSession session(core, settings, {});
    session.Start();
    std::size_t index = 0;
    for (auto _ : state) {
        core.SelectOutput(OutputSelector::Current4To20);
        core.Recalculate();  // the speed of sound, as the window's tick leaves it
        journal::BlockEntry entry;
        for (std::size_t i = 0; i < kInputFields.size(); ++i) {
            core.EnterField(kInputFields[i], recordstest::kExample[i]);
            entry.request.texts[i] = recordstest::kExample[i];
        }
        core.NoteDeviceNumberTyped();
        entry.request.deviceNumber = std::to_string(++index);
        entry.currentRange = OutputSelector::Current4To20;
        session.TakeBlock(entry);
    }
    if (worker && !worker->WaitIdle(60'000)) state.SkipWithError("records not written");
    if (session.QueuedRecords() > 0) state.SkipWithError("record not written");
    if (!session.JournalFile().Writing()) state.SkipWithError("journal not written");
    const bool entries = fs::exists(folder + "/state/" + session.RunId() + ".entries");
    if (beside == Beside::Entry && !entries) state.SkipWithError("no entry beside the journal");
    if (beside == Beside::Nothing && entries) state.SkipWithError("an entry without records");
}

void BM_TakeJournalOnly(benchmark::State& state) { TakeBlocks(state, Beside::Nothing, g_root); }
BENCHMARK(BM_TakeJournalOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TakeJournalAndRecords(benchmark::State& state) {
    TakeBlocks(state, Beside::RecordsCommitted, g_root);
}
BENCHMARK(BM_TakeJournalAndRecords)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The click's entry beside the journal against the journal alone, on the
// disk folder (Arg 0) and on tmpfs (Arg 1). Run with
// --benchmark_enable_random_interleaving=true to alternate them.
const std::string& RootOf(const benchmark::State& state) {
    return state.range(0) == 0 ? g_root : g_tmpfsRoot;
}
void BM_TakeJournal(benchmark::State& state) { TakeBlocks(state, Beside::Nothing, RootOf(state)); }
BENCHMARK(BM_TakeJournal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TakeJournalEntry(benchmark::State& state) {
    TakeBlocks(state, Beside::Entry, RootOf(state));
}
BENCHMARK(BM_TakeJournalEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TakeJournalEntryWorker(benchmark::State& state) {
    TakeBlocks(state, Beside::EntryAndWorker, RootOf(state));
}
BENCHMARK(BM_TakeJournalEntryWorker)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100,000 records of devices "000000".."099999" taken a minute apart, in one
// transaction; device i is taken i-th, so a prefix's rows are spread out.
const std::string& BigDatabase() {
    if (!g_bigDatabase.empty()) return g_bigDatabase;
    const std::string path = FreshFolder("big") + "/records.sqlite";
    RecordStore store;
    store.Open(path);
    QSqlDatabase db = store.Database();
    QSqlQuery(db).exec("BEGIN");
    TakenBlock block = SampleBlock();
    char device[16];
    for (int i = 0; i < kArchiveRecords; ++i) {
        std::snprintf(device, sizeof device, "%06d", (i * 7919) % kArchiveRecords);
        block.deviceNumber = device;
        block.recordId = "big-" + std::to_string(i);
        block.blockIndex = std::size_t(i % 40) + 1;
        block.takenUtcMs = kT0 + std::int64_t(i) * 60'000;
        store.BlockTaken(block);
    }
    QSqlQuery(db).exec("COMMIT");
    QSqlQuery(db).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    g_bigDatabase = path;
    return g_bigDatabase;
}

// As the archive page runs a search: a connection of its own, the query, the
// first screen of rows read.
void Search(benchmark::State& state, const QString& prefix) {
    const std::string& path = BigDatabase();
    std::size_t rows = 0;
    for (auto _ : state) {
        ReaderConnection reader(path);
        SearchFilter filter;
        filter.devicePrefix = prefix;
        filter.limit = 200;
        rows = records::Search(reader.db(), filter).size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(rows);
}

void BM_SearchPrefix100k(benchmark::State& state) { Search(state, QStringLiteral("0412")); }
BENCHMARK(BM_SearchPrefix100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchNumber100k(benchmark::State& state) { Search(state, QStringLiteral("041234")); }
BENCHMARK(BM_SearchNumber100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// No prefix: the newest 200 of all.
void BM_SearchNewest100k(benchmark::State& state) { Search(state, QString()); }
BENCHMARK(BM_SearchNewest100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A broad prefix: a tenth of the archive matches, the newest 200 shown.
void BM_SearchBroadPrefix100k(benchmark::State& state) { Search(state, QStringLiteral("0")); }
BENCHMARK(BM_SearchBroadPrefix100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up's part: open (and check the schema of) the records database.
void Open(benchmark::State& state, bool big) {
    const std::string path = big ? BigDatabase() : FreshFolder("empty") + "/records.sqlite";
    for (auto _ : state) {
        RecordStore store;
        if (!store.Open(path)) state.SkipWithError("open failed");
    }
}

void BM_OpenNone(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_OpenNone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenEmpty(benchmark::State& state) { Open(state, false); }
BENCHMARK(BM_OpenEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Open100k(benchmark::State& state) { Open(state, true); }
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check the window starts after its first show, on a thread of its own:
// SQLite's quick_check of 100,000 records, from a cold connection each time.
void BM_QuickCheck100k(benchmark::State& state) {
    const std::string& path = BigDatabase();
    for (auto _ : state)
        if (QuickCheck(path)) state.SkipWithError("the database reads as damaged");
}
BENCHMARK(BM_QuickCheck100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Setting a database of 100,000 records aside and salvaging all of them into
// a new one, on the window's thread: the copy, the reads, the inserts.
void BM_SetAsideAndSalvage100k(benchmark::State& state) {
    const std::string& big = BigDatabase();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = FreshFolder("salvage") + "/records.sqlite";
        fs::copy_file(big, path);
        RecordStore store;
        if (!store.Open(path)) state.SkipWithError("open failed");
        state.ResumeTiming();
        if (!store.SetAsideDamaged("bench")) state.SkipWithError("not set aside");
    }
}
BENCHMARK(BM_SetAsideAndSalvage100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A database of 100,000 records damaged as a power cut and a bad sector
// damage it (the last 5,000 bytes cut, 4,096 bytes of garbage at three
// quarters), found, set aside and salvaged on the records' thread, as the
// window has it. The window's thread meanwhile asks what the click asks (the
// next sticker, from memory) every millisecond: freeze_ms is its longest wait
// between two answers. Counters: the records salvaged and held, of the box.
void BM_SalvageDamaged100k(benchmark::State& state) {
    const std::string& big = BigDatabase();
    double longest = 0, salvaged = 0, held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = FreshFolder("damaged") + "/records.sqlite";
        {
            std::ifstream in(big, std::ios::binary);
            std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            bytes.resize(bytes.size() - 5000);
            std::mt19937 random(29);
            for (std::size_t i = bytes.size() / 4 * 3, n = 0; n < 4096; ++i, ++n)
                bytes[i] = char(random() & 0xff);
            std::ofstream(path, std::ios::binary) << bytes;
        }
        std::atomic<bool> done{false};
        std::string box;
        RecordWorker::Listeners listeners;
        listeners.damage = [&](const std::string& m) {
            box = m;
            done = true;
        };
        RecordWorker worker(listeners, {});
        state.ResumeTiming();
        // As the window starts: the open, then the check once it is shown.
        worker.Open(path);
        worker.CheckDamage();
        auto last = std::chrono::steady_clock::now();
        while (!done) {
            // What the click reads from the records: the lab data as last read.
            benchmark::DoNotOptimize(worker.Lab());
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.WaitIdle(60'000);
        state.PauseTiming();
        if (box.find("Спасено записей: ") == std::string::npos) state.SkipWithError(box.c_str());
        const std::size_t at = box.find("Спасено записей: ");
        if (at != std::string::npos) {
            const std::string numbers = box.substr(at + std::strlen("Спасено записей: "));
            salvaged = std::stod(numbers);
            held = std::stod(numbers.substr(numbers.find(" из ") + std::strlen(" из ")));
        }
        state.ResumeTiming();
    }
    state.counters["freeze_ms"] = longest;
    state.counters["records_salvaged"] = salvaged;
    state.counters["records_held"] = held;
}
BENCHMARK(BM_SalvageDamaged100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_BytesPerRecord(benchmark::State& state) {
    const std::string& path = BigDatabase();
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    state.counters["bytes_per_record"] = double(st.st_size) / kArchiveRecords;
}
BENCHMARK(BM_BytesPerRecord)->Iterations(1);

// --- Agreement through random failures -------------------------------------
//
// 200 runs of a bench on one state folder and one database, each in a child
// process: a few blocks, then a normal end or a kill at a random point (a
// block's journal write, either side of its record's commit, a step of the
// take-over, the store's commit of it), each with a random failure of the
// database (none, locked by another connection, read-only, over its size
// limit as on a full disk). After each, the next start takes any unfinished
// report over; then the blocks of every journal are counted against the
// records in the report. The counter is the blocks where they disagree.


enum class DatabaseFailure { None, Locked, ReadOnly, Full };

// Makes the database's folder read-only for this process alone.
bool MountReadOnly(const std::string& folder) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
}

void BM_RandomFailuresAgreement(benchmark::State& state) {
    constexpr int kRuns = 200;
    const std::string folder = FreshFolder("random-failures");
    const std::string dbFolder = folder + "/data";
    const std::string dbPath = dbFolder + "/records.sqlite";
    const std::string stateFolder = folder + "/state";
    const char* seedText = std::getenv("POVERKA_SEED");
    std::mt19937 random(seedText ? unsigned(std::strtoul(seedText, nullptr, 10)) : 2026u);
    auto chance = [&](int percent) { return int(random() % 100) < percent; };
    int kills = 0, disagreeing = 0, worst = 0;
    std::int64_t clock = kT0;
    for (auto _ : state) {
        for (int run = 1; run <= kRuns; ++run) {
            clock += 60'000;
            const auto failure = DatabaseFailure(random() % 4);
            const std::size_t blocks = 1 + random() % 4;
            const int how = int(random() % 6);  // 0: normal end; else a kill
            const std::size_t at = 1 + random() % blocks;
            const auto step = journal::AdoptStep(random() % 5);
            const bool adoptKill = chance(25);
            std::unique_ptr<QSqlDatabase> lock;
            if (failure == DatabaseFailure::Locked) {
                lock = std::make_unique<QSqlDatabase>(
                    QSqlDatabase::addDatabase("QSQLITE", "random-lock"));
                lock->setDatabaseName(QString::fromStdString(dbPath));
                if (lock->open()) QSqlQuery(*lock).exec("BEGIN IMMEDIATE");
            }
            const pid_t child = fork();
            if (child == 0) {
                if (failure == DatabaseFailure::ReadOnly) {
                    fs::create_directories(dbFolder);
                    MountReadOnly(dbFolder);
                }
                if (failure == DatabaseFailure::Full) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    struct stat st {};
                    const rlim_t size = ::stat(dbPath.c_str(), &st) == 0 ? rlim_t(st.st_size) : 0;
                    const rlimit limit{size + 4096, RLIM_INFINITY};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
                {
                    Verification core;
                    core.SetFormat(kCommaFormat);
                    core.StartVerification();
                    RecordStore store({}, [] {
                        RecordStoreOptions o;
                        o.busyTimeoutMs = 20;
                        return o;
                    }());
                    store.Open(dbPath);
                    KillingSink sink(store);
                    if (how == 1) sink.killBefore = at;
                    if (how == 2) sink.killAfter = at;
                    if (how == 3 && adoptKill) sink.killAfterRecovered = true;
                    journal::ReportSession::Settings settings;
                    settings.folder = stateFolder;
                    settings.clock = [clock] { return journal::Moment{clock, 10800}; };
                    settings.records = &sink;
                    if (how == 4 && adoptKill)
                        settings.onAdoptStep = [step](journal::AdoptStep now) {
                            if (now == step) raise(SIGKILL);
                        };
                    journal::ReportSession::Operator op;
                    op.askRecovery = [&](const journal::RecoveryOffer&, const std::string&) {
                        return true;
                    };
                    journal::ReportSession session(core, settings, op);
                    session.Start();
                    for (std::size_t k = 1; k <= blocks; ++k)
                        recordstest::TakeThroughSession(core, session,
                                    "R" + std::to_string(run) + "-" + std::to_string(k));
                    if (how == 0)
                        session.Finish();
                    else
                        raise(SIGKILL);
                }
                _exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            if (WIFSIGNALED(status)) ++kills;
            if (lock) {
                QSqlQuery(*lock).exec("ROLLBACK");
                lock->close();
                lock.reset();
                QSqlDatabase::removeDatabase("random-lock");
            }

            // The next start, healthy, takes the report over and ends.
            std::vector<std::string> journals, inReport;
            {
                clock += 60'000;
                Verification core;
                core.SetFormat(kCommaFormat);
                core.StartVerification();
                RecordStore store;
                store.Open(dbPath);
                journal::ReportSession::Settings settings;
                settings.folder = stateFolder;
                settings.clock = [clock] { return journal::Moment{clock, 10800}; };
                settings.records = &store;
                journal::ReportSession::Operator op;
                op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) {
                    return true;
                };
                journal::ReportSession session(core, settings, op);
                session.Start();
                session.Finish();
                for (const auto& e : fs::directory_iterator(stateFolder)) {
                    const std::string name = e.path().filename();
                    if (!name.ends_with(".txt") || name.ends_with(".recovered.txt")) continue;
                    std::ifstream in(e.path(), std::ios::binary);
                    const std::string text((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
                    for (const ReportBlock& b : ReadReport(text).blockList)
                        journals.push_back(b.deviceNumber);
                }
                QSqlDatabase db = store.Database();
                SearchFilter all;
                all.limit = 1'000'000;
                for (const Record& r : records::Search(db, all))
                    if (r.inReport) inReport.push_back(r.deviceNumber);
            }
            std::sort(journals.begin(), journals.end());
            std::sort(inReport.begin(), inReport.end());
            std::vector<std::string> differ;
            std::set_symmetric_difference(journals.begin(), journals.end(), inReport.begin(),
                                          inReport.end(), std::back_inserter(differ));
            worst = std::max(worst, int(differ.size()));
            if (run == kRuns) disagreeing = int(differ.size());
        }
    }
    state.counters["runs"] = kRuns;
    state.counters["killed"] = kills;
    state.counters["disagreeing_blocks"] = disagreeing;
    state.counters["disagreeing_worst"] = worst;
}
BENCHMARK(BM_RandomFailuresAgreement)->Iterations(1)->Unit(benchmark::kMillisecond);

// Wall clock: numerator / denominator within [0, maxRatio].
bool PrintWallRatio(const poverka_bench::RatioReporter& reporter, const std::string& a,
                    const std::string& b, double maxRatio) {
    poverka_bench::RatioReporter::Times x, y;
    if (!reporter.Find(a, x) || !reporter.Find(b, y) || y.real <= 0) return true;
    const double ratio = x.real / y.real;
    std::printf("RATIO %s / %s = %.2f wall clock (target at most %g): %s\n", a.c_str(), b.c_str(),
                ratio, maxRatio, ratio <= maxRatio ? "met" : "MISSED");
    return ratio <= maxRatio;
}

bool PrintUnder(const poverka_bench::RatioReporter& reporter, const std::string& name,
                double limitMs) {
    poverka_bench::RatioReporter::Times t;
    if (!reporter.Find(name, t)) return true;
    const bool ok = t.real * 1e3 < limitMs;
    std::printf("GOAL %s = %.3f ms (under %g ms): %s\n", name.c_str(), t.real * 1e3, limitMs,
                ok ? "met" : "MISSED");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_root = poverka_bench::FreshDiskFolder("poverka-records");
    if (g_root.empty()) return 1;
    std::printf("Databases in %s\n", g_root.c_str());
    std::string shm = "/dev/shm/poverka-records-XXXXXX";
    if (::mkdtemp(shm.data()) != nullptr) {
        g_tmpfsRoot = shm;
        std::printf("tmpfs folders in %s\n", g_tmpfsRoot.c_str());
    }

    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool ok = PrintWallRatio(reporter, "BM_TakeJournalAndRecords/real_time",
                             "BM_TakeJournalOnly/real_time", 2.0);
    for (const char* folder : {"0", "1"}) {
        const std::string arg = std::string("/") + folder + "/real_time";
        ok &= PrintWallRatio(reporter, "BM_TakeJournalEntry" + arg, "BM_TakeJournal" + arg, 2.0);
        ok &= PrintWallRatio(reporter, "BM_TakeJournalEntryWorker" + arg, "BM_TakeJournal" + arg,
                             2.0);
    }
    ok &= PrintUnder(reporter, "BM_SearchPrefix100k/real_time", 20);
    ok &= PrintUnder(reporter, "BM_Open100k/real_time", 10);
    benchmark::Shutdown();
    fs::remove_all(g_root);
    if (!g_tmpfsRoot.empty()) fs::remove_all(g_tmpfsRoot);
    return reporter.Failed() || !ok ? 1 : 0;
}
