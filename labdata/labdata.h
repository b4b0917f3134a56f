// The lab's own data that a verification result carries to the Federal
// Information Fund: the instrument type, the mark cipher, the method, the
// verifiers, the means of verification and the conditions. Kept in the records
// database (tables lab_settings, lab_verifiers, lab_means) and copied into
// record_lab / record_lab_means with every block, so that a record keeps what
// held when it was taken. The tables are the records' (migration steps 4 and
// 5, records/migrations.cpp). Qt Core and Qt SQL only; all SQL with bound
// values.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "errors.h"

class QSqlDatabase;
class QSqlQuery;

namespace poverka::fund {

// The database could not keep or give the lab data; the message says why.
class ELabDataError : public EPoverkaError {
  public:
    explicit ELabDataError(const QString& message) : EPoverkaError(message.toStdString()) {}
};

enum class VerificationKind { Primary = 1, Periodic = 2 };  // the Fund's codes

enum class MeansKind {
    Instrument = 0,  // a measuring instrument: its type registry number and serial number
    Standard = 1,    // a standard: its registry number
};

struct Means {
    QString id;  // a UUID, the row's key in lab_means
    MeansKind kind = MeansKind::Instrument;
    QString name;
    QString typeNumber;      // Instrument only
    QString serialNumber;    // Instrument only
    QString standardNumber;  // Standard only
    QDate validUntil;        // its own verification holds through this day
    bool inUse = true;       // in use at this bench

