// The records store's cases that need POSIX: file modes, network file systems
// told by their Linux kinds, a folder of another user, read-only and full
// disks in a private mount namespace, and benches in child processes killed
// at every moment of a write. Built on Linux only; the rest of the store's
// cases are in test_record_store.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QTextStream>
#include <cstdlib>

#include "archive_query.h"
#include "command_line.h"
#include "record_access.h"
#include "journal.h"
#include "lab_at_click.h"
#include "labdata.h"
#include "local_disk.h"
#include "record_fields.h"
#include "record_store.h"
#include "record_store_fixture.h"
#include "records_support.h"
#include "report_grammar.h"
#include "report_session.h"

using namespace poverka;
using namespace poverka::records;
using namespace recordstest;


// The store stays open through the mode checks, because SQLite deletes the -wal and -shm files
// when the last connection closes cleanly and their modes could then not be read.
TEST(RecordStore, OpensPrivateAndRefusesNetworkDisks) {
    Fixture f;
    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    struct stat st {};
    ASSERT_EQ(stat((f.dir.path() + "/data/poverka").toUtf8().constData(), &st), 0);
    // The mask keeps the permission bits only; st_mode also carries the file type, which would
    // make the comparison fail.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(stat((f.Path() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }

    // All FUSE file systems share one magic number, so the two rows with 0x65735546 differ only in
    // their type text: that text alone must decide whether the disk counts as a network one.
    const struct {
        long magic;
        const char* fuseType;
        const char* network;
    } kinds[] = {
        {0x6969, "", "nfs"},
        {0xFF534D42, "", "cifs"},
        {0xFE534D42, "", "smb2"},
        {0x517B, "", "smb"},
        {0x65735546, "fuse.sshfs", "fuse.sshfs"},
        {0x65735546, "fuse.gocryptfs", ""},  // a local FUSE file system
        {0xEF53, "", ""},                    // ext4
        {0x01021994, "", ""},                // tmpfs
    };
    for (const auto& k : kinds)
        EXPECT_EQ(NetworkFileSystemName(k.magic, k.fuseType), k.network) << std::hex << k.magic;
    // This asks about the real disk under the fixture, so the test expects the temporary folder to
    // be on a local file system.
    EXPECT_EQ(NetworkFileSystem(f.Path()), "");

    // An absolute data folder wins. A relative one is passed over for the home folder, as the XDG
    // rules ask, and the slash that ends "/home/lab/" must not be doubled in the result.
    EXPECT_EQ(RecordsPath("/x/data", "/home/lab"), "/x/data/poverka/records.sqlite");
    EXPECT_EQ(RecordsPath("relative", "/home/lab/"),
              "/home/lab/.local/share/poverka/records.sqlite");
    // With neither folder known the answer is no path at all, not one relative to the working
    // directory.
    EXPECT_EQ(RecordsPath(nullptr, nullptr), "");
}

// A records folder another user owns could be read or swapped by that user.
TEST(RecordStore, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    Fixture f;
    const std::string folder = (f.dir.path() + "/theirs").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The mode 0700 is already private, so the owner is the only thing wrong with the folder. Root
    // could write into it all the same, so the refusal has to come from the store's own check and
    // not from the system.
    ASSERT_EQ(chown(folder.c_str(), 4321, 4321), 0);
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_FALSE(store.Open(folder + "/records.sqlite"));
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find(std::strerror(EPERM)), std::string::npos) << f.failures[0];
    struct stat st {};
    // The refusal must come before SQLite opens the path, since opening would already create the
    // file.
    ASSERT_EQ(stat((folder + "/records.sqlite").c_str(), &st), -1) << "nothing made in it";
}

// Read-only and full disks need a mount of our own: a private mount namespace
// (root or CAP_SYS_ADMIN); skipped where there is none.
class PrivateMounts : public ::testing::Test {
  protected:
    // unshare gives this process its own copy of the mount table, and making "/" private
    // recursively keeps the tests' mounts from spreading back to the system's. Both calls need the
    // privilege, so either failure skips the test body. The process stays in the new namespace
    // afterwards.
    void SetUp() override {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here (needs root): "
                         << std::strerror(errno);
    }
    // Mounts go in reverse order, so one made on top of another is taken off first. MNT_DETACH
    // unhooks a mount even while a file in it is open. This runs before the member f is destroyed,
    // so its temporary folder can then be removed.
    void TearDown() override {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    // The mount points still to be taken off, in the order they were made. A test that unmounts
    // one itself must take it out of here too.
    std::vector<std::string> mounted_;
    Fixture f;  // outlives the mounts in it
};

// A read-only mount is used because mode bits would not stop root, and root is who normally runs
// this test.
TEST_F(PrivateMounts, ReadOnlyFolderQueuesUntilWritable) {
    const std::string folder = (f.dir.path() + "/ro").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Binding the folder onto itself turns it into a mount point of its own, which the next call
    // can make read-only without touching the rest of the disk. Two calls are needed: the kernel
    // ignores MS_RDONLY on the call that makes the bind.
    ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_.push_back(folder);
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);

    RecordStore store(f.Listener(), FastOptions());
    // The folder poverka does not exist yet, so Open already fails at making it and there is no
    // database when the blocks come.
    EXPECT_FALSE(store.Open(folder + "/poverka/records.sqlite"));
    Verification v = recordstest::NewVerification();
    store.RunStarted({"run-1", "j.partial.txt", kT0, 0});
    EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"A"}, 1, kT0 + 1)));
    EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"B"}, 2, kT0 + 2)));
    // The failed Open and the two refused blocks add up to one report to the operator, not three.
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find("Read-only file system"), std::string::npos) << f.failures[0];

    // Taking the bind mount off uncovers the same folder, still writable underneath. The list is
    // cleared so that TearDown does not unmount it a second time.
    ASSERT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
    mounted_.clear();
    // Retry has more to do than write the queue: the database was never opened, so it must be made
    // first. Then the run and both blocks go in, in the order they were taken.
    EXPECT_TRUE(store.Retry());
    EXPECT_EQ(WrittenOrder(store), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(One(store.Database(), "SELECT COUNT(*) FROM runs").toInt(), 1);
}

