// Benchmarks of the real window, offscreen: one Timer1 tick with the inputs
// unchanged (and no widget repainted) or with one input changed, the
// ">В отчет" block late in a long report against an early one, and
// "Печать" of a 1,000-block report, its layout into a PDF printer, and its
// save as PDF; the start-up with 1,000 old journals, and taking over an
// unfinished 10,000-block report from "Да" to the shown window; ">В отчет"
// with the journal and the records database on this machine's disk against
// the journal alone, and with the records database locked by another
// program against unlocked. Nothing goes to the user's own folders: journals and
// databases live in temporary folders ($POVERKA_BENCH_DIR, else /var/tmp,
// for what must be on a disk).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "PeriodReportDialog.h"
#include "ReportPrinter.h"
#include "ReportSaver.h"
#include "bench_support.h"
#include "poverka.h"
#include "record_access.h"
#include "record_store.h"
#include "records_support.h"

namespace {

// A folder of this run on a disk: under $POVERKA_BENCH_DIR, else /var/tmp
// (not tmpfs, where a sync costs nothing).
const QString& BenchRoot() {
    static const QTemporaryDir dir = [] {
        const QByteArray base = qgetenv("POVERKA_BENCH_DIR");
        return QTemporaryDir((base.isEmpty() ? QStringLiteral("/var/tmp") : QString::fromLocal8Bit(base)) +
                             QStringLiteral("/poverka-bench-window-XXXXXX"));
    }();
    static const QString path = dir.path();
    return path;
}

// Records kept nowhere: the session's calls cost nothing.
class NoRecords : public poverka::RecordSink {
  public:
    void RunStarted(const poverka::RunInfo&) override {}
    bool BlockTaken(const poverka::TakenBlock&) override { return true; }
    void ReportRecovered(const std::string&, const std::vector<std::string>&) override {}
    void RunEnded(const poverka::RunInfo&, std::int64_t) override {}
};

// Counts the paint events of every widget.
class PaintCounter : public QObject {
  public:
    long long paints = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

PaintCounter* g_paints = nullptr;

template <class T>
T* Child(QWidget* form, const char* name) {
    return form->findChild<T*>(QString::fromLatin1(name));
}

// Lets the window finish what it deferred (first show, framing, layout).
void Settle() {
    QEventLoop loop;
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
}

// A shown form with its own timer stopped, so that ticks come only from the
// benchmark, loaded with the worked example.
// Journal and records in memory unless named.
std::unique_ptr<TForm1> MakeForm(std::string journalFolder = {}, std::string recordsPath = {},
                                 poverka::RecordSink* records = nullptr) {
    static const QTemporaryDir memory(QStringLiteral("/dev/shm/poverka-bench-form-XXXXXX"));
    TForm1::Environment environment;
    environment.decimalSymbol = [] { return QStringLiteral(","); };
    environment.journalFolder = journalFolder.empty()
                                    ? (memory.path() + QStringLiteral("/state")).toStdString()
                                    : std::move(journalFolder);
    environment.recordsPath = recordsPath.empty()
                                  ? (memory.path() + QStringLiteral("/records.sqlite")).toStdString()
                                  : std::move(recordsPath);
    environment.records = records;
    auto form = std::make_unique<TForm1>(nullptr, std::move(environment));
    form->Timer1->stop();
    form->show();
    form->StartSession();
    Settle();
    Child<QRadioButton>(form.get(), "RadioButton5")->setChecked(true);
    const std::pair<const char*, const char*> inputs[] = {
        {"Edit4", "100"},   {"Edit14", "20"},     {"Edit8", "67,5"},
        {"Edit19", "7,76"}, {"Edit20", "776"},    {"Edit21", "16,42"},
        {"Edit29", "10"},   {"Edit30", "11,293"}, {"Edit31", "600"},
    };
    // Put in as a paste does, so that each reading counts as entered.
    for (const auto& [name, text] : inputs) {
        QLineEdit* edit = Child<QLineEdit>(form.get(), name);
        edit->selectAll();
        edit->insert(QString::fromUtf8(text));
    }
    form->Edit4Exit();
    form->Edit14Exit();
    form->Edit8Exit();
    form->Edit19Exit();
    form->Edit20Exit();
    form->Edit21Exit();
    form->Edit29Exit();
    form->Edit30Exit();
    form->Edit31Exit();
    form->core().NoteDeviceNumberTyped();
    form->Timer1Timer();
    form->Timer1Timer();
    Settle();
    return form;
}

// The worked example's readings entered again after a block, as the
// operator types them: their fields' texts, the typed marks and the stores
// (a block is refused without them).
void StoreReadings(TForm1& form) {
    using poverka::InputField;
    const std::tuple<InputField, const char*, const char*> readings[] = {
        {InputField::SensorBase, "Edit4", "100"},
        {InputField::WaterTemperature, "Edit14", "20"},
        {InputField::MeasuredTransitTime, "Edit8", "67,5"},
        {InputField::IndicatorFlow, "Edit19", "7,76"},
        {InputField::MeasuredFrequency, "Edit20", "776"},
        {InputField::MeasuredCurrent, "Edit21", "16,42"},
        {InputField::VolumeStart, "Edit29", "10"},
        {InputField::VolumeEnd, "Edit30", "11,293"},
        {InputField::MeasureDuration, "Edit31", "600"},
    };
    for (const auto& [field, name, text] : readings) {
        Child<QLineEdit>(&form, name)->setText(QString::fromLatin1(text));
        form.core().EnterField(field, text);
    }
    // A number already in the report would ask before its block.
    static int number = 0;
    Child<QLineEdit>(&form, "Edit25")->setText(QString::number(++number));
    form.core().NoteDeviceNumberTyped();
}

// A form whose report holds `blocks` blocks of the worked example.
std::unique_ptr<TForm1> FormWithBlocks(int blocks) {
    auto form = MakeForm();
    QPushButton* button4 = Child<QPushButton>(form.get(), "Button4");
    for (int i = 0; i < blocks; ++i) {
        StoreReadings(*form);
        button4->click();
    }
    Settle();
    return form;
}

// One tick, inputs unchanged: the pass runs, no text changes, nothing is
// repainted. `dispatched` adds the event processing that follows a tick in
// the event loop (where any repaint would happen).
void BM_TickUnchanged(benchmark::State& state) {
    const bool dispatched = state.range(0) != 0;
    auto form = MakeForm();
    const long long before = g_paints->paints;
    for (auto _ : state) {
        form->Timer1Timer();
        if (dispatched) QCoreApplication::processEvents();
    }
    Settle();
    const long long repaints = g_paints->paints - before;
    state.counters["repaints"] = static_cast<double>(repaints);
    if (Child<QLineEdit>(form.get(), "Edit26")->text() != QStringLiteral("7,7570"))
        state.SkipWithError("the pass did not show the worked example");
    else if (repaints != 0)
        state.SkipWithError("an unchanged tick repainted widgets");
}
BENCHMARK(BM_TickUnchanged)->ArgName("dispatched")->Arg(0)->Arg(1);

// One tick after the transit time was left with another value: nine result
// texts change and, when dispatched, their fields repaint.
void BM_TickOneInputChanged(benchmark::State& state) {
    const bool dispatched = state.range(0) != 0;
    auto form = MakeForm();
    QLineEdit* edit8 = Child<QLineEdit>(form.get(), "Edit8");
    const QString texts[2] = {QStringLiteral("67,5"), QStringLiteral("68,25")};
    std::size_t i = 0;
    const long long before = g_paints->paints;
    for (auto _ : state) {
        state.PauseTiming();
        edit8->setText(texts[i ^= 1]);
        form->Edit8Exit();
        state.ResumeTiming();
        form->Timer1Timer();
        if (dispatched) QCoreApplication::processEvents();
    }
    state.counters["repaints_per_tick"] = benchmark::Counter(
        static_cast<double>(g_paints->paints - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TickOneInputChanged)->ArgName("dispatched")->Arg(0)->Arg(1);

// One tick while the operator is typing in "Время": the field holds a text
// not yet left. The preview counts that text as if the field were left.
void BM_TickFieldBeingEdited(benchmark::State& state) {
    auto form = MakeForm();
    QLineEdit* edit31 = Child<QLineEdit>(form.get(), "Edit31");
    edit31->setFocus(Qt::OtherFocusReason);
    edit31->setText(QStringLiteral("601"));
    form->Timer1Timer();
    for (auto _ : state) form->Timer1Timer();
}
BENCHMARK(BM_TickFieldBeingEdited);

// Where the journal of the report benchmarks is kept: 0 in memory (/dev/shm,
// a sync costs nothing), 1 on the disk (the state folder under HOME).
std::string JournalFolder(std::int64_t where) {
    if (where == 1) return (BenchRoot() + QStringLiteral("/state")).toStdString();
    static const QTemporaryDir memory(QStringLiteral("/dev/shm/poverka-bench-XXXXXX"));
    return memory.path().toStdString();
}

// ">В отчет" clicked for block number `range(0)`: the report holds the
// header and range(0) - 1 blocks before the click. The late case times the
// blocks from range(0) on, one per iteration (the report grows by 1 %); the
// early case rebuilds its short report before every timed click. range(1)
// says where the journal is kept.
void BM_ReportBlock(benchmark::State& state) {
    const auto block = static_cast<int>(state.range(0));
    const std::string journal = JournalFolder(state.range(1));
    std::unique_ptr<TForm1> form;
    QPushButton* button4 = nullptr;
    const bool rebuild = block <= 100;
    auto fill = [&] {
        form = MakeForm(journal);
        button4 = Child<QPushButton>(form.get(), "Button4");
        for (int i = 1; i < block; ++i) {
            StoreReadings(*form);
            button4->click();
        }
        Settle();
    };
    fill();
    for (auto _ : state) {
        if (rebuild) {
            state.PauseTiming();
            fill();
            state.ResumeTiming();
        }
        StoreReadings(*form);
        button4->click();
        QCoreApplication::processEvents();
    }
    const auto lines = form->core().report.Lines().size();
    state.counters["report_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReportBlock)
    ->ArgNames({"block", "disk"})
    ->Args({10, 0})
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportBlock)
    ->ArgNames({"block", "disk"})
    ->Args({10000, 0})
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportBlock)
    ->ArgNames({"block", "disk"})
    ->Args({10, 1})
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// "Печать" of a 1,000-block report: from OK in the print dialog until the
// job is handed to the print system, against the private CUPS scheduler
// that tools/bench.sh starts.
void BM_PrintReport1000Blocks(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("CUPS_SERVER")) {
        state.SkipWithError("no private print system: run tools/bench.sh");
        return;
    }
    auto form = FormWithBlocks(1000);
    QPushButton* button6 = Child<QPushButton>(form.get(), "Button6");
    bool accepted = false;
    QTimer answer;
    answer.setInterval(2);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
            accepted = true;
            state.ResumeTiming();
            dialog->accept();
        } else if (QWidget* other = QApplication::activeModalWidget()) {
            other->close();  // an error box: reported below
        }
    });
    for (auto _ : state) {
        state.PauseTiming();
        accepted = false;
        answer.start();
        button6->click();  // timing resumes at OK
        answer.stop();
        if (!accepted) {
            state.SkipWithError("the print dialog did not open");
            break;
        }
    }
    state.counters["report_lines"] = static_cast<double>(form->core().report.Lines().size());
}
BENCHMARK(BM_PrintReport1000Blocks)->Iterations(1)->Unit(benchmark::kMillisecond);

