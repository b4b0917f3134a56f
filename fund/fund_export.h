// The records as the Federal Information Fund takes them: the upload file of
// its import format for verification results (UTF-8 XML, one `result` per
// record, files of at most 5,000,000 bytes), the text of a record's protocol,
// and the export of a date range from the records database with the marking
// of what was exported. Qt Core and Qt SQL only, so that a scheduled job runs
// it without a window.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "errors.h"
#include "labdata.h"
#include "verification.h"

class QSqlDatabase;

namespace poverka::fund {

inline const QString kFundNamespace =
    QStringLiteral("urn://fgis-arshin.gost.ru/module-verifications/import/2020-06-19");
// The portal takes no larger file.
inline constexpr qint64 kFundFileLimitBytes = 5'000'000;

// An export that wrote nothing: the message says what is missing and where
// ("Выгрузка невозможна: …") or which file could not be written.
class EFundExportError : public EPoverkaError {
  public:
    explicit EFundExportError(const QString& message) : EPoverkaError(message.toStdString()) {}
};

// One of the five tests of a block, as kept in its record.
struct Quantity {
    VerdictTest test = VerdictTest::TransitTime;
    QString reading;    // as typed (the volume: end minus start)
    QString reference;  // as shown
    QString error;      // as shown, %
    double errorValue = 0;  // the stored error, which the verdict compared
    // The record holds the stored error: a record restored from a report
    // may hold only its text, and nothing is rated from that.
    bool known = true;
    bool Passed() const { return PassesVerdictTest(test, errorValue); }
    // Passed, failed, or not known: without the stored error, from the error
    // as the report's line shows it where its digits decide.
    std::optional<bool> Rated() const {
        if (known) return Passed();
        return PassesVerdictTestAsShown(test, error.toStdString());
    }
};

// A record with what the upload file and the protocol need of it.
struct FundRecord {
    qint64 seq = 0;  // the record's number
    QString id;
    QDate date;  // the report's date
    QString deviceNumber;
    bool fit = false;
    std::array<Quantity, 5> quantities;  // in the verdict's order
    std::optional<LabSnapshot> lab;      // with its amendments; nothing when it has no lab data
    std::optional<QString> annulment;    // the reason, for an annulled record
    bool exported = false;
    // The outputs the block was checked with: "4-20", "0-20", "0-5", "нет";
    // empty when the record does not say (restored from a report).
    QString currentRange;
    double frequencyDivisor = 0;  // 1 (0-1000 Hz), 256 (pulse); 0: not known
    // The simulation's inputs as typed; empty when not kept.
    QString sensorBase;        // mm
    QString cableLength;       // m
    QString waterTemperature;  // °C
    QString transitTime;       // T3, µs
    QString volumeStart;       // m³
    QString volumeEnd;         // m³
    QString duration;          // s
    double soundSpeed = 0;     // m/s, as the block was computed with; 0: not known
    bool restored = false;     // rebuilt from the report after the program stopped
    // The numbers its documents were given ("12/2027"); empty until the
    // first is issued.
    QString protocolNumber;
    QString certificateNumber;
    QString noticeNumber;
};

// "Расход по индикатору"
QString QuantityName(VerdictTest test);
// The unit of the reading and reference values: "мкс", "м³/ч", "Гц", "мА", "м³".
QString QuantityUnit(VerdictTest test);
// The limit as the Fund's reasons write it: "0,4", "0,8", "0,5".
QString LimitText(VerdictTest test);

// The day through which a fit instrument stays verified: `verified` plus
// `months` (the day clamped to the month's length), minus one day.
// 29.02.2028 + 12 -> 27.02.2029; 15.01.2026 + 12 -> 14.01.2027.
QDate ValidDate(const QDate& verified, int months);

// Whether the record's test `q` passed: from its stored error; for a record
// restored from its report, from the error the report shows, else from the
// report's verdict (a fit block passed every test, and an unfit one failed
// the one test its shown errors leave open). Nothing when neither tells.
std::optional<bool> RowPassed(const FundRecord& record, const Quantity& q);

// Each failed test in the verdict's order:
// "Расход по индикатору: погрешность 0,45 % при допустимой 0,4 %".
QStringList FailureReasons(const FundRecord& record);

// "21,5 °C", "101,2 кПа", "45 %".
QString TemperatureText(const Conditions& c);
QString PressureText(const Conditions& c);
QString HumidityText(const Conditions& c);

// A number as documents write it, with the decimal comma whatever the
// locale it was typed or stored in: "134.3" -> "134,3".
QString DecimalComma(QString number);
// A date as documents write it: "05.03.2027".
QString DocumentDate(const QDate& date);

// The protocol of a record, the certificate and the notice: documents.h.

// What the record lacks for the Fund, one phrase; empty when it is ready:
// "не указаны: владелец СИ, номер наклейки".
QString MissingForFund(const FundRecord& record);
// The record's state for the archive: "готова к выгрузке", "не хватает: …",
// "выгружена", "аннулирована после выгрузки" (or "аннулирована").
QString FundStateText(const FundRecord& record);

// --- Selecting records -------------------------------------------------------

struct FundSelection {
    std::optional<QDate> from;  // report dates, both ends included
    std::optional<QDate> to;
    // Records already exported are left out unless this is set.
    bool includeExported = false;
};

// The records in the selection, in the order taken: never an annulled one,
// nor one whose block is in no report. Throws EFundExportError.
QList<FundRecord> SelectForExport(QSqlDatabase& db, const FundSelection& selection);
// One record by its id, annulled or not; nothing when there is none. Throws
// EFundExportError.
std::optional<FundRecord> LoadFundRecord(QSqlDatabase& db, const QString& recordId);
// The records of `recordIds` that exist, in the order taken, in a few
// queries (the archive's list). Throws EFundExportError.
QList<FundRecord> LoadFundRecords(QSqlDatabase& db, const QStringList& recordIds);

// --- The upload file ---------------------------------------------------------

// The protocol PDF of a record, for the optional `protocol` element; null
// leaves the element out.
using ProtocolSource = std::function<QByteArray(const FundRecord&)>;

struct FundExportOptions {
    FundSelection selection;
    ProtocolSource protocol;
    qint64 maxFileBytes = kFundFileLimitBytes;
    // The same instrument (type number and serial number) verified more than
    // once on one date: the portal publishes each as a result of its own, so
    // such records go only when this is chosen.
    bool includeRepeats = false;
    QDateTime now;  // names the files, marks the records; invalid: now on the clock
    // Called once the files are on disk, before the marks: where the tests
    // stop the process.
    std::function<void()> afterFiles;
};
// A selected record that was not written, and why.
struct LeftOut {
    qint64 seq = 0;
    QString deviceNumber;
    QString missing;  // MissingForFund, or the schema's rule it broke
};
struct FundExportResult {
    QStringList files;  // full paths, in order; empty when nothing was written
    int records = 0;
    QList<LeftOut> leftOut;
    // Written, but named for the lab to look at: letters of two scripts in a
    // number, a verifier's name not in the Fund's form, a repeat written by
    // choice. LeftOutLines shows them too.
    QList<LeftOut> warnings;
};
// "запись № 3, ЭБ 1001: не указаны: владелец СИ", one line a record.
QStringList LeftOutLines(const QList<LeftOut>& leftOut);

// What the lab is to look at in a record before the portal takes it (the
// warnings of an export), "; "-joined; empty when nothing: mixed Cyrillic and
// Latin letters in its numbers and its means' numbers, the verifier's name
// not in the Fund's form.
QString FundNotes(const FundRecord& record);

// Writes the selected records that are ready into `folder` as
// "fgis-YYYYMMDD-HHMMSS.xml" (split: "…-1.xml", "…-2.xml", …) and marks
// them exported with the time and file; the rest are listed in the result.
// Each file is checked against the schema in memory first (a record that
// breaks it is left out with the rule), then written whole and synced under
// a name no file has, and only then are the records marked. An export that
// stopped between its files and its marks is undone by the next one (see
// RecoverFundExports). Throws EFundExportError when nothing could be written.
FundExportResult ExportFund(QSqlDatabase& db, const QString& folder,
                            const FundExportOptions& options);
// Removes the files of exports whose process stopped before marking their
// records, so that a file exists exactly when its records are marked.
// Returns how many files were taken back. Throws EFundExportError.
int RecoverFundExports(QSqlDatabase& db);

// --- Deadlines ----------------------------------------------------------------

// A record is near its deadline within this many working days of it.
inline constexpr int kNearDueWorkingDays = 5;
enum class DueState {
    None,     // exported or annulled: nothing is due
    Due,      // to be entered by `due`
    Near,     // `due` within kNearDueWorkingDays working days
    Overdue,  // `due` has passed
};
struct Deadline {
    QDate due;  // invalid for DueState::None
    DueState state = DueState::None;
};
// The deadline of `record` on `today` under the lab's rule: its date plus
// the lab's working days for an instrument (every block is one).
Deadline DeadlineOf(const FundRecord& record, const LabData& lab, const QDate& today);
// The archive's "сдать до" cell: "29.01.2027", near it "29.01.2027,
// осталось раб. дн.: 3", past it "29.01.2027, просрочена"; empty for
// DueState::None.
QString DeadlineText(const Deadline& deadline, const LabData& lab, const QDate& today);

}  // namespace poverka::fund
