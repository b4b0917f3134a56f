// The bench through kills and database failures, as the program runs it: a
// real report session, records worker and store, lab data with a sticker
// roll, fit and unfit blocks. 200 runs on one state folder and one database,
// each in a child process on a seeded random schedule: a database failure
// (none, locked by another program past the drain, a read-only folder, a
// full disk), then a normal end or a SIGKILL at a random moment (a timer
// thread, as the records get a block, or at a step of taking the report
// over). After each run a healthy start takes the report over and ends.
//
// Counted over all runs, each block once:
//   disagreeing_blocks  a block of a journal without its one record in the
//                       report, a record no report holds, a verdict or
//                       sticker of a record other than its report and its
//                       click gave, a run whose journal is not its report;
//   stickers_twice      numbers held by more than one record;
//   restored_without_readings  records a later start wrote (rebuilt from
//                       the click's entry, or from the report's lines) that
//                       lack the readings and their bits the click took.
// Linux only: the read-only folder is a private bind mount (needs root; the
// failure becomes "none" without it), the full disk a file size limit.
// POVERKA_SEED sets the seed (default 2026); files go under
// $POVERKA_BENCH_DIR, else /var/tmp.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_query.h"
#include "bench_support.h"
#include "labdata.h"
#include "local_disk.h"
#include "record_store.h"
#include "record_store_fixture.h"
#include "record_worker.h"
#include "records_support.h"
#include "report_grammar.h"
#include "report_session.h"

namespace {

namespace fs = std::filesystem;
using namespace poverka;
using namespace poverka::records;
using recordstest::KillingSink;

constexpr int kRuns = 200;
constexpr std::int64_t kT0 = 1'797'400'000'000;

std::string g_root;

enum class DatabaseFailure { None, Locked, ReadOnly, Full };
const char* const kFailureNames[] = {"none", "locked", "read_only", "full"};

// How a run ends.
enum class End { Normal, Timer, BeforeRecord, AfterRecord, TakeOverStep };

struct Schedule {
    DatabaseFailure failure = DatabaseFailure::None;
    std::size_t blocks = 1;
    std::vector<bool> fit;  // per block: the worked example, else an unfit reading
    End end = End::Normal;
    std::size_t at = 1;             // the block index of BeforeRecord / AfterRecord
    journal::AdoptStep step{};      // of TakeOverStep
    int timerUs = 0;                // of Timer
};

bool MountReadOnly(const std::string& folder) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
}

RecordWorker::Options WorkerOptions(int drainMs) {
    RecordWorker::Options o;
    o.store.busyTimeoutMs = 20;
    o.retryMs = 100;
    o.drainMs = drainMs;
    return o;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ">В отчет" as the window does it: the lab data as the worker last read it,
// the readings typed, the block taken.
void Click(Verification& core, journal::ReportSession& session, RecordWorker& worker,
           const std::string& device, bool fit) {
    session.SetLab(worker.Lab());
    core.SelectOutput(OutputSelector::Current4To20);
    core.Recalculate();
    recordstest::Readings readings = recordstest::kExample;
    if (!fit) readings[8] = "19,5";  // a current far off its nominal
    journal::BlockEntry entry;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        core.EnterField(kInputFields[i], readings[i]);
        entry.request.texts[i] = readings[i];
    }
    core.NoteDeviceNumberTyped();
    entry.request.deviceNumber = device;
    entry.currentRange = OutputSelector::Current4To20;
    session.TakeBlock(entry);
}