// Laying out and painting a 1,000-block report into a PDF QPrinter, through
// the same page flow as "Печать", with no print system involved.
void BM_LayOutReport1000BlocksToPdf(benchmark::State& state) {
    auto form = FormWithBlocks(1000);
    const QString text = QString::fromStdString(form->core().report.Text());
    const QString file = QDir::temp().filePath(QStringLiteral("poverka-bench-report.pdf"));
    poverka::ReportPrinter printer(form.get());
    int pages = 0;
    for (auto _ : state) {
        QPrinter pdf(QPrinter::HighResolution);
        pdf.setOutputFormat(QPrinter::PdfFormat);
        pdf.setOutputFileName(file);
        printer.PrintJob(pdf, text);
        pages = printer.LastJobPages();
    }
    QFile::remove(file);
    state.counters["pages"] = pages;
}
BENCHMARK(BM_LayOutReport1000BlocksToPdf)->Iterations(3)->Unit(benchmark::kMillisecond);

// Saving a 1,000-block report as PDF/A: the printed pages into a temporary
// file and from there atomically into the chosen one. Goal: under 300 ms.
void BM_SaveReport1000BlocksAsPdf(benchmark::State& state) {
    auto form = FormWithBlocks(1000);
    const QString text = QString::fromStdString(form->core().report.Text());
    const QString file = QDir::temp().filePath(QStringLiteral("poverka-bench-saved.pdf"));
    for (auto _ : state) poverka::ReportSaver::WriteReportPdf(text, file);
    state.counters["bytes"] = static_cast<double>(QFileInfo(file).size());
    // Kept for a look when asked for (POVERKA_KEEP_PDF=1).
    if (qEnvironmentVariableIsEmpty("POVERKA_KEEP_PDF")) QFile::remove(file);
}
BENCHMARK(BM_SaveReport1000BlocksAsPdf)->Iterations(5)->Unit(benchmark::kMillisecond);