    // What the refusals and the protocol call it: its serial number for an
    // instrument, its registry number for a standard.
    QString Number() const { return kind == MeansKind::Standard ? standardNumber : serialNumber; }
    friend bool operator==(const Means&, const Means&) = default;
};

// Today's conditions, as the operator typed them (decimal comma). Empty when
// not entered.
struct Conditions {
    QString temperature;  // °C
    QString pressure;     // kPa
    QString humidity;     // %
    bool Complete() const {
        return !temperature.isEmpty() && !pressure.isEmpty() && !humidity.isEmpty();
    }
    friend bool operator==(const Conditions&, const Conditions&) = default;
};

// Where the lab server is (the "server.*" keys), as kept; the sender reads it
// through LabServerSettings (lab_server.h). Never a password: the PostgreSQL
// client finds it in ~/.pgpass or the service file.
struct ServerPlace {
    // The keys each field is kept under.
    static constexpr const char* kHostKey = "server.host";
    static constexpr const char* kPortKey = "server.port";
    static constexpr const char* kDatabaseKey = "server.database";
    static constexpr const char* kUserKey = "server.user";
    static constexpr const char* kSslModeKey = "server.sslmode";
    static constexpr const char* kServiceKey = "server.service";
    QString host;  // empty: no lab server named here
    QString port;  // empty: the client's default
    QString database;
    QString user;
    QString sslMode = QStringLiteral("prefer");
    QString service;  // a section of pg_service.conf; set by hand, not in the dialog
    friend bool operator==(const ServerPlace&, const ServerPlace&) = default;
};

// A roll of sticker numbers: `count` numbers from `first` (11 digits, leading
// zeros kept). A lab without rolls types each record's number by hand.
struct StickerRoll {
    QString first;
    qint64 count = 0;
    QString Last() const;  // the roll's last number; empty for a malformed roll
    friend bool operator==(const StickerRoll&, const StickerRoll&) = default;
};

struct LabData {
    QString organisation;
    QString accreditation;  // the lab's accreditation number, "RA.RU.311234"
    QString typeNumber;    // the type's number in the state register, 1–32 characters
    QString modification;  // 1–128 characters
    QString signCipher;    // 1–3 capital letters А–Я
    QString docTitle;      // the method document, 1–128 characters
    int intervalMonths = 12;  // 1–120
    VerificationKind kind = VerificationKind::Periodic;
    bool signPass = true;  // the mark goes into the passport
    bool signMi = false;   // the mark goes onto the instrument
    QStringList verifiers;
    QString currentVerifier;  // the one at this bench now; one of `verifiers`
    QList<Means> means;
    bool simulation = true;  // the method is verification by simulation
    Conditions conditions;
    QString owner;  // the instruments' owner, kept with each block while it holds
    QList<StickerRoll> rolls;
    ServerPlace server;
    // The working days the lab has to enter a result into the Fund, and the
    // days it does not work (see DueDate).
    int instrumentDueDays = 40;
    int standardDueDays = 20;
    QList<QDate> nonWorkingDays;  // sorted; LoadLabData prefills the holidays
    // Saturdays and Sundays a decree made working days; sorted.
    QList<QDate> workingDays;
    // The lab as its documents name it: its address and the head who
    // approves protocols and signs certificates.
    QString address;
    QString head;
    // This bench's mark in its documents' numbers, "С2" of "12/2027-С2": the
    // benches of one lab each number in a series of their own. Empty for a
    // bench that works alone ("12/2027").
    QString benchMark;
    friend bool operator==(const LabData&, const LabData&) = default;
};

// What a record keeps of the lab data: the data as it held when the block
// was taken, with only the means in use.
struct LabSnapshot {
    QString organisation;
    QString typeNumber;
    QString modification;
    QString signCipher;
    QString docTitle;
    int intervalMonths = 12;
    VerificationKind kind = VerificationKind::Periodic;
    bool signPass = true;
    bool signMi = false;
    QString verifier;
    QList<Means> means;
    bool simulation = true;
    Conditions conditions;
    QString accreditation;
    QString owner;
    QString sticker;  // the number taken at the click; empty when none
    friend bool operator==(const LabSnapshot&, const LabSnapshot&) = default;
};
LabSnapshot SnapshotOf(const LabData& lab);

// --- The checks of the dialog: each field as it is left --------------------

enum class LabField {
    Organisation,
    TypeNumber,
    Modification,
    SignCipher,
    DocTitle,
    IntervalMonths,
    VerifierName,
    MeansName,
    MeansTypeNumber,
    MeansSerialNumber,
    MeansStandardNumber,
    MeansValidUntil,  // D.M.YYYY
    Temperature,
    Pressure,
    Humidity,
    Accreditation,
    Owner,
    StickerNumber,  // 11 digits
    StickerCount,   // how many numbers a roll holds
    DeviceNumber,   // the instrument's serial number, as the Fund takes it
    BenchMark,      // 1–8 letters and digits
};

// Nothing when `text` is acceptable for `field`; otherwise the message with
// the rule: CheckField(LabField::SignCipher, "AB") ->
// "Шифр знака поверки: от 1 до 3 заглавных русских букв А–Я."
// Leading and trailing spaces do not count (the dialog stores the trimmed
// text).
std::optional<QString> CheckField(LabField field, const QString& text);

// The first failed check of the whole data, the way the dialog's OK button
// refuses: the verifier at the bench must be one of the list, every means
// must be complete. Conditions are not checked here (they are entered on
// the archive page, see CheckConditions).
std::optional<QString> CheckLabData(const LabData& lab);
std::optional<QString> CheckConditions(const Conditions& conditions);
// Nothing when every roll is well formed and no two share a number.
std::optional<QString> CheckRolls(const QList<StickerRoll>& rolls);

// "21.5" and "21,5" -> "21,5"; the text the conditions are kept as.
QString NormalisedNumber(const QString& text);

// "5.3.2024" -> 5 March 2024; an invalid date for anything else.
QDate ParseDayMonthYear(const QString& text);
// 5 March 2024 -> "5.3.2024".
QString DayMonthYear(const QDate& date);

// --- Expired means --------------------------------------------------------

// Each means in use whose own verification had run out by `day` (a record's
// date, when a record is completed or checked afterwards), named with its
// date: "Генератор № 123 (действителен до 31.1.2026)". A means without a
// date is not named here (the lab data's own check requires one).
QStringList MeansExpiredOn(const QList<Means>& means, const QDate& day);
// A means runs out within this many days of today: marked in the lab data and
// named at start, while blocks are still taken with it.
inline constexpr int kMeansDueSoonDays = 30;
// Whether a means valid through `validUntil` is still valid on `today` but
// no more than kMeansDueSoonDays after it.
bool MeansDueSoon(const QDate& validUntil, const QDate& today);
// "Срок поверки истекает: действителен до 10.1.2027", the mark's tooltip.
QString DueSoonText(const QDate& validUntil);


// --- Sticker numbers ------------------------------------------------------

// The lab_settings keys "sticker.given.<roll's first number>" hold the
// highest number known to be given from that roll; kept only where records
// that gave them were lost. A prefix of 14 characters.
inline constexpr const char* kStickerGivenKey = "sticker.given.";
// A sticker number as it is printed and kept: 11 digits, leading zeros.
QString StickerText(qint64 number);

// What each roll has left, in the rolls' order: the number after the highest
// used (or marked given) in it and how many from it (rolls used up left
// out). Throws ELabDataError.
QList<StickerRoll> StickersLeft(QSqlDatabase& db);
// How many numbers each of `rolls` has left, by StickersLeft's `left`
// (0 for a roll used up or malformed).
QList<qint64> LeftInEachRoll(const QList<StickerRoll>& rolls, const QList<StickerRoll>& left);

// --- Completing a record afterwards ---------------------------------------
// A record's own rows never change: what it lacks is added as an amendment
// (who, when, what, why), and the latest amendment of a field holds.

// The numbers of the documents issued for a record (its protocol, its
// certificate or notice) are amendments too: given once, printed the same on
// every later request.
enum class AmendedField { Owner, Sticker, Lab, ProtocolNumber, CertificateNumber, NoticeNumber };

struct Amendment {
    AmendedField field = AmendedField::Owner;
    QString value;  // the owner, the sticker number, or the lab snapshot as JSON
    QString by;
    qint64 atUtcMs = 0;
    QString reason;
};

// The amendments of a record, oldest first. Throws ELabDataError.
QList<Amendment> AmendmentsOf(QSqlDatabase& db, const QString& recordId);
// Sets the owner of each of `recordIds`. Throws ELabDataError (nothing kept)
// when the owner is refused or the database fails.
void AmendOwner(QSqlDatabase& db, const QStringList& recordIds, const QString& owner,
                const QString& by, qint64 atUtcMs);
// Gives a record its sticker number, or replaces a spoiled one (`reason`
// required then; the record keeps the old number in its own row). A number
// that another record holds is refused. Throws ELabDataError.
void AmendSticker(QSqlDatabase& db, const QString& recordId, const QString& number,
                  const QString& by, qint64 atUtcMs, const QString& reason = {});
// Why `number` cannot be a record's sticker (malformed, or another record's
// already); nothing when it can. Asked before a replacement's reason, so
// that a refused number is typed again, not the reason. Throws ELabDataError.
std::optional<QString> StickerRefusal(QSqlDatabase& db, const QString& number);
// The numbers of `count` stickers from `first`, one after another with
// their leading zeros ("00000000109", "00000000110"); empty when `first` is
// malformed or the last would need a twelfth digit.
QStringList StickerSeries(const QString& first, qsizetype count);
// Why `count` records cannot take the numbers from `first`: the series
// malformed, or the numbers other records hold, each named; nothing when
// they can. Throws ELabDataError.
std::optional<QString> StickerSeriesRefusal(QSqlDatabase& db, const QString& first,
                                            qsizetype count);
// Gives each of `recordIds`, in their order, the next number of the series
// from `first`, all in one transaction: a record that has a sticker already
// (a replacement is one record's, with its reason), a number held or a
// malformed series refuses them all, and nothing is kept. Throws
// ELabDataError.
void AmendStickers(QSqlDatabase& db, const QStringList& recordIds, const QString& first,
                   const QString& by, qint64 atUtcMs);
// Completes a record taken before the lab data or restored from a report
// with the lab data as it held then. Throws ELabDataError.
void AmendLab(QSqlDatabase& db, const QString& recordId, const LabSnapshot& snapshot,
              const QString& by, qint64 atUtcMs);
// What a record holds for the Fund: its own snapshot with its amendments
// applied; nothing when it has neither. Throws ELabDataError.
std::optional<LabSnapshot> EffectiveRecordLab(QSqlDatabase& db, const QString& recordId);
// Applies one amendment to what a record holds: a lab amendment brings the
// lab data as it held, keeping the owner and sticker the record has.
void ApplyAmendment(std::optional<LabSnapshot>& snapshot, const Amendment& amendment);
QString SnapshotJson(const LabSnapshot& snapshot);
// The key an amendment of `field` is kept under ("owner", "protocol_number").
QString AmendedFieldKey(AmendedField field);
// Keeps one amendment of a record as it is given, in the caller's
// transaction. Throws ELabDataError.
void InsertRecordAmendment(QSqlDatabase& db, const QString& recordId, const Amendment& amendment);
std::optional<LabSnapshot> SnapshotFromJson(const QString& json);

// A means from the first seven columns of a row: id, kind, name, type
// number, serial number, standard number, valid-until (ISO). The one reader
// of a means row.
Means MeansOfRow(const QSqlQuery& row, int first = 0);
// The columns of record_lab a snapshot is kept in (its means aside), each
// with `prefix` ("l."), joined with ", ": the one list that writes and reads
// them.
QString RecordLabColumns(const QString& prefix = {});
// A snapshot, without its means, from the RecordLabColumns of a row from
// `first`. The one reader of a record_lab row.
LabSnapshot SnapshotOfRow(const QSqlQuery& row, int first = 0);
// An amendment from the five columns of a row from `first`: field, value,
// amended_by, amended_utc_ms, reason. The one reader of an amendment row.
Amendment AmendmentOfRow(const QSqlQuery& row, int first = 0);

// --- Keeping the lab data and each record's copy ---------------------------

// The lab data as kept; the defaults of LabData where nothing is kept yet.
// Throws ELabDataError when the database cannot be read.
LabData LoadLabData(QSqlDatabase& db);
// Replaces the kept lab data in one transaction. Throws ELabDataError.
void SaveLabData(QSqlDatabase& db, const LabData& lab);
// Keeps only the conditions (the archive page edits them on their own).
void SaveConditions(QSqlDatabase& db, const Conditions& conditions);
// Keeps only the owner (typed on the archive page, like the conditions).
void SaveOwner(QSqlDatabase& db, const QString& owner);

// Writes the snapshot of the record `recordId`: one record_lab row and a
// record_lab_means row per means. For the records store, inside the
// transaction that writes the record. False with `error` set on failure.
bool WriteRecordLab(QSqlDatabase& db, const QString& recordId, const LabSnapshot& snapshot,
                    QString* error);
// The snapshot kept with a record; nothing when it has none. Throws
// ELabDataError.
std::optional<LabSnapshot> ReadRecordLab(QSqlDatabase& db, const QString& recordId);

// A record taken with a given means (a recall).
struct RecalledRecord {
    qint64 seq = 0;
    QString recordId;
    QDate reportDate;
    QString deviceNumber;
    bool fit = false;
    bool annulled = false;
};
// Every record whose report date is in [from, to] and that was taken with
// the means of the same kind and number (instrument: type registry number and
// serial number; standard: registry number), in the order taken. Throws
// ELabDataError.
QList<RecalledRecord> RecordsTakenWithMeans(QSqlDatabase& db, const Means& means,
                                            const QDate& from, const QDate& to);
// A found record's cells, as the list shows them and the CSV file holds
// them: number, date, device number, verdict, annulled.
QStringList RecallCells(const RecalledRecord& record);
// The recall list as a spreadsheet opens it: UTF-8 with a byte order mark,
// ";" between fields, a field holding ";", a quote or a line break quoted
// with its quotes doubled, CRLF after each line; the table's own columns.
QByteArray RecallCsv(const QList<RecalledRecord>& records);
// The recall list as the print shows it: the means and the period, then a
// line for each record and the count.
QString RecallText(const QString& means, const QDate& from, const QDate& to,
                   const QList<RecalledRecord>& records);

// --- Deadlines for the Fund ---------------------------------------------------
// The verification order gives the lab a number of working days after the
// verification to enter the result (40 for instruments, 20 for standards
// under the order in force until 2027); the numbers are lab settings since
// the rule is being revised.

// The non-working holidays of the Labour Code's article 112 in `year`: 1–8
// January, 23 February, 8 March, 1 and 9 May, 12 June, 4 November. The
// transfers of each year's decree are the lab's to add.
QList<QDate> LabourCodeHolidays(int year);
// What LoadLabData gives a lab that has kept no list: the holidays of
// `year` and the next.
QList<QDate> DefaultNonWorkingDays(int year);
// Whether `day` is a working day: in `working` (a decree's transfer), or
// Monday to Friday and not in `nonWorking`. Both lists sorted.
bool IsWorkingDay(const QDate& day, const QList<QDate>& nonWorking,
                  const QList<QDate>& working = {});
// The last day to enter a result verified on `verified`: the
// `workingDays`-th working day after it.
QDate DueDate(const QDate& verified, int workingDays, const QList<QDate>& nonWorking,
              const QList<QDate>& working = {});
// The working days after `from` up to and including `to`; 0 when `to` is
// not after `from`.
int WorkingDaysAfter(const QDate& from, const QDate& to, const QList<QDate>& nonWorking,
                     const QList<QDate>& working = {});

// The lab's list as typed: dates "D.M.YYYY", one a line or separated by
// commas or spaces; sorted, each once. Nothing when a date is not one, with
// `bad` set to it.
std::optional<QList<QDate>> ParseNonWorkingDays(const QString& text, QString* bad = nullptr);
// The list as the lab data dialog shows it: "1.1.2027, 2.1.2027, …".
QString NonWorkingDaysText(const QList<QDate>& days);
// The lab's deadline settings as the dialog's OK checks them: the day counts
// from 1 to 250, and no day both working and not.
std::optional<QString> CheckDeadlineSettings(const LabData& lab);

// --- What the Fund's portal finds by: the letters of numbers and names -------
// The portal looks registry and serial numbers up as written: a Latin «C»
// among Cyrillic letters (or the other way round) finds nothing. These name
// what they find and never change the text.

// Nothing when no run of letters and digits in `text` mixes Cyrillic and
// Latin letters; otherwise the note, the letters of the run's lesser script
// in brackets: MixedLettersNote("Заводской номер", "АВ[C]12") ->
// "Заводской номер: русские и латинские буквы в одном номере: «АВ[C]12»
// (в скобках латинские)". A standard's registry number ("32777.06.2Р.01504902")
// whose «Р» is typed as a Latin «P» is named too: its form calls for the
// Cyrillic letter.
std::optional<QString> MixedLettersNote(const QString& what, const QString& text,
                                        bool standardNumber = false);
// Nothing when `name` is written as the Fund shows a verifier: "Фамилия
// И.О." (or "Фамилия И. О.") or the full name of two or three words, in
// Russian letters, each capitalised; otherwise the rule.
std::optional<QString> VerifierNameNote(const QString& name);

}  // namespace poverka::fund