// One bench run in this (child) process; never returns.
[[noreturn]] void RunBench(const Schedule& s, int run, std::int64_t clock,
                           const std::string& dbPath, const std::string& stateFolder,
                           const std::string& paperPath) {
    if (s.failure == DatabaseFailure::ReadOnly) MountReadOnly(FolderOf(dbPath));
    if (s.failure == DatabaseFailure::Full) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct stat st {};
        const rlim_t size = ::stat(dbPath.c_str(), &st) == 0 ? rlim_t(st.st_size) : 0;
        const rlimit limit{size + 4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // What the window showed of each taken block: its device and sticker.
    const int paper = ::open(paperPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    {
        Verification core;
        core.SetFormat(kCommaFormat);
        core.StartVerification();
        RecordWorker worker({}, WorkerOptions(200));
        worker.Open(dbPath);
        worker.WaitIdle(300);
        KillingSink sink(worker);
        if (s.end == End::BeforeRecord) sink.killBefore = s.at;
        if (s.end == End::AfterRecord) sink.killAfter = s.at;
        journal::ReportSession::Settings settings;
        settings.folder = stateFolder;
        settings.clock = [clock] { return journal::Moment{clock, 10800}; };
        settings.records = &sink;
        if (s.end == End::TakeOverStep)
            settings.onAdoptStep = [step = s.step](journal::AdoptStep now) {
                if (now == step) raise(SIGKILL);
            };
        journal::ReportSession::Operator op;
        op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
        journal::ReportSession session(core, settings, op);
        if (s.end == End::Timer)
            std::thread([us = s.timerUs] {
                std::this_thread::sleep_for(std::chrono::microseconds(us));
                raise(SIGKILL);
            }).detach();
        session.SetLab(worker.Lab());
        session.Start();
        for (std::size_t k = 1; k <= s.blocks; ++k) {
            const std::string device = "R" + std::to_string(run) + "-" + std::to_string(k);
            try {
                Click(core, session, worker, device, s.fit[k - 1]);
            } catch (const std::exception&) {
                continue;  // refused: nothing taken
            }
            const auto last = session.LastTaken();
            const std::string line = device + " " + (last ? last->sticker : std::string()) + "\n";
            if (paper >= 0 && ::write(paper, line.data(), line.size()) < 0) _exit(3);
        }
        if (s.end == End::Normal || s.end == End::Timer) {
            session.Finish();
            if (s.end == End::Timer) {
                // Not yet fired: the kill comes with the run's end.
                raise(SIGKILL);
            }
            _exit(0);
        }
        raise(SIGKILL);
    }
    _exit(1);
}

struct Totals {
    std::set<std::string> disagreeing;
    std::set<std::string> stickersTwice;
    std::set<std::string> restoredWithoutReadings;
    std::set<std::string> restored;  // written by a later start than their click's
    std::set<std::string> stickersGiven;
    std::size_t blocks = 0;  // blocks in the journals after the last run
    std::size_t records = 0;
};

// The next start, healthy: takes any unfinished report over, ends normally;
// then what the disk and the database hold is compared.
void NextStartAndCount(int run, std::int64_t clock, const std::string& dbPath,
                       const std::string& stateFolder, const std::string& paperPath, Totals& t) {
    // What the records held before this start.
    std::set<std::string> before;
    {
        ReaderConnection reader(dbPath);
        SearchFilter all;
        all.limit = 1'000'000;
        if (reader.ok())
            for (const Record& r : records::Search(reader.db(), all)) before.insert(r.id);
    }
    bool journalIsReport = true;
    {
        Verification core;
        core.SetFormat(kCommaFormat);
        core.StartVerification();
        RecordWorker worker({}, WorkerOptions(10'000));
        worker.Open(dbPath);
        worker.WaitIdle(10'000);
        journal::ReportSession::Settings settings;
        settings.folder = stateFolder;
        settings.clock = [clock] { return journal::Moment{clock, 10800}; };
        settings.records = &worker;
        journal::ReportSession::Operator op;
        op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
        journal::ReportSession session(core, settings, op);
        session.SetLab(worker.Lab());
        session.Start();
        const journal::Journal& own = session.JournalFile();
        journalIsReport = own.BytesWritten() == 0
                              ? ReadReport(core.report.Text()).blocks == 0
                              : FileText(own.Path()) == core.report.Text();
        session.Finish();
        worker.WaitIdle(10'000);
    }
    if (!journalIsReport) t.disagreeing.insert("journal of the start after run " + std::to_string(run));

    // Every report on disk: the blocks and their verdicts.
    std::multimap<std::string, Verdict> journals;
    for (const auto& e : fs::directory_iterator(stateFolder)) {
        const std::string name = e.path().filename();
        if (!name.ends_with(".txt") || name.ends_with(".recovered.txt")) continue;
        for (const ReportBlock& b : ReadReport(FileText(e.path())).blockList)
            journals.emplace(b.deviceNumber, b.verdict);
    }
    std::map<std::string, std::string> shown;  // device: sticker on the window
    {
        std::istringstream paper(FileText(paperPath));
        std::string line;
        while (std::getline(paper, line)) {
            const std::size_t space = line.find(' ');
            shown[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    RecordStore store;
    if (!store.Open(dbPath)) {
        t.disagreeing.insert("database unreadable after run " + std::to_string(run));
        return;
    }
    QSqlDatabase db = store.Database();
    SearchFilter all;
    all.limit = 1'000'000;
    std::multimap<std::string, const Record*> inReport;
    std::map<std::string, std::vector<std::string>> byNumber;
    const std::vector<Record> records = records::Search(db, all);
    for (const Record& r : records) {
        if (!r.inReport) {
            t.disagreeing.insert(r.deviceNumber);
            continue;
        }
        inReport.emplace(r.deviceNumber, &r);
        if (r.restored || !before.contains(r.id)) {
            t.restored.insert(r.id);
            bool whole = true;
            for (std::size_t i = 0; i < kInputFields.size(); ++i)
                whole = whole && r.inputTexts[i] && r.inputBits[i];
            for (std::size_t i = 0; i < kResultFieldCount; ++i)
                whole = whole && r.resultTexts[i] && r.resultBits[i];
            if (!whole) t.restoredWithoutReadings.insert(r.id);
        }
        std::string sticker;
        if (const auto lab = fund::EffectiveRecordLab(db, QString::fromStdString(r.id)))
            sticker = lab->sticker.toStdString();
        if (!sticker.empty()) {
            byNumber[sticker].push_back(r.id);
            t.stickersGiven.insert(sticker);
        }
        if (const auto it = shown.find(r.deviceNumber); it != shown.end() && it->second != sticker)
            t.disagreeing.insert(r.deviceNumber);
    }
    for (const auto& [number, ids] : byNumber)
        if (ids.size() > 1) t.stickersTwice.insert(number);
    // Each block of the journals has its one record, of its verdict.
    std::set<std::string> devices;
    for (const auto& [device, verdict] : journals) devices.insert(device);
    for (const auto& [device, r] : inReport) devices.insert(device);
    for (const std::string& device : devices) {
        const auto [jb, je] = journals.equal_range(device);
        const auto [rb, re] = inReport.equal_range(device);
        if (std::distance(jb, je) != std::distance(rb, re)) {
            t.disagreeing.insert(device);
            continue;
        }
        std::multiset<int> a, b;
        for (auto it = jb; it != je; ++it) a.insert(int(it->second));
        for (auto it = rb; it != re; ++it) b.insert(int(it->second->verdict));
        if (a != b) t.disagreeing.insert(device);
    }
    t.blocks = journals.size();
    t.records = records.size();
}

void BM_RandomKillsAndFailures(benchmark::State& state) {
    const std::string folder = g_root + "/random-kills";
    fs::remove_all(folder);
    const std::string dbPath = folder + "/data/records.sqlite";
    const std::string stateFolder = folder + "/state";
    const std::string paperPath = folder + "/shown.txt";
    fs::create_directories(folder + "/data");
    {
        // One roll that lasts the 200 runs.
        RecordStore store;
        if (!store.Open(dbPath)) state.SkipWithError("open failed");
        QSqlDatabase db = store.Database();
        fund::LabData lab = recordstest::LabWithMeansValidUntil(QDate(2030, 1, 1));
        lab.rolls = {{QStringLiteral("00000000001"), 100'000}};
        fund::SaveLabData(db, lab);
    }
    const char* seedText = std::getenv("POVERKA_SEED");
    const unsigned seed = seedText ? unsigned(std::strtoul(seedText, nullptr, 10)) : 2026u;
    std::mt19937 random(seed);
    Totals t;
    int kills = 0, failures[4] = {};
    std::int64_t clock = kT0;
    for (auto _ : state) {
        for (int run = 1; run <= kRuns; ++run) {
            clock += 60'000;
            Schedule s;
            s.failure = DatabaseFailure(random() % 4);
            s.blocks = 1 + random() % 4;
            for (std::size_t k = 0; k < s.blocks; ++k) s.fit.push_back(random() % 3 != 0);
            s.end = End(random() % 5);
            s.at = 1 + random() % s.blocks;
            s.step = journal::AdoptStep(random() % 5);
            s.timerUs = int(random() % 40'000);
            ++failures[int(s.failure)];
            std::unique_ptr<QSqlDatabase> lock;
            if (s.failure == DatabaseFailure::Locked) {
                // Held past the drain: the run ends with records waiting.
                lock = std::make_unique<QSqlDatabase>(
                    QSqlDatabase::addDatabase("QSQLITE", "random-lock"));
                lock->setDatabaseName(QString::fromStdString(dbPath));
                if (lock->open()) QSqlQuery(*lock).exec("BEGIN IMMEDIATE");
            }
            const pid_t child = fork();
            if (child == 0) RunBench(s, run, clock, dbPath, stateFolder, paperPath);
            int status = 0;
            ::waitpid(child, &status, 0);
            if (WIFSIGNALED(status)) ++kills;
            if (lock) {
                QSqlQuery(*lock).exec("ROLLBACK");
                lock->close();
                lock.reset();
                QSqlDatabase::removeDatabase("random-lock");
            }
            clock += 60'000;
            NextStartAndCount(run, clock, dbPath, stateFolder, paperPath, t);
        }
    }
    for (const std::string& d : t.disagreeing) std::fprintf(stderr, "disagreeing: %s\n", d.c_str());
    for (const std::string& n : t.stickersTwice) std::fprintf(stderr, "sticker twice: %s\n", n.c_str());
    std::printf("Seed %u: %d runs, %d killed; failures none %d, locked %d, read-only %d, full %d\n",
                seed, kRuns, kills, failures[0], failures[1], failures[2], failures[3]);
    std::printf("TOTALS disagreeing blocks %zu, stickers given twice %zu, restored records "
                "without readings %zu (of %zu restored; %zu blocks, %zu records, %zu stickers)\n",
                t.disagreeing.size(), t.stickersTwice.size(), t.restoredWithoutReadings.size(),
                t.restored.size(), t.blocks, t.records, t.stickersGiven.size());
    std::fflush(stdout);
    state.counters["seed"] = seed;
    state.counters["runs"] = kRuns;
    state.counters["killed"] = kills;
    state.counters["disagreeing_blocks"] = double(t.disagreeing.size());
    state.counters["stickers_twice"] = double(t.stickersTwice.size());
    state.counters["restored_without_readings"] = double(t.restoredWithoutReadings.size());
    state.counters["restored"] = double(t.restored.size());
    state.counters["stickers"] = double(t.stickersGiven.size());
    if (!t.disagreeing.empty() || !t.stickersTwice.empty() || !t.restoredWithoutReadings.empty())
        state.SkipWithError("the report, the journals and the records part");
}
BENCHMARK(BM_RandomKillsAndFailures)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_root = poverka_bench::FreshDiskFolder("poverka-agreement");
    if (g_root.empty()) return 1;
    std::printf("Files in %s\n", g_root.c_str());
    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::remove_all(g_root);
    return reporter.Failed() ? 1 : 0;
}