// A report text of `blocks` blocks, as a journal holds it.
std::string ReportOfBlocks(int blocks) {
    poverka::Verification v;
    v.StartVerification();
    v.AppendReportHeader(poverka::Date{16, 12, 2026});
    for (int i = 0; i < blocks; ++i) v.AppendReportBlock(std::to_string(100000 + i));
    return v.report.Text();
}

std::string DiskFolder(const char* name) {
    const QString base = QDir::currentPath() + QStringLiteral("/bench-state-") + QLatin1String(name);
    QDir(base).removeRecursively();
    QDir().mkpath(base);
    return base.toStdString();
}

// Start-up to the shown window with 1,000 completed journals in the folder
// (on this disk, under the working folder).
void BM_StartUpWith1000Journals(benchmark::State& state) {
    const std::string folder = DiskFolder("startup");
    const std::string text = ReportOfBlocks(40);
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/report-2025-%02d-%02d_%02d-%02d-00.txt", 1 + i % 12,
                      1 + i % 28, i % 24, i / 24 % 60);
        QFile f(QString::fromStdString(folder + name));
        f.open(QIODevice::WriteOnly);
        f.write(text.data(), qint64(text.size()));
    }
    for (auto _ : state) {
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.journalFolder = folder;
        environment.recordsPath = folder + "/records.sqlite";
        auto form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        form->StartSession();
        QCoreApplication::processEvents();
        state.PauseTiming();
        form.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUpWith1000Journals)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adopting an unfinished 10,000-block journal: from "Да" to the shown window.
void BM_Adopt10000Blocks(benchmark::State& state) {
    const std::string text = ReportOfBlocks(10000);
    for (auto _ : state) {
        const std::string folder = DiskFolder("adopt");
        {
            QFile f(QString::fromStdString(folder + "/report-2026-12-15_08-00-00.partial.txt"));
            f.open(QIODevice::WriteOnly);
            f.write(text.data(), qint64(text.size()));
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QElapsedTimer clock;
        QTimer answer;
        answer.setInterval(1);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            answer.stop();
            clock.start();
            box->button(QMessageBox::Yes)->click();
        });
        answer.start();
        TForm1::Environment environment;
        environment.decimalSymbol = [] { return QStringLiteral(","); };
        environment.journalFolder = folder;
        environment.recordsPath = folder + "/records.sqlite";
        auto form = std::make_unique<TForm1>(nullptr, std::move(environment));
        form->show();
        form->StartSession();
        QCoreApplication::processEvents();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (form->core().report.Lines().size() != 3 + 80000) state.SkipWithError("not adopted");
        form.reset();
    }
}
BENCHMARK(BM_Adopt10000Blocks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// ">В отчет" with the journal on this machine's disk, and with the records
// database beside it (records:1) or no records at all (records:0): both sync
// to disk before the click returns.
void BM_ReportBlockWithRecords(benchmark::State& state) {
    const bool withRecords = state.range(0) == 1;
    const QString folder =
        BenchRoot() + (withRecords ? QStringLiteral("/with-records") : QStringLiteral("/journal-only"));
    QDir(folder).removeRecursively();
    NoRecords none;
    auto form = MakeForm((folder + QStringLiteral("/state")).toStdString(),
                         (folder + QStringLiteral("/data/records.sqlite")).toStdString(),
                         withRecords ? nullptr : &none);
    auto* button4 = Child<QPushButton>(form.get(), "Button4");
    for (auto _ : state) {
        StoreReadings(*form);
        button4->click();
        QCoreApplication::processEvents();
    }
    if (withRecords && (form->Records() == nullptr || !form->Records()->WaitIdle(30000) ||
                        !form->Records()->IsOpen()))
        state.SkipWithError("records not written");
    if (!form->Journal().Writing()) state.SkipWithError("journal not written");
}
BENCHMARK(BM_ReportBlockWithRecords)
    ->ArgName("records")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ">В отчет" while another program holds BEGIN EXCLUSIVE on the records
// database (locked:1) against no lock (locked:0): each click timed on its
// own, 20 of them, with the median and the slowest as counters. Then, the
// lock still held and the records waiting, 6 s with no click: the longest
// the window's event loop went without running a 10 ms timer (stall_ms;
// the records' retries come every 5 s). Then the lock is released and the
// time until every record is written is arrive_ms; a record missing fails
// the benchmark.
void BM_ReportBlockLockedDatabase(benchmark::State& state) {
    const bool locked = state.range(0) == 1;
    const QString folder =
        BenchRoot() + (locked ? QStringLiteral("/locked") : QStringLiteral("/unlocked"));
    QDir(folder).removeRecursively();
    const std::string path = (folder + QStringLiteral("/data/records.sqlite")).toStdString();
    auto form = MakeForm((folder + QStringLiteral("/state")).toStdString(), path);
    if (form->Records() == nullptr || !form->Records()->WaitIdle(30000)) {
        state.SkipWithError("records not opened");
        return;
    }
    auto other = std::make_unique<poverka::records::ReaderConnection>(path, 100, true);
    QSqlQuery lock(other->db());
    if (locked && !lock.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
        state.SkipWithError("no lock");
        return;
    }
    auto* button4 = Child<QPushButton>(form.get(), "Button4");
    std::vector<double> clicks;
    std::size_t blocks = 0;
    for (auto _ : state) {
        StoreReadings(*form);
        QElapsedTimer timer;
        timer.start();
        button4->click();
        QCoreApplication::processEvents();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000);
        clicks.push_back(ms);
        ++blocks;
    }
    // The boxes the lock brings are closed as they come.
    auto closeBoxes = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->done(0);
    };
    double stall = 0;
    {
        QElapsedTimer since;
        since.start();
        QElapsedTimer total;
        total.start();
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            stall = std::max(stall, double(since.nsecsElapsed()) / 1e6);
            since.restart();
            closeBoxes();
        });
        tick.start();
        QEventLoop loop;
        QTimer::singleShot(6000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QElapsedTimer arrive;
    arrive.start();
    if (locked) lock.exec(QStringLiteral("COMMIT"));
    const bool written = form->Records()->WaitIdle(60000);
    const double arriveMs = double(arrive.nsecsElapsed()) / 1e6;
    closeBoxes();
    std::sort(clicks.begin(), clicks.end());
    state.counters["median_ms"] = clicks.empty() ? 0 : clicks[clicks.size() / 2];
    state.counters["max_ms"] = clicks.empty() ? 0 : clicks.back();
    state.counters["stall_ms"] = stall;
    state.counters["arrive_ms"] = arriveMs;
    poverka::records::ReaderConnection reader(path);
    QSqlQuery count(reader.db());
    if (!written || !count.exec(QStringLiteral("SELECT COUNT(*) FROM records")) || !count.next() ||
        count.value(0).toULongLong() != blocks)
        state.SkipWithError("records missing after the lock");
    lock.finish();
    other.reset();
    form->Session().MarkKept(form->Session().TakeSnapshot());
    form.reset();
}
BENCHMARK(BM_ReportBlockLockedDatabase)
    ->ArgName("locked")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