TEST_F(PrivateMounts, FullDiskQueuesUntilThereIsRoom) {
    const std::string folder = (f.dir.path() + "/small").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A small disk of its own can be filled to the last page without harming the machine. Its mode
    // is set to 0700 so that the store finds a private folder there.
    ASSERT_EQ(mount("poverka-test", folder.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0);
    mounted_.push_back(folder);

    RecordStore store(f.Listener(), FastOptions());
    ASSERT_TRUE(store.Open(folder + "/records.sqlite"));
    Verification v = recordstest::NewVerification();
    // A is written while there is room, so the database and its WAL exist and the failure to come
    // is one of growing them, not of making them.
    ASSERT_TRUE(store.BlockTaken(recordstest::Take(v, {"A"}, 1, kT0 + 1)));
    // Fill what is left.
    const std::string filler = folder + "/filler";
    {
        std::FILE* out = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::vector<char> chunk(4096, 'x');
        // stdio buffers its output, so fwrite alone could report success on a full disk; flushing
        // after each chunk brings the error out at once. A 2 MB disk holds at most 512 chunks of
        // 4096 bytes, so the loop ends soon.
        while (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size() &&
               std::fflush(out) == 0) {
        }
        std::fclose(out);
    }
    // The first blocks may still fit into pages the WAL already has. B0 goes in with 2 and kT0 +
    // 2, B1 with 3 and kT0 + 3, following A without a gap. The loop stops at the first refused
    // block, which stays in the queue.
    bool taken = true;
    for (int i = 0; i < 50 && taken; ++i)  // until the WAL needs a page it cannot have
        taken =
            store.BlockTaken(recordstest::Take(v, {"B" + std::to_string(i)}, 2 + i, kT0 + 2 + i));
    ASSERT_FALSE(taken);
    ASSERT_EQ(f.failures.size(), 1u);
    // The word comes from SQLite's own message for SQLITE_FULL, "database or disk is full".
    EXPECT_NE(f.failures[0].find("full"), std::string::npos) << f.failures[0];
    // The refused B block is already counted here. C must join behind it, raising the count by
    // exactly one, so a full disk drops nothing.
    const std::size_t queued = store.Pending();
    EXPECT_FALSE(store.BlockTaken(recordstest::Take(v, {"C"}, 99, kT0 + 99)));
    EXPECT_EQ(store.Pending(), queued + 1);

    // The filler is closed by now, so removing its name gives its pages back at once and Retry
    // finds room.
    std::remove(filler.c_str());
    EXPECT_TRUE(store.Retry());
    const std::vector<std::string> order = WrittenOrder(store);
    EXPECT_EQ(order.front(), "A");
    EXPECT_EQ(order.back(), "C");
    // The first and last entries were checked above. For A, B0, B1, C the size is 4, so i runs
    // over 1 and 2 and expects B0 and B1: the blocks written before the failure and those from the
    // queue form one unbroken order.
    for (std::size_t i = 1; i + 1 < order.size(); ++i)
        EXPECT_EQ(order[i], "B" + std::to_string(i - 1));
    // Neither C's refusal nor the retry may add a report to the one made when the disk filled up.
    EXPECT_EQ(f.failures.size(), 1u);
}

// --- The fault table ---------------------------------------------------------
//
// Each row works benches in child processes (a real core, session and store
// on one state folder and one database) through a failure, killing them
// where the row says; then the next start, which takes any unfinished report
// over, must leave the report, the journals and the records agreeing: the
// records in the report are exactly the blocks of the journals (one each),
// and the journal of the new run is its report.

namespace {

// Rows start their first bench at kT0 and a second one an hour later, and the checking start comes
// at two hours. A start added to a row must stay between these to keep the order of the runs.
constexpr std::int64_t kHourMs = 3'600'000;

// The rows fill this by position: {kT0, {}, false, {}, TakeAndDie(...)} sets at, dbPath,
// killAfterRecovered, killAt and body. A new field belongs after body, or the rows' values shift
// into the wrong members.
struct Bench {
    std::int64_t at = kT0;                     // the session's clock
    std::string dbPath;                        // empty: the fixture's database
    bool killAfterRecovered = false;           // once the store committed the recovery
    std::optional<journal::AdoptStep> killAt;  // after this step of the take-over
    // Works the started session; returns the child's exit code (a kill
    // never returns).
    std::function<int(Verification&, journal::ReportSession&)> body;
    // How long a write waits for another program's lock; short, so that a
    // held lock fails a write at once.
    int busyMs = 50;
    std::size_t killBefore = 0;  // killed as the records get this block
};


// The store of the bench running in this child process.
RecordStore* g_childStore = nullptr;

// Runs `bench` in a child process; its wait status.
int RunBench(const Fixture& f, const Bench& bench) {
    // The parent is one test process with its own fixture, and the child gets a copy of all of it.
    // The child therefore must not return from here, or it would go on running the tests itself.
    const pid_t child = fork();
    // Read as a wait status on Linux, -1 is neither a normal exit nor a signal, so a failed fork
    // fails the callers' checks in both kinds of rows.
    if (child < 0) return -1;
    if (child == 0) {
        int code = 0;
        {
            // These objects live in a block of their own because _exit below runs no destructors.
            // On a normal end the session goes first, then the sink it writes to, then the store
            // under the sink.
            Verification core;
            core.StartVerification();
            RecordStore store({}, FastOptions(bench.busyMs));
            // The result is not checked on purpose of the rows: a bench whose database cannot be
            // opened has to go on working with its journal alone.
            store.Open(bench.dbPath.empty() ? f.Path() : bench.dbPath);
            KillingSink sink(store);
            sink.killAfterRecovered = bench.killAfterRecovered;
            sink.killBefore = bench.killBefore;
            journal::ReportSession::Settings settings;
            settings.folder = StateOf(f);
            // The clock stands still at the bench's moment, captured by value, so two benches
            // given the same moment start at the same second.
            settings.clock = [at = bench.at] { return journal::Moment{at, 10800}; };
            settings.records = &sink;
            if (bench.killAt)
                settings.onAdoptStep = [step = *bench.killAt](journal::AdoptStep now) {
                    // SIGKILL cannot be caught, so no destructor and no flush runs: the disk stays
                    // exactly as the step left it.
                    if (now == step) raise(SIGKILL);
                };
            journal::ReportSession::Operator op;
            // Every unfinished report is taken over without asking, as an operator who agrees
            // would do.
            op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
            journal::ReportSession session(core, settings, op);
            // The lab data as the records hold it at the start.
            if (store.IsOpen()) {
                // Rows without SeedLab have no lab data to give. If the reading throws for that,
                // the session simply starts without it and the bench goes on.
                try {
                    QSqlDatabase db = store.Database();
                    session.SetLab(ReadLabAtClick(db));
                } catch (const fund::ELabDataError&) {
                }
            }
            // Set before Start and valid only until the block ends. It changes the child's copy of
            // the variable; in the test process the pointer stays null.
            g_childStore = &store;
            // The take-over happens in Start, so a bench with killAt or killAfterRecovered set
            // dies here and its body does not run.
            session.Start();
            if (bench.body) code = bench.body(core, session);
        }
        // _exit and not exit: the child holds a copy of the parent's unflushed output and exit
        // handlers, which would otherwise be printed and run twice.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// Only SIGKILL counts, so a bench that crashed by another signal or ended by itself does not pass
// for one killed at its moment. WTERMSIG has a meaning only after WIFSIGNALED.
bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Takes `devices` and is killed.
std::function<int(Verification&, journal::ReportSession&)> TakeAndDie(
    std::vector<std::string> devices) {
    // The list is captured by copy because the function outlives this call. No Finish comes before
    // the kill, so the journal is left unfinished for the next start to take over. The return only
    // satisfies the type.
    return [devices](Verification& core, journal::ReportSession& session) {
        for (const std::string& d : devices) TakeThroughSession(core, session, d);
        raise(SIGKILL);
        return 1;
    };
}

// Takes `devices` and ends normally.
std::function<int(Verification&, journal::ReportSession&)> TakeAndEnd(
    std::vector<std::string> devices) {
    return [devices](Verification& core, journal::ReportSession& session) {
        for (const std::string& d : devices) TakeThroughSession(core, session, d);
        // Finish completes the report, so the next start has nothing to take over and begins with
        // an empty one; the rows that end this way expect an empty report.
        session.Finish();
        return 0;
    };
}

// Binary mode keeps the bytes as they are, which the comparison with the report's text relies on.
// A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the next start leaves.
struct Agreement {
    std::vector<std::string> journals;     // blocks of every journal, sorted
    std::vector<std::string> inReport;     // records in the report, sorted
    std::vector<std::string> restored;     // of those, restored from a report
    std::vector<std::string> notInReport;  // records no report holds
    bool journalIsReport = false;          // the new run's journal holds its report
    // Unlike the other lists this one is not sorted, because a take-over must also keep the order
    // of the blocks.
    std::vector<std::string> report;       // the new run's report's blocks, in order
    std::vector<std::string> notes;        // the annulment notes of every report
    std::vector<std::string> annulled;     // records annulled (device: reason)
    std::vector<std::string> annulledAt;   // "device@place" of each annulled record in a report
    std::vector<std::string> notedAt;      // "device@place" of each note that names its place
    std::vector<std::string> stickers;     // "device: number" of each record that holds one
    std::vector<std::string> verifiers;    // "device: verifier" of each record with lab data
    std::size_t withoutReadings = 0;       // records that are not restored yet lack readings
};

// Starts a session in the test process itself, on the folder and database the benches left, and
// collects what each of the three sides says. The store reports to the fixture's listener, so a
// failure during this start shows up in f.failures, which the caller checks last.
Agreement NextStart(Fixture& f, std::int64_t at) {
    Agreement a;
    Verification core;
    core.StartVerification();
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_TRUE(store.Open(f.Path()));
    journal::ReportSession::Settings settings;
    settings.folder = StateOf(f);
    settings.clock = [at] { return journal::Moment{at, 10800}; };
    settings.records = &store;
    journal::ReportSession::Operator op;
    op.askRecovery = [](const journal::RecoveryOffer&, const std::string&) { return true; };
    journal::ReportSession session(core, settings, op);
    session.Start();
    for (const ReportBlock& b : ReadReport(core.report.Text()).blockList)
        a.report.push_back(b.deviceNumber);
    const journal::Journal& own = session.JournalFile();
    // A run that took nothing over has written no bytes, and then the report must have no blocks.
    // Otherwise the file must match the report's text byte for byte, not just block by block.
    a.journalIsReport =
        own.BytesWritten() == 0 ? a.report.empty() : FileText(own.Path()) == core.report.Text();
    // Every report on disk: the completed ones and the one this run holds;
    // a .recovered.txt file's blocks live on in the journal that took it.
    for (const QString& name : QDir(QString::fromStdString(StateOf(f))).entryList(QDir::Files)) {
        // The running journal ends in .partial.txt and so passes this filter. Without the second
        // test a taken-over report would count twice: C1 to C3 would give six journal blocks
        // against three records.
        if (!name.endsWith(".txt") || name.endsWith(".recovered.txt")) continue;
        const std::string text = FileText(StateOf(f) + "/" + name.toStdString());
        const ReadReportResult report = ReadReport(text);
        for (const ReportBlock& b : report.blockList) a.journals.push_back(b.deviceNumber);
        for (const std::string& line : report.lines)
            if (const std::optional<AnnulmentNote> note = ReadAnnulmentLine(line)) {
                a.notes.push_back(note->deviceNumber + ": " + note->reason);
                // A note without a place still counts as a note but not here, so notedAt falls
                // short of annulledAt and the row fails.
                if (note->place > 0)
                    a.notedAt.push_back(note->deviceNumber + "@" + std::to_string(note->place));
            }
    }
    QSqlDatabase db = store.Database();
    SearchFilter all;
    // Far above the number of records a row makes, so the search cannot cut the list short and
    // hide a surplus record.
    all.limit = 100000;
    for (const Record& r : Search(db, all)) {
        (r.inReport ? a.inReport : a.notInReport).push_back(r.deviceNumber);
        if (r.inReport && r.restored) a.restored.push_back(r.deviceNumber);
        if (r.annulment) a.annulled.push_back(r.deviceNumber + ": " + r.annulment->reason);
        // Taken from the record's own block index, while notedAt comes from the text on paper. The
        // two sources must name the same block, which matters when one device has two.
        if (r.annulment && r.inReport)
            a.annulledAt.push_back(r.deviceNumber + "@" + std::to_string(r.blockIndex));
        // The first input text stands for the whole set of readings. A record rebuilt from the
        // report's lines alone has none, so restored ones are left out of the count.
        if (!r.restored && !r.inputTexts[0]) ++a.withoutReadings;
        // A record may have lab data and yet no sticker, when its block was not fit: it then adds
        // a verifier but no number, as Q2 does in its row.
        if (const auto lab = fund::EffectiveRecordLab(db, QString::fromStdString(r.id))) {
            if (!lab->sticker.isEmpty())
                a.stickers.push_back(r.deviceNumber + ": " + lab->sticker.toStdString());
            a.verifiers.push_back(r.deviceNumber + ": " + lab->verifier.toStdString());
        }
    }
    // Files come by name and records in the search's order, so the lists are sorted to be compared
    // as sets that keep their duplicates.
    for (auto* list : {&a.journals, &a.inReport, &a.restored, &a.notInReport, &a.annulled,
                       &a.notes, &a.annulledAt, &a.notedAt, &a.stickers, &a.verifiers})
        std::sort(list->begin(), list->end());
    // Finish comes after all the reading, so the lists show what the start alone left behind, not
    // what a normal end might add.
    session.Finish();
    return a;
}

// Another connection holds the database's write lock while it lives.
class WriteLock {
  public:
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. With the database in WAL mode others can still read meanwhile. The connection name is
    // fixed, so one process can hold only one such lock at a time.
    explicit WriteLock(const std::string& path) {
        db_ = QSqlDatabase::addDatabase("QSQLITE", "write-lock");
        db_.setDatabaseName(QString::fromStdString(path));
        locked_ = db_.open() && QSqlQuery(db_).exec("BEGIN IMMEDIATE");
    }
    ~WriteLock() {
        QSqlQuery(db_).exec("ROLLBACK");
        db_.close();
        // The handle must be emptied before removeDatabase, because Qt complains about a
        // connection still in use while any QSqlDatabase refers to it.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase("write-lock");
    }
    // The constructor cannot report a failure, so each user has to ask this first; without the
    // lock the writes would succeed and the row would test nothing.
    bool locked() const { return locked_; }

  private:
    QSqlDatabase db_;
    bool locked_ = false;
};

// The lab data of the rows that give stickers: one roll from 00000000001.
void SeedLab(const Fixture& f, const QString& verifier = QStringLiteral("Иванов Иван Иванович")) {
    // Opening a store makes the database and its tables, and leaving the function closes it. Call
    // this before the bench that needs the data, since a bench reads it once, just before its
    // session starts.
    RecordStore store({}, FastOptions());
    ASSERT_TRUE(store.Open(f.Path()));
    QSqlDatabase db = store.Database();
    fund::LabData lab = LabWithMeansValidUntil(QDate(2030, 1, 1));
    // Both names are on the list so that a row can switch the current verifier to the second one.
    lab.verifiers = {"Иванов Иван Иванович", "Петров Петр Петрович"};
    lab.currentVerifier = verifier;
    lab.rolls = {{QStringLiteral("00000000001"), 100}};
    fund::SaveLabData(db, lab);
}

// Makes the middle block of the one unfinished journal unreadable, its
// neighbours whole.
void DamageBlock(const Fixture& f, const std::string& device) {
    for (const QString& name : QDir(QString::fromStdString(StateOf(f))).entryList(QDir::Files)) {
        if (!name.endsWith(".partial.txt")) continue;
        const std::string path = StateOf(f) + "/" + name.toStdString();
        std::string text = FileText(path);
        // The line break is part of what is searched for, so D2 does not match a longer number
        // such as D21.
        const std::size_t at = text.find(std::string(kBlockNumberPrefix) + device + "\n");
        ASSERT_NE(at, std::string::npos);
        // If the number's line ends with the break at 40, error is 41, and the text from 41 up to
        // the next break is replaced. The count of lines stays the same, so the blocks on both
        // sides remain readable.
        const std::size_t error = text.find('\n', at) + 1;
        text.replace(error, text.find('\n', error) - error, "испорчено");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
}

}  // namespace

TEST(RecordStore, TheReportTheJournalsAndTheRecordsAgreeThroughEveryFailure) {
    using journal::AdoptStep;
    using Devices = std::vector<std::string>;
    // report is compared in order; the other lists are compared with sorted ones, so a row must
    // write them sorted. An omitted stickers list means that no record may hold a sticker, while
    // an omitted verifiers list means that verifiers are not compared.
    struct Row {
        const char* what;
        std::function<void(Fixture&)> work;
        Devices report;    // the next start's report
        Devices restored;  // records restored from a report
        Devices notInReport;
        Devices annulled;  // "device: reason", also noted in the report
        Devices stickers = {};  // "device: number"
        Devices verifiers = {};  // "device: verifier", when the row keeps lab data
    };
    // A take-over killed at `step` (or once the store committed it).
    auto takeOverKilledAt = [](std::optional<AdoptStep> step, bool afterCommit) {
        // The first bench leaves C1 to C3 in an unfinished journal, and the second, an hour later,
        // is killed while taking it over. The checking start must then recover from a half-done
        // recovery.
        return [step, afterCommit](Fixture& f) {
            ASSERT_TRUE(Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"C1", "C2", "C3"})})));
            Bench again{kT0 + kHourMs, {}, afterCommit, step, {}};
            // Reached only if the kill did not happen; the normal exit then fails the check on the
            // next line.
            again.body = [](Verification&, journal::ReportSession&) { return 0; };
            ASSERT_TRUE(Killed(RunBench(f, again)));
        };
    };
    const Row rows[] = {
        {"the database down for a whole run that ends normally",
         [](Fixture& f) {
             // Its folder is a file: nothing of the run reaches the database.
             const std::string blocked = (f.dir.path() + "/blocked").toStdString();
             // With a plain file where the folder should be, the database cannot be opened or
             // made, even by root.
             std::ofstream(blocked) << "x";
             // The next start uses the fixture's own database, which this run never touched. A1
             // and A2 must still appear there with their readings, so they have to come from what
             // the run kept in the state folder.
             const int status = RunBench(
                 f, {kT0, blocked + "/records.sqlite", false, {}, TakeAndEnd({"A1", "A2"})});
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         {},
         {},
         {},
         {}},
        {"a take-over with the database down, then a kill",
         [](Fixture& f) {
             ASSERT_TRUE(Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"B1", "B2"})})));
             // The parent holds the lock while the second bench runs, so neither the recovery of
             // B1 and B2 nor B3's record can be written before the kill. The lock goes when this
             // function ends, ahead of the checking start.
             WriteLock lock(f.Path());
             ASSERT_TRUE(lock.locked());
             ASSERT_TRUE(Killed(RunBench(f, {kT0 + kHourMs, {}, false, {}, TakeAndDie({"B3"})})));
         },
         {"B1", "B2", "B3"},
         {},
         {},
         {}},
        {"a take-over killed with its copy synced",
         takeOverKilledAt(AdoptStep::CopySynced, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed with its links kept",
         takeOverKilledAt(AdoptStep::LinksKept, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed with the old bytes kept",
         takeOverKilledAt(AdoptStep::OldKept, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed at its switch",
         takeOverKilledAt(AdoptStep::Switched, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed with the new run's name",
         takeOverKilledAt(AdoptStep::Named, false),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a take-over killed after the store's commit",
         takeOverKilledAt(std::nullopt, true),
         {"C1", "C2", "C3"},
         {},
         {},
         {}},
        {"a damaged middle block with records",
         [](Fixture& f) {
             ASSERT_TRUE(
                 Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"D1", "D2", "D3", "D4"})})));
             // Damaged after the kill and before the next start, when D2 already has its record.
             // The recovered report leaves the block out, and the record must stay but be marked
             // as in no report.
             DamageBlock(f, "D2");
         },
         {"D1", "D3", "D4"},
         {},
         {"D2"},
         {}},
        {"two instances started in the same second",
         [](Fixture& f) {
             // The database is made first: the race here is the journals'
             // names, not two programs making one new database.
             {
                 RecordStore made(f.Listener(), FastOptions());
                 ASSERT_TRUE(made.Open(f.Path()));
             }
             // Both start before either takes a block.
             int ready[2], go[2];
             // The pipes are made before the forks so that both children inherit them: ready tells
             // the parent that a bench has started, go lets the benches continue.
             ASSERT_EQ(pipe(ready), 0);
             ASSERT_EQ(pipe(go), 0);
             std::vector<pid_t> children;
             for (const char* device : {"F1", "F2"}) {
                 const pid_t child = fork();
                 ASSERT_GE(child, 0);
                 // RunBench waits for its bench, so each one gets a helper process to do the
                 // waiting; otherwise the second would start only after the first had ended.
                 if (child == 0) {
                     Bench bench{kT0, {}, false, {}, {}};
                     // Each waits out the other's commit, however slow the
                     // machine: both records are written at once.
                     bench.busyMs = 10000;
                     bench.body = [&](Verification& core, journal::ReportSession& session) {
                         char c = 0;
                         // The body runs after Start, so the byte says that this session already
                         // has its journal. The read then holds the bench until the parent has
                         // heard from both.
                         if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) return 3;
                         TakeThroughSession(core, session, device);
                         session.Finish();
                         return 0;
                     };
                     const int status = RunBench(f, bench);
                     // Passes the bench's own code up to the parent; 4 stands for a bench that did
                     // not exit normally.
                     _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
                 }
                 children.push_back(child);
             }
             char c = 0;
             for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
             // One byte for each bench, as each reads exactly one.
             ASSERT_EQ(write(go[1], "gg", 2), 2);
             for (pid_t child : children) {
                 int status = 0;
                 ASSERT_EQ(waitpid(child, &status, 0), child);
                 EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
             }
             for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
             // Each run names the journal its records name, and that file.
             RecordStore store(f.Listener(), FastOptions());
             ASSERT_TRUE(store.Open(f.Path())) << (f.failures.empty() ? "" : f.failures.back());
             QSqlQuery q(store.Database());
             // One line for each pair of a run's journal and the journal its records name. Two
             // runs that agree with their records give two lines with equal names; records naming
             // the other run's file would give unequal names.
             ASSERT_TRUE(
                 q.exec("SELECT DISTINCT r.journal_name, c.journal_name FROM runs r"
                        " JOIN records c ON c.run_id = r.id"));
             int runs = 0;
             while (q.next()) {
                 ++runs;
                 EXPECT_EQ(q.value(0).toString(), q.value(1).toString());
             }
             EXPECT_EQ(runs, 2);
         },
         {},
         {},
         {},
         {}},
        {"annulled in the records, killed before the note",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "H1");
                 TakeThroughSession(core, session, "H2");
                 QSqlDatabase db = g_childStore->Database();
                 SearchFilter filter;
                 filter.devicePrefix = "H1";
                 const std::vector<Record> found = Search(db, filter);
                 // This goes to the store directly and past the session, so the record is annulled
                 // and nothing is written on the report. The next start has to add the note, at
                 // H1's block.
                 if (found.size() != 1 ||
                     !g_childStore->Annul(found[0].id, "lab", "номер набран неверно", kT0).ok)
                     return 1;
                 raise(SIGKILL);
                 return 1;
             };
             ASSERT_TRUE(Killed(RunBench(f, bench)));
         },
         {"H1", "H2"},
         {},
         {},
         {"H1: номер набран неверно"}},
        {"the note on the paper, killed before the records",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "H1");
                 TakeThroughSession(core, session, "H2");
                 // The opposite half: only the note reaches the report, and the next start must
                 // annul the record it names.
                 session.AppendAnnulment("H1", 1, "номер набран неверно");
                 raise(SIGKILL);
                 return 1;
             };
             ASSERT_TRUE(Killed(RunBench(f, bench)));
         },
         {"H1", "H2"},
         {},
         {},
         {"H1: номер набран неверно"}},
        {"annulled with the records locked, the run ending normally",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [&f](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "J1");
                 TakeThroughSession(core, session, "J2");
                 QSqlDatabase db = g_childStore->Database();
                 SearchFilter filter;
                 filter.devicePrefix = "J1";
                 const std::vector<Record> found = Search(db, filter);
                 if (found.size() != 1) return 1;
                 const Record& r = found[0];
                 // Taken after the search, so J1 and J2 are already recorded and only the
                 // annulment is held up. It lasts until after Finish, so the run ends normally
                 // with the annulment still waiting for the next start.
                 WriteLock lock(f.Path());
                 if (!lock.locked()) return 2;
                 // The spaces around the reason are deliberate: the row expects the record and the
                 // note to hold it trimmed.
                 const AnnulOutcome outcome = session.Annul(
                     {r.id, r.runId, r.journalName, r.deviceNumber, true, "lab", " неверный номер ",
                      std::size_t(r.blockIndex)});
                 if (outcome.state != AnnulState::Queued) return 3;
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status));
             ASSERT_EQ(WEXITSTATUS(status), 0);
         },
         {},
         {},
         {},
         {"J1: неверный номер"}},
        {"the first of two blocks of one device annulled, the records locked to the end",
         [](Fixture& f) {
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [&f](Verification& core, journal::ReportSession& session) {
                 for (const char* d : {"P1", "P2", "P1"}) TakeThroughSession(core, session, d);
                 QSqlDatabase db = g_childStore->Database();
                 SearchFilter filter;
                 filter.devicePrefix = "P1";
                 std::vector<Record> found = Search(db, filter);
                 if (found.size() != 2) return 1;
                 // The search's order is not relied on: the device's blocks are 1 and 3, and the
                 // one at place 1 is picked by its index.
                 const Record& first =
                     found[0].blockIndex == 1 ? found[0] : found[1];
                 WriteLock lock(f.Path());
                 if (!lock.locked()) return 2;
                 // The device number alone would fit two records, so the place has to travel with
                 // the queued annulment. The check of notedAt against annulledAt fails if the
                 // block at 3 is annulled instead.
                 const AnnulOutcome outcome =
                     session.Annul({first.id, first.runId, first.journalName, first.deviceNumber,
                                    true, "lab", "ошибка ввода", std::size_t(first.blockIndex)});
                 if (outcome.state != AnnulState::Queued) return 3;
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status));
             ASSERT_EQ(WEXITSTATUS(status), 0);
         },
         {},
         {},
         {},
         {"P1: ошибка ввода"}},
        {"the first of two blocks of one device noted, killed before the records",
         [](Fixture& f) {
             SeedLab(f);
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 for (const char* d : {"Q1", "Q2", "Q1"}) TakeThroughSession(core, session, d);
                 // The note names place 1, so the next start must annul the first Q1 and leave the
                 // third block, of the same device, as it is.
                 session.AppendAnnulment("Q1", 1, "ошибка ввода");
                 raise(SIGKILL);
                 return 1;
             };
             ASSERT_TRUE(Killed(RunBench(f, bench)));
         },
         {"Q1", "Q2", "Q1"},
         {},
         {},
         {"Q1: ошибка ввода"},
         // Only the first block of a run is fit with the example's readings.
         {"Q1: 00000000001"},
         {"Q1: Иванов Иван Иванович", "Q1: Иванов Иван Иванович", "Q2: Иванов Иван Иванович"}},
        {"a kill while a fit record waits, then a run that goes on",
         [](Fixture& f) {
             SeedLab(f);
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "K1");
                 return 1;
             };
             // K1 got its sticker number at the click but is killed before its record is written.
             // The number must survive with the waiting record.
             bench.killBefore = 1;
             ASSERT_TRUE(Killed(RunBench(f, bench)));
             Bench next{kT0 + kHourMs, {}, false, {}, {}};
             // K3 must get 00000000002: the second run has to know that K1 used the first number,
             // though the dead run never recorded it.
             next.body = [](Verification& core, journal::ReportSession& session) {
                 TakeThroughSession(core, session, "K3");
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, next);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         {},
         {},
         {},
         {},
         {"K1: 00000000001", "K3: 00000000002"}},
        {"the drain runs out with fit blocks waiting",
         [](Fixture& f) {
             SeedLab(f);
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [&f](Verification& core, journal::ReportSession& session) {
                 // The lock is held from before the first block until after Finish, so no record
                 // can be written and Finish has to end with all three waiting. The next start
                 // writes them, and only L1, the first block of the run, has a sticker.
                 WriteLock lock(f.Path());
                 if (!lock.locked()) return 2;
                 TakeThroughSession(core, session, "L1");
                 TakeThroughSession(core, session, "L2");
                 TakeThroughSession(core, session, "L3");
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         {},
         {},
         {},
         {},
         {"L1: 00000000001"}},
        {"the lab data changed while a record waits",
         [](Fixture& f) {
             SeedLab(f);
             Bench bench{kT0, {}, false, {}, {}};
             bench.body = [&f](Verification& core, journal::ReportSession& session) {
                 {
                     // The block ends the lock before the lab data is changed below, since that is
                     // a write as well and would be refused.
                     WriteLock lock(f.Path());
                     if (!lock.locked()) return 2;
                     TakeThroughSession(core, session, "M1");
                 }
                 // Another verifier at the bench before the record is written.
                 {
                     ReaderConnection other(f.Path(), 2000, true);
                     fund::LabData lab = fund::LoadLabData(other.db());
                     lab.currentVerifier = QStringLiteral("Петров Петр Петрович");
                     fund::SaveLabData(other.db(), lab);
                 }
                 // By the time M1's record is written, the database names another verifier. The
                 // record must carry the one of the click, and the sticker number given then.
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         {},
         {},
         {},
         {},
         {"M1: 00000000001"},
         {"M1: Иванов Иван Иванович"}},
        {"a take-over with an annulment note while the database is locked, then two normal runs",
         [](Fixture& f) {
             SeedLab(f);
             ASSERT_TRUE(Killed(RunBench(f, {kT0, {}, false, {}, TakeAndDie({"R1", "R2"})})));
             std::vector<Record> found;
             {
                 // The annulment needs the record's id, run and place, so they are read here
                 // first. The store is closed again before the lock is taken.
                 RecordStore store(f.Listener(), FastOptions());
                 ASSERT_TRUE(store.Open(f.Path()));
                 QSqlDatabase db = store.Database();
                 SearchFilter filter;
                 filter.devicePrefix = "R1";
                 found = Search(db, filter);
             }
             ASSERT_EQ(found.size(), 1u);
             {
                 // Each write of the take-over's run fails on the lock and
                 // waits in the queue: the recovery, the annulment, R3's record.
                 WriteLock lock(f.Path());
                 ASSERT_TRUE(lock.locked());
                 Bench takeOver{kT0 + kHourMs, {}, false, {}, {}};
                 // The record is copied into the function, so the body does not depend on the
                 // parent's list.
                 takeOver.body = [r = found[0]](Verification& core,
                                                journal::ReportSession& session) {
                     const AnnulOutcome outcome = session.Annul(
                         {r.id, r.runId, r.journalName, r.deviceNumber, true, "lab",
                          "номер набран неверно", std::size_t(r.blockIndex)});
                     if (outcome.state != AnnulState::Queued) return 3;
                     TakeThroughSession(core, session, "R3");
                     session.Finish();
                     return 0;
                 };
                 const int status = RunBench(f, takeOver);
                 ASSERT_TRUE(WIFEXITED(status));
                 ASSERT_EQ(WEXITSTATUS(status), 0);
             }
             // R4 runs one minute after the take-over and R5 two, both before the checking start.
             // R1, R3, R4 and R5 are each the first block of their run and get numbers 1 to 4; R2
             // is second in its run and gets none.
             std::int64_t at = kT0 + kHourMs;
             for (const char* device : {"R4", "R5"}) {
                 at += 60'000;
                 const int status = RunBench(f, {at, {}, false, {}, TakeAndEnd({device})});
                 ASSERT_TRUE(WIFEXITED(status));
                 ASSERT_EQ(WEXITSTATUS(status), 0) << device;
             }
         },
         {},
         {},
         {},
         {"R1: номер набран неверно"},
         {"R1: 00000000001", "R3: 00000000002", "R4: 00000000003", "R5: 00000000004"},
         {"R1: Иванов Иван Иванович", "R2: Иванов Иван Иванович", "R3: Иванов Иван Иванович",
          "R4: Иванов Иван Иванович", "R5: Иванов Иван Иванович"}},
        {"a write refused by a constraint, with three blocks behind it",
         [](Fixture& f) {
             // N0 is taken before there is any lab data, so its record has no sticker and can be
             // given one later.
             const int before = RunBench(f, {kT0, {}, false, {}, TakeAndEnd({"N0"})});
             ASSERT_TRUE(WIFEXITED(before) && WEXITSTATUS(before) == 0);
             SeedLab(f);
             Bench bench{kT0 + kHourMs, {}, false, {}, {}};
             bench.body = [](Verification& core, journal::ReportSession& session) {
                 // A number typed elsewhere takes the one the next click
                 // gives, unknown to this session.
                 QSqlDatabase db = g_childStore->Database();
                 SearchFilter filter;
                 filter.devicePrefix = "N0";
                 const std::vector<Record> found = Search(db, filter);
                 if (found.size() != 1) return 2;
                 // The session read the lab data before this and still believes 00000000001 is
                 // free. N1 gets it at the click, and the database refuses a number that N0
                 // already holds.
                 fund::AmendSticker(db, QString::fromStdString(found[0].id),
                                    QStringLiteral("00000000001"), QStringLiteral("Иванов"), kT0);
                 for (const char* d : {"N1", "N2", "N3", "N4"}) TakeThroughSession(core, session, d);
                 // The refused write must not block the queue: N2 to N4 have to get through behind
                 // it. N1 must be recorded too, since the records are compared with the journal's
                 // blocks, but only N0 may hold the number.
                 if (g_childStore->Pending() != 0) return 3;
                 session.Finish();
                 return 0;
             };
             const int status = RunBench(f, bench);
             ASSERT_TRUE(WIFEXITED(status));
             ASSERT_EQ(WEXITSTATUS(status), 0);
         },
         {},
         {},
         {},
         {},
         {"N0: 00000000001"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture f;
        row.work(f);
        // An ASSERT in a row or its helpers leaves just that function, so the failure has to be
        // looked for here. Going on would compare a state the row never reached.
        if (::testing::Test::HasFatalFailure()) return;
        const Agreement a = NextStart(f, kT0 + 2 * kHourMs);
        EXPECT_EQ(a.report, row.report);
        EXPECT_TRUE(a.journalIsReport);
        // One record in the report per block of the journals, none twice.
        EXPECT_EQ(a.inReport, a.journals);
        // The list is empty in all the rows: whatever the failure, the records come back with
        // their readings and not from the report's lines alone.
        EXPECT_EQ(a.restored, row.restored);
        EXPECT_EQ(a.notInReport, row.notInReport);
        EXPECT_EQ(a.annulled, row.annulled);
        // Each annulled record's note is on the paper, once, and names that
        // record's block.
        EXPECT_EQ(a.notes, row.annulled);
        // Sorted the same way, so "H1@1" in the records must meet "H1@1" on paper.
        EXPECT_EQ(a.notedAt, a.annulledAt);
        // Every record whole, every sticker given once.
        EXPECT_EQ(a.withoutReadings, 0u);
        EXPECT_EQ(a.stickers, row.stickers);
        Devices numbers;
        // Cuts the device off: "K1: 00000000001" becomes ": 00000000001". After sorting, one
        // number given to two devices would stand side by side, which adjacent_find looks for.
        for (const std::string& s : a.stickers) numbers.push_back(s.substr(s.find(':')));
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
        if (!row.verifiers.empty()) {
            EXPECT_EQ(a.verifiers, row.verifiers);
        }
        // The message is evaluated only when the check fails, so failures[0] is not touched on an
        // empty list.
        EXPECT_TRUE(f.failures.empty()) << f.failures[0];
    }
}

namespace {

// What stands at the database's path: a pipe, a copy that keeps the other user as owner, a link to
// that user's file, or a link to nothing.
enum class Link { Fifo, OtherUsersFile, OtherUsersFileLinked, Dangling };
struct LinkCase {
    const char* name;
    Link link;
    const char* why;  // what the refusal says
};

class NotTheBenchsFile : public testing::TestWithParam<LinkCase> {};

// QDir::System is needed to list pipes and dangling links, which QDir otherwise leaves out. The
// names come sorted, so two listings can be compared directly.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const QString& n : QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        names.push_back(n.toStdString());
    return names;
}

}  // namespace

// In place of records.sqlite something that is not the bench's own file:
// the store, the window's readers and the command-line export each refuse
// it at once, naming it and why, read nothing through it and create
// nothing beside it or beside what it points to.
TEST_P(NotTheBenchsFile, IsRefusedAtOnceByEveryReaderAndWriter) {
    const LinkCase c = GetParam();
    if (c.link != Link::Fifo && c.link != Link::Dangling && geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    Fixture f;
    const std::string path = f.Path();
    const std::string folder = FolderOf(path);
    const std::string other = (f.dir.path() + "/other").toStdString();
    // The folder is the bench's own and private, so the refusal can only be about what stands in
    // it.
    ASSERT_EQ(MakePrivateFolder(folder), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // Another user's database with lab data of its own.
    const std::string theirs = other + "/records.sqlite";
    {
        // A real database with readable lab data, so a reader that followed the link would succeed
        // and be found out. It is closed before the folders are listed.
        RecordStore store({}, FastOptions());
        ASSERT_TRUE(store.Open(theirs));
        QSqlDatabase db = store.Database();
        fund::SaveLabData(db, LabWithMeansValidUntil(QDate(2020, 1, 1)));
    }
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    switch (c.link) {
        case Link::Fifo:
            // Opening a pipe for reading normally waits until someone writes to it, so a reader
            // that did not check first would hang the test.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Link::OtherUsersFile:
            // As root, cp -p keeps the owner, so the copy at the bench's own path still belongs to
            // the other user. The quotes guard against spaces in the temporary path.
            ASSERT_EQ(std::system(("cp -p '" + theirs + "' '" + path + "'").c_str()), 0);
            break;
        case Link::OtherUsersFileLinked:
            ASSERT_EQ(symlink(theirs.c_str(), path.c_str()), 0);
            break;
        case Link::Dangling:
            // Opening this link with leave to create would make none.sqlite in the other folder;
            // comparing that folder's names at the end shows it.
            ASSERT_EQ(symlink((other + "/none.sqlite").c_str(), path.c_str()), 0);
            break;
    }
    // Listed once the case is set up and before anything tries to open the path, so a side file
    // such as -wal or -shm left by a reader shows as a difference.
    const std::vector<std::string> here = Names(folder), there = Names(other);

    // The records' thread: refused, not blocked.
    RecordStore store(f.Listener(), FastOptions());
    EXPECT_FALSE(store.Open(path));
    ASSERT_EQ(f.failures.size(), 1u);
    EXPECT_NE(f.failures[0].find(path), std::string::npos) << f.failures[0];
    EXPECT_NE(f.failures[0].find(c.why), std::string::npos) << f.failures[0];
    // The window's readers: nothing read through it.
    bool labRead = true;
    EXPECT_FALSE(store.ReadLabData([&](QSqlDatabase&) { labRead = true; }));
    ReaderConnection reader(path);
    EXPECT_FALSE(reader.ok());
    EXPECT_NE(reader.error().toStdString().find(c.why), std::string::npos)
        << reader.error().toStdString();
    // The window's access must throw here; returning empty lab data would look like a laboratory
    // that has none yet.
    EXPECT_THROW(RecordAccess(path, 100).LoadLabData(), fund::ELabDataError);
    // The command line, as the window.
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    const QString exportDir = f.dir.path() + "/export";
    // The export folder exists beforehand, so the command cannot fail merely for want of it, and
    // it must still be empty afterwards.
    ASSERT_TRUE(QDir().mkpath(exportDir));
    EXPECT_EQ(start::RunFundExportCommand({"--export-fund", exportDir}, QString::fromStdString(path),
                                          out, err),
              1);
    EXPECT_TRUE(errText.contains(QString::fromStdString(path))) << errText.toStdString();
    EXPECT_TRUE(errText.contains(QString::fromUtf8(c.why))) << errText.toStdString();
    EXPECT_TRUE(QDir(exportDir).isEmpty());

    EXPECT_EQ(Names(folder), here);
    EXPECT_EQ(Names(other), there);
}

// Both links are refused for being links, whoever owns the target. The last argument makes test
// names from the name field, so these must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Links, NotTheBenchsFile,
    testing::Values(LinkCase{"AFifo", Link::Fifo, "не обычный файл"},
                    LinkCase{"AnotherUsersFile", Link::OtherUsersFile, "другому пользователю"},
                    LinkCase{"ALinkToAnotherUsersFile", Link::OtherUsersFileLinked, "ссылка"},
                    LinkCase{"ADanglingLink", Link::Dangling, "ссылка"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });
