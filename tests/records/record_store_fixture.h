// The records store's tests on every system: a fixture of temporary folders,
// the store's options for fast failures, and blocks taken through the real
// report session.
#pragma once

#include <QDate>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdint>
#include <string>
#include <vector>

#include "labdata.h"
#include "record_sink.h"
#include "record_store.h"
#include "records_support.h"
#include "report_session.h"
#include "verification.h"

namespace recordstest {

using namespace poverka;
using namespace poverka::records;

inline constexpr std::int64_t kT0 = 1'797'400'000'000;  // December 2026, UTC

struct Fixture {
    QTemporaryDir dir;
    std::vector<std::string> failures;
    std::string Path() const { return (dir.path() + "/data/poverka/records.sqlite").toStdString(); }
    RecordStore::FailureListener Listener() {
        return [this](const std::string& m) { failures.push_back(m); };
    }
};

// The fixture's folder of journals and reports.
inline std::string StateOf(const Fixture& f) {
    return (f.dir.path() + "/state/poverka").toStdString();
}

inline RecordStoreOptions FastOptions(int busyMs = 100) {
    RecordStoreOptions o;
    o.bench = "bench-7";
    o.programVersion = "9.9.9";
    o.busyTimeoutMs = busyMs;
    return o;
}

// The device numbers of the records, in the order they were written.
inline std::vector<std::string> WrittenOrder(RecordStore& store) {
    QSqlDatabase db = store.Database();
    QSqlQuery q(db);
    q.exec("SELECT device_number FROM records ORDER BY seq");
    std::vector<std::string> out;
    while (q.next()) out.push_back(q.value(0).toString().toStdString());
    return out;
}

inline QVariant One(QSqlDatabase db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next()) return {};
    return q.value(0);
}

// The worked example typed as the window does, then ">В отчет" through the
// report session.
inline void TakeThroughSession(Verification& core, journal::ReportSession& session,
                               const std::string& device) {
    core.SelectOutput(OutputSelector::Current4To20);
    core.Recalculate();
    journal::BlockEntry entry;
    for (std::size_t i = 0; i < kInputFields.size(); ++i) {
        core.EnterField(kInputFields[i], recordstest::kExample[i]);
        entry.request.texts[i] = recordstest::kExample[i];
    }
    core.NoteDeviceNumberTyped();
    entry.request.deviceNumber = device;
    entry.currentRange = OutputSelector::Current4To20;
    session.TakeBlock(entry);
}

// Lab data whose one means is valid through `validUntil`.
inline fund::LabData LabWithMeansValidUntil(const QDate& validUntil) {
    fund::LabData lab;
    lab.organisation = "Лаборатория";
    lab.typeNumber = "71234-18";
    lab.modification = "RK371";
    lab.signCipher = "ГСИ";
    lab.docTitle = "МП 0123-2018";
    lab.verifiers = {"Иванов Иван Иванович"};
    lab.currentVerifier = lab.verifiers.first();
    fund::Means means;
    means.id = "m-1";
    means.name = "Имитатор сигналов";
    means.typeNumber = "12345-67";
    means.serialNumber = "0457";
    means.validUntil = validUntil;
    lab.means = {means};
    return lab;
}

// A session of the fixture's state folder on a clock stopped at `utcMs`.
inline journal::ReportSession::Settings SessionSettings(const Fixture& f, std::int64_t utcMs,
                                                        RecordSink* sink) {
    journal::ReportSession::Settings settings;
    settings.folder = (f.dir.path() + "/state/poverka").toStdString();
    settings.clock = [utcMs] { return journal::Moment{utcMs, 10800}; };
    settings.records = sink;
    return settings;
}

// The first argument that makes this test program the killed bench's child.
inline constexpr const char* kKilledBench = "--killed-bench";

// Runs the killed bench when this program was started as its child; its
// exit code, or -1 when it was not.
int RunKilledBench(int argc, char** argv);

}  // namespace recordstest