QtMessageHandler g_previousHandler = nullptr;

// The offscreen platform warns on every window it frames; nothing to act on.
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("propagateSizeHints"))) return;
    if (g_previousHandler != nullptr) g_previousHandler(type, context, message);
}

}  // namespace

// The day's report of 500 blocks from two runs, from the archive's click to
// its preview shown: the records read, the report built, the box filled and
// painted. Goal: under 1 s.
void BM_DaysReportToPreview(benchmark::State& state) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/records.sqlite").toStdString();
    {
        poverka::records::RecordStore store;
        if (!store.Open(path)) {
            state.SkipWithError("records not opened");
            return;
        }
        const auto blocks = static_cast<std::size_t>(state.range(0));
        const std::int64_t t0 = 1'797'400'000'000;
        for (int run = 0; run < 2; ++run) {
            const std::string runId = "run-" + std::to_string(run + 1);
            const std::string journal = "report-2026-12-16_0" + std::to_string(run + 8) + "-00-00.txt";
            store.RunStarted({runId, journal, t0 + run * 3'600'000, 3600});
            poverka::Verification v = recordstest::NewVerification();
            for (std::size_t i = 1; i <= blocks / 2; ++i) {
                poverka::TakenBlock b = recordstest::Take(
                    v, {std::to_string(10000 + run * 1000 + i)}, i,
                    t0 + run * 3'600'000 + std::int64_t(i) * 1000, journal, runId);
                store.BlockTaken(b);
            }
        }
    }
    const poverka::records::RecordAccess access(path);
    std::size_t lines = 0;
    for (auto _ : state) {
        const std::vector<std::string> report = access.PeriodReport({}, {});
        poverka::PeriodReportDialog dialog(report, QStringLiteral("за 16.12.2026"));
        dialog.show();
        QCoreApplication::processEvents();
        lines = report.size();
    }
    state.counters["lines"] = double(lines);
}
BENCHMARK(BM_DaysReportToPreview)->ArgName("blocks")->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    g_previousHandler = qInstallMessageHandler(QuietHandler);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PaintCounter paints;
    g_paints = &paints;
    app.installEventFilter(&paints);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    poverka_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_ReportBlock/block:10000/disk:0/iterations:100",
                        "BM_ReportBlock/block:10/disk:0/iterations:50", 0, 2.0);
    reporter.PrintWallRatio("BM_ReportBlockWithRecords/records:1/iterations:200/repeats:5/real_time",
                            "BM_ReportBlockWithRecords/records:0/iterations:200/repeats:5/real_time",
                            2.0);
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}
