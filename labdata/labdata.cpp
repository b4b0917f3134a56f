/*
 * Reads and writes a laboratory's settings, verifiers, means of verification and sticker rolls in
 * SQL tables, and checks typed values before they are used. SnapshotOf freezes the settings in
 * force, WriteRecordLab stores that copy beside a record, and later corrections are appended as
 * amendments that EffectiveRecordLab replays in order over the stored copy. Sticker numbers are
 * text of exactly eleven digits, so string and SQL comparisons order them as numbers; roll
 * arithmetic, overlap checks and the count of stickers left rest on this. The date lists must be
 * sorted, because the working-day count searches them by halves. Database failures and refused
 * amendments leave as ELabDataError, while the checks return a message for the user, or nothing
 * when the value is accepted.
 */
#include "labdata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>
#include <algorithm>

#include "clock.h"

namespace poverka::fund {

namespace {

// CheckField takes the first row whose field matches, and that row settles the answer, so a field
// belongs in one table only and needs no case in the switch below.
struct LengthRule {
    LabField field;
    int max;
    const char* message;
};
// Texts of 1 to `max` characters.
constexpr LengthRule kLengthRules[] = {
    {LabField::Organisation, 255, "Наименование организации: от 1 до 255 символов."},
    {LabField::TypeNumber, 32, "Номер типа в госреестре: от 1 до 32 символов."},
    {LabField::Modification, 128, "Модификация: от 1 до 128 символов."},
    {LabField::DocTitle, 128, "Документ на методику поверки: от 1 до 128 символов."},
    {LabField::VerifierName, 128, "ФИО поверителя: от 1 до 128 символов."},
    {LabField::MeansName, 255, "Наименование средства поверки: от 1 до 255 символов."},
    {LabField::MeansTypeNumber, 32,
     "Номер типа средства поверки в госреестре: от 1 до 32 символов."},
    {LabField::MeansSerialNumber, 128, "Заводской номер средства поверки: от 1 до 128 символов."},
    {LabField::MeansStandardNumber, 32, "Регистрационный номер эталона: от 1 до 32 символов."},
    {LabField::Accreditation, 64, "Номер аттестата аккредитации: от 1 до 64 символов."},
    {LabField::Owner, 512, "Владелец СИ: от 1 до 512 символов."},
    {LabField::DeviceNumber, 128, "Заводской номер: от 1 до 128 символов."},
};

// Both bounds are accepted values. The form of the text (at most three digits before the decimal
// sign and two after) is checked in CheckField, not here.
struct NumberRule {
    LabField field;
    double min, max;
    const char* message;
};
constexpr NumberRule kNumberRules[] = {
    {LabField::Temperature, -50, 60,
     "Температура воздуха: число от -50 до 60 °C, например 21,5."},
    {LabField::Pressure, 60, 120, "Давление: число от 60 до 120 кПа, например 101,2."},
    {LabField::Humidity, 0, 100, "Относительная влажность: число от 0 до 100 %, например 45."},
};

// The ranges quoted in these messages are enforced by CheckField and CheckRolls, so a limit
// changed there has to be changed in the text too.
const QString kCipherRule =
    QStringLiteral("Шифр знака поверки: от 1 до 3 заглавных русских букв А–Я.");
const QString kIntervalRule =
    QStringLiteral("Межповерочный интервал: целое число месяцев от 1 до 120.");
const QString kStickerRule = QStringLiteral("Номер наклейки: ровно 11 цифр, например 00012345678.");
const QString kCountRule =
    QStringLiteral("Количество наклеек в рулоне: целое число от 1, не дальше номера 99999999999.");
// The largest number eleven digits can hold. Anything above it would print with twelve digits and
// break the rule that text order is number order.
constexpr qint64 kLastSticker = 99'999'999'999;
// Returned both for typed text that is no date and for a stored means whose date is invalid.
const QString kValidUntilRule =
    QStringLiteral("Срок действия поверки средства: дата в виде Д.М.ГГГГ, например 31.12.2026.");

// Never returns normally, so the helpers below hand back only queries that were prepared or
// executed without an error.
void Fail(const QSqlQuery& q) { throw ELabDataError(q.lastError().text()); }

// Placeholders are positional: the caller must bind values in the order of the question marks
// before calling Exec.
QSqlQuery Prepared(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.prepare(sql)) Fail(q);
    return q;
}

void Exec(QSqlQuery& q) {
    if (!q.exec()) Fail(q);
}

// For statements without parameters; values go through Prepared and bound placeholders instead.
void ExecSql(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql)) Fail(q);
}

// A null QString binds as SQL NULL; the columns hold '' for nothing.
QString Str(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }

// An invalid date becomes '' in the column, and reading '' back with QDate::fromString gives an
// invalid date again, so "no date" survives a round trip.
QString Iso(const QDate& d) { return Str(d.toString(Qt::ISODate)); }

// The keys of lab_settings.
const QString kOrganisation = QStringLiteral("organisation");
const QString kTypeNumber = QStringLiteral("type_number");
const QString kModification = QStringLiteral("modification");
const QString kSignCipher = QStringLiteral("sign_cipher");
const QString kDocTitle = QStringLiteral("doc_title");
const QString kInterval = QStringLiteral("interval_months");
const QString kKind = QStringLiteral("kind");
const QString kSignPass = QStringLiteral("sign_pass");
const QString kSignMi = QStringLiteral("sign_mi");
const QString kCurrentVerifier = QStringLiteral("current_verifier");
const QString kSimulation = QStringLiteral("simulation");
// The lab server's keys, as the sender reads them.
const QString kServerHost = QString::fromLatin1(ServerPlace::kHostKey);
// These names come from ServerPlace rather than being spelled here, so both sides of the settings
// table use one definition.
const QString kServerPort = QString::fromLatin1(ServerPlace::kPortKey);
const QString kServerDatabase = QString::fromLatin1(ServerPlace::kDatabaseKey);
const QString kServerUser = QString::fromLatin1(ServerPlace::kUserKey);
const QString kServerSslMode = QString::fromLatin1(ServerPlace::kSslModeKey);
const QString kServerService = QString::fromLatin1(ServerPlace::kServiceKey);
const QString kTemperature = QStringLiteral("temperature");
const QString kPressure = QStringLiteral("pressure");
const QString kHumidity = QStringLiteral("humidity");
const QString kAccreditation = QStringLiteral("accreditation");
const QString kOwner = QStringLiteral("owner");
const QString kInstrumentDueDays = QStringLiteral("due.instrument_days");
const QString kStandardDueDays = QStringLiteral("due.standard_days");
const QString kNonWorkingDays = QStringLiteral("due.non_working_days");
const QString kWorkingDays = QStringLiteral("due.working_days");
const QString kAddress = QStringLiteral("address");
const QString kHead = QStringLiteral("head");
const QString kBenchMark = QStringLiteral("bench_mark");

// Deletes and then inserts, which leaves one row for the key whether or not it existed. It opens
// no transaction itself: callers wrap it in InTransaction, otherwise a failed insert would lose
// the old value.
void PutSetting(QSqlDatabase& db, const QString& key, const QString& value) {
    QSqlQuery del = Prepared(db, QStringLiteral("DELETE FROM lab_settings WHERE key = ?"));
    del.addBindValue(key);
    Exec(del);
    QSqlQuery ins =
        Prepared(db, QStringLiteral("INSERT INTO lab_settings(key, value) VALUES(?, ?)"));
    ins.addBindValue(key);
    ins.addBindValue(Str(value));
    Exec(ins);
}

// LoadLabData counts only "1" as true; any other stored text reads as false.
QString Flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// Serves the list of extra working days as well. An empty list gives an empty text that is still
// saved under its key, which is how LoadLabData tells "no days chosen" from "never saved".
QString NonWorkingDaysIso(const QList<QDate>& days) {
    QStringList iso;
    for (const QDate& d : days) iso << d.toString(Qt::ISODate);
    return iso.join(u',');
}

// Runs `body` in a transaction of its own, rolled back when it throws.
template <typename Body>
void InTransaction(QSqlDatabase& db, Body body) {
    // The body must not call another function built on InTransaction, since transactions on one
    // connection do not nest.
    if (!db.transaction()) throw ELabDataError(db.lastError().text());
    try {
        body();
    } catch (...) {
        // The rollback comes before the rethrow, so the caller gets the original exception with
        // the database already restored.
        db.rollback();
        throw;
    }
    if (!db.commit()) {
        // The reason is read before the rollback, which may replace the connection's last error
        // with its own.
        const QString reason = db.lastError().text();
        db.rollback();
        throw ELabDataError(reason);
    }
}

// Has no transaction of its own, so that SaveLabData can include it in a larger one and
// SaveConditions can wrap it alone.
void PutConditions(QSqlDatabase& db, const Conditions& c) {
    PutSetting(db, kTemperature, c.temperature);
    PutSetting(db, kPressure, c.pressure);
    PutSetting(db, kHumidity, c.humidity);
}

// Does not trim: a caller with typed text must do so first. Leading zeros are part of the number,
// so "12345678" is refused while "00012345678" passes.
bool IsSticker(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{11}$"));
    return digits.match(text).hasMatch();
}

// These texts are stored in record_amendments.field, and the sticker queries spell 'sticker' out
// in SQL. Changing one would make existing rows read back as another field, since AmendmentOfRow
// falls back to Lab.
const char* FieldKey(AmendedField f) {
    switch (f) {
        case AmendedField::Owner:
            return "owner";
        case AmendedField::Sticker:
            return "sticker";
        case AmendedField::ProtocolNumber:
            return "protocol_number";
        case AmendedField::CertificateNumber:
            return "certificate_number";
        case AmendedField::NoticeNumber:
            return "notice_number";
        case AmendedField::Lab:
            // Leaves the switch for the return below, which also gives the function a result for a
            // value outside the enumeration.
            break;
    }
    return "lab";
}

// Only appends; an earlier amendment is never changed or removed here. The insert names no seq,
// the column by which AmendmentsOf later restores the order. The record's existence and the
// value's form are for the caller to check.
void InsertAmendment(QSqlDatabase& db, const QString& recordId, AmendedField field,
                     const QString& value, const QString& by, qint64 atUtcMs,
                     const QString& reason) {
    QSqlQuery q = Prepared(db, QStringLiteral("INSERT INTO record_amendments(record_id, field, "
                                              "value, amended_by, amended_utc_ms, reason) "
                                              "VALUES(?, ?, ?, ?, ?, ?)"));
    q.addBindValue(Str(recordId));
    q.addBindValue(QString::fromLatin1(FieldKey(field)));
    q.addBindValue(Str(value));
    q.addBindValue(Str(by));
    q.addBindValue(atUtcMs);
    q.addBindValue(Str(reason));
    Exec(q);
}

bool RecordExists(QSqlDatabase& db, const QString& recordId) {
    QSqlQuery q = Prepared(db, QStringLiteral("SELECT 1 FROM records WHERE id = ?"));
    q.addBindValue(Str(recordId));
    Exec(q);
    return q.next();
}

// Whether any record holds `number`, in its own row or an amendment.
bool StickerHeld(QSqlDatabase& db, const QString& number) {
    // Replaced numbers stay held. If a record was written with 00000000005 and amended to
    // 00000000006, both rows remain, so neither number can be given out again.
    QSqlQuery q = Prepared(
        db, QStringLiteral("SELECT 1 FROM record_lab WHERE sticker = ? UNION ALL SELECT 1 FROM "
                           "record_amendments WHERE field = 'sticker' AND value = ?"));
    // Bound twice, once for each half of the UNION.
    q.addBindValue(number);
    q.addBindValue(number);
    Exec(q);
    return q.next();
}

}  // namespace

// Pads with zeros to eleven digits: 12345678 becomes 00012345678. A value above kLastSticker would
// come out longer, so callers keep within that limit.
QString StickerText(qint64 n) { return QStringLiteral("%1").arg(n, 11, 10, QLatin1Char('0')); }

// The number of the roll's final sticker, or empty for a roll that cannot exist; callers use the
// empty text as the test for a bad roll. A roll from 00000000001 with count 500 ends at
// 00000000500, hence the minus one.
QString StickerRoll::Last() const {
    // Limiting the count before the addition keeps the sum below two hundred thousand million, far
    // inside qint64.
    if (!IsSticker(first) || count < 1 || count > kLastSticker) return {};
    const qint64 last = first.toLongLong() + count - 1;
    // A first number of 99999999999 allows a count of 1 only; with 2 the run would end at
    // 100000000000.
    if (last > kLastSticker) return {};
    return StickerText(last);
}

// Reads seven columns starting at c: id, kind, name, type number, serial number, standard number,
// valid until. Both SELECTs that feed it must keep this order. It leaves inUse alone; LoadLabData
// takes that from an eighth column and ReadRecordLab sets it to true.
Means MeansOfRow(const QSqlQuery& m, int c) {
    Means means;
    means.id = m.value(c).toString();
    means.kind = m.value(c + 1).toInt() == 1 ? MeansKind::Standard : MeansKind::Instrument;
    means.name = m.value(c + 2).toString();
    means.typeNumber = m.value(c + 3).toString();
    means.serialNumber = m.value(c + 4).toString();
    means.standardNumber = m.value(c + 5).toString();
    means.validUntil = QDate::fromString(m.value(c + 6).toString(), Qt::ISODate);
    return means;
}

// Copies the settings as they stand, so that later edits of the lab data do not reach records
// already taken. No sticker is set here, as it belongs to a single record and not to the
// laboratory.
LabSnapshot SnapshotOf(const LabData& lab) {
    LabSnapshot s;
    s.organisation = lab.organisation;
    s.typeNumber = lab.typeNumber;
    s.modification = lab.modification;
    s.signCipher = lab.signCipher;
    s.docTitle = lab.docTitle;
    s.intervalMonths = lab.intervalMonths;
    s.kind = lab.kind;
    s.signPass = lab.signPass;
    s.signMi = lab.signMi;
    s.verifier = lab.currentVerifier;
    // Only means marked as in use enter the snapshot, which is why neither the record's rows nor
    // the JSON form stores that mark.
    for (const Means& m : lab.means)
        if (m.inUse) s.means.append(m);
    s.simulation = lab.simulation;
    s.conditions = lab.conditions;
    s.accreditation = lab.accreditation;
    s.owner = lab.owner;
    return s;
}

// Returns the message to show, or nothing when the value is accepted. Trimming is for the check
// only: a caller that stores the text must trim it again, as AmendOwner does. The two tables are
// searched first and the switch handles fields with rules of their own.
std::optional<QString> CheckField(LabField field, const QString& raw) {
    const QString text = raw.trimmed();
    for (const LengthRule& rule : kLengthRules) {
        if (rule.field != field) continue;
        // Text of spaces alone counts as empty after the trim and is refused. The size counts
        // UTF-16 units, not bytes.
        if (text.isEmpty() || text.size() > rule.max) return QString::fromUtf8(rule.message);
        return std::nullopt;
    }
    for (const NumberRule& rule : kNumberRules) {
        if (rule.field != field) continue;
        static const QRegularExpression number(QStringLiteral("^-?\\d{1,3}([.,]\\d{1,2})?$"));
        bool ok = false;
        const double value = QString(text).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
        // Form and range are both needed: for a temperature, "-51" has the right form but lies
        // below -50.
        if (!number.match(text).hasMatch() || !ok || value < rule.min || value > rule.max)
            return QString::fromUtf8(rule.message);
        return std::nullopt;
    }
    switch (field) {
        case LabField::SignCipher: {
            // The range А-Я does not contain Ё, which lies outside it in Unicode. Lower-case
            // letters are refused as well.
            static const QRegularExpression cipher(QStringLiteral("^[А-Я]{1,3}$"));
            if (!cipher.match(text).hasMatch()) return kCipherRule;
            return std::nullopt;
        }
        case LabField::IntervalMonths: {
            static const QRegularExpression digits(QStringLiteral("^\\d{1,3}$"));
            const int months = text.toInt();
            // toInt gives 0 for text it cannot read, and the pattern also keeps out signed forms
            // such as "+12" that toInt would accept.
            if (!digits.match(text).hasMatch() || months < 1 || months > 120) return kIntervalRule;
            return std::nullopt;
        }
        case LabField::MeansValidUntil:
            // Dates that do not exist are refused too: 31.02.2026 matches the pattern in
            // ParseDayMonthYear but yields an invalid QDate.
            if (!ParseDayMonthYear(text).isValid()) return kValidUntilRule;
            return std::nullopt;
        case LabField::StickerNumber:
            // The text was trimmed above, so spaces around a typed number do no harm here.
            if (!IsSticker(text)) return kStickerRule;
            return std::nullopt;
        case LabField::StickerCount: {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,11}$"));
            // Eleven digits always fit qint64. Only the count itself is judged here; whether the
            // run passes the last possible number depends on its first number and is found by
            // CheckRolls.
            if (!digits.match(text).hasMatch() || text.toLongLong() < 1) return kCountRule;
            return std::nullopt;
        }
        case LabField::BenchMark: {
            // Letters and digits only: the mark ends a number and a file name.
            static const QRegularExpression mark(QStringLiteral("^[0-9A-Za-zА-ЯЁа-яё]{1,8}$"));
            if (!mark.match(text).hasMatch())
                return QStringLiteral("Обозначение стенда: от 1 до 8 букв и цифр, например С2.");
            return std::nullopt;
        }
        // Table fields have already returned above, so what arrives here is a field without a
        // rule, and it is accepted.
        default:
            break;
    }
    return std::nullopt;
}

// Returns the first refusal only, so the order of the checks decides which message the user sees.
// The air conditions are not covered; CheckConditions does that separately.
std::optional<QString> CheckLabData(const LabData& lab) {
    // The interval is turned back into text so that its range is kept in one place, CheckField.
    const std::pair<LabField, QString> fields[] = {
        {LabField::Organisation, lab.organisation},
        {LabField::TypeNumber, lab.typeNumber},
        {LabField::Modification, lab.modification},
        {LabField::SignCipher, lab.signCipher},
        {LabField::DocTitle, lab.docTitle},
        {LabField::IntervalMonths, QString::number(lab.intervalMonths)},
    };
    for (const auto& [field, text] : fields)
        if (auto refusal = CheckField(field, text)) return refusal;
    // Older lab data has no accreditation number yet; one typed is checked.
    if (!lab.accreditation.isEmpty())
        if (auto refusal = CheckField(LabField::Accreditation, lab.accreditation)) return refusal;
    // An empty bench mark is allowed; only one that was typed is checked.
    if (!lab.benchMark.isEmpty())
        if (auto refusal = CheckField(LabField::BenchMark, lab.benchMark)) return refusal;
    // Rolls are judged as a whole list, because two valid rolls may still overlap.
    if (auto refusal = CheckRolls(lab.rolls)) return refusal;
    for (const QString& v : lab.verifiers)
        if (auto refusal = CheckField(LabField::VerifierName, v)) return refusal;
    // Also refuses an empty list of verifiers, which contains nobody. The comparison is exact, so
    // case and spaces count.
    if (!lab.verifiers.contains(lab.currentVerifier))
        return QStringLiteral("Поверитель у стенда: выберите его из списка поверителей.");
    for (const Means& m : lab.means) {
        if (auto refusal = CheckField(LabField::MeansName, m.name)) return refusal;
        // An instrument is identified by type and serial number, a standard by its registration
        // number. RecordsTakenWithMeans searches by the same numbers, so the ones for its kind
        // must be present.
        if (m.kind == MeansKind::Instrument) {
            if (auto refusal = CheckField(LabField::MeansTypeNumber, m.typeNumber)) return refusal;
            if (auto refusal = CheckField(LabField::MeansSerialNumber, m.serialNumber))
                return refusal;
        } else if (auto refusal = CheckField(LabField::MeansStandardNumber, m.standardNumber)) {
            return refusal;
        }
        // Applies to means that are not in use as well, since the loop does not look at that mark.
        if (!m.validUntil.isValid()) return kValidUntilRule;
    }
    // Searches the non-working days by halves, so lab.nonWorkingDays must already be sorted, as
    // LoadLabData and ParseNonWorkingDays leave it.
    return CheckDeadlineSettings(lab);
}

// Checks the three readings in order and stops at the first refusal. Point and comma are both
// accepted; NormalisedNumber gives the form with a comma.
std::optional<QString> CheckConditions(const Conditions& c) {
    const std::pair<LabField, QString> fields[] = {{LabField::Temperature, c.temperature},
                                                   {LabField::Pressure, c.pressure},
                                                   {LabField::Humidity, c.humidity}};
    for (const auto& [field, text] : fields)
        if (auto refusal = CheckField(field, text)) return refusal;
    return std::nullopt;
}

// Checks each roll alone, then sorts a copy by first number and compares neighbours. That is
// enough to find an overlap: if each roll starts after the one before it ends, no two can share a
// number. The caller's order is left as it was.
std::optional<QString> CheckRolls(const QList<StickerRoll>& rolls) {
    QList<StickerRoll> sorted;
    for (const StickerRoll& r : rolls) {
        if (auto refusal = CheckField(LabField::StickerNumber, r.first)) return refusal;
        // Last() is also empty when the run would pass kLastSticker, the part of the count rule
        // that CheckField cannot see.
        if (r.Last().isEmpty()) return kCountRule;
        sorted.append(r);
    }
    // Comparing the texts is enough, as each first number has passed the eleven-digit check.
    std::sort(sorted.begin(), sorted.end(),
              [](const StickerRoll& a, const StickerRoll& b) { return a.first < b.first; });
    for (qsizetype i = 1; i < sorted.size(); ++i) {
        // The last number belongs to its roll, so equality is an overlap. A roll from 00000000001
        // with count 100 ends at 00000000100; the next may start at 00000000101 but not at
        // 00000000100.
        if (sorted[i].first <= sorted[i - 1].Last())
            return QStringLiteral("Рулоны наклеек пересекаются: %1–%2 и %3–%4.")
                .arg(sorted[i - 1].first, sorted[i - 1].Last(), sorted[i].first, sorted[i].Last());
    }
    return std::nullopt;
}

// Gives typed readings one form with a decimal comma: " 21.5 " becomes "21,5". It does not check
// that the text is a number.
QString NormalisedNumber(const QString& text) {
    QString n = text.trimmed();
    n.replace(QLatin1Char('.'), QLatin1Char(','));
    return n;
}

QDate ParseDayMonthYear(const QString& text) {
    // D.M.YYYY with or without leading zeros, or DDMMYYYY without points.
    static const QRegularExpression dmy(
        QStringLiteral("^(?:(\\d{1,2})\\.(\\d{1,2})\\.(\\d{4})|(\\d{2})(\\d{2})(\\d{4}))$"));
    // The whole trimmed text must match, so a date with anything before or after it is refused.
    const auto m = dmy.match(text.trimmed());
    if (!m.hasMatch()) return {};
    // The form with points fills groups 1 to 3, the one without fills groups 4 to 6. "1.2.2026"
    // therefore starts at group 1 and "01022026" at group 4, and both give 1 February 2026.
    const int first = m.capturedLength(1) ? 1 : 4;
    // QDate takes year, month, day, so the groups are read backwards. A day that does not exist
    // gives an invalid date, which callers treat like text that did not match.
    return QDate(m.captured(first + 2).toInt(), m.captured(first + 1).toInt(),
                 m.captured(first).toInt());
}

// Writes no leading zeros, so 1 February 2026 is "1.2.2026", a form ParseDayMonthYear reads back.
QString DayMonthYear(const QDate& date) {
    return QStringLiteral("%1.%2.%3").arg(date.day()).arg(date.month()).arg(date.year());
}

// Describes the means in use whose term ended before the given day.
QStringList MeansExpiredOn(const QList<Means>& means, const QDate& day) {
    QStringList expired;
    for (const Means& m : means) {
        // The last day still counts as valid: a means good until 31.12.2026 expires on 1.1.2027.
        // Means without a valid date are passed over, not reported as expired.
        if (!m.inUse || !m.validUntil.isValid() || m.validUntil >= day) continue;
        // The three texts are put in by one call to arg, so a "%1" inside a name is not taken for
        // a placeholder.
        expired << QStringLiteral("%1 № %2 (действителен до %3)")
                       .arg(m.name, m.Number(), DayMonthYear(m.validUntil));
    }
    return expired;
}

// True from kMeansDueSoonDays before the last day up to and including that day. After it the
// difference is negative and the answer is false; such means are for MeansExpiredOn.
bool MeansDueSoon(const QDate& validUntil, const QDate& today) {
    if (!validUntil.isValid() || !today.isValid()) return false;
    const qint64 left = today.daysTo(validUntil);
    return left >= 0 && left <= kMeansDueSoonDays;
}

QString DueSoonText(const QDate& validUntil) {
    return QStringLiteral("Срок поверки истекает: действителен до %1").arg(DayMonthYear(validUntil));
}

// Pairs the rests found by StickersLeft with the rolls they came from, giving one count per roll
// in the order of the rolls. A used-up roll has no entry in `left` and gets 0. For a roll from
// 00000000001 to 00000000100 and a rest starting at 00000000041 with count 60, the result is 60.
QList<qint64> LeftInEachRoll(const QList<StickerRoll>& rolls, const QList<StickerRoll>& left) {
    QList<qint64> counts;
    for (const StickerRoll& roll : rolls) {
        // Empty for a roll that cannot exist; such a roll keeps the count 0, so the result still
        // lines up with `rolls`.
        const QString last = roll.Last();
        qint64 count = 0;
        // Fixed-width digits: text order is number order.
        for (const StickerRoll& l : left)
            if (!last.isEmpty() && l.first >= roll.first && l.first <= last) count = l.count;
        counts.append(count);
    }
    return counts;
}

// Each roll's rest begins after the highest number already used in it, so numbers skipped lower
// down are not offered again. With 10 and 40 used in a roll of 1 to 100, the rest is 41 to 100. A
// fully used roll is left out of the result.
QList<StickerRoll> StickersLeft(QSqlDatabase& db) {
    QList<StickerRoll> left;
    for (const StickerRoll& roll : LoadLabData(db).rolls) {
        const QString last = roll.Last();
        // A roll whose end cannot be worked out has no range to search.
        if (last.isEmpty()) continue;
        // Fixed-width digits: text order is number order. The marks of
        // numbers given (kStickerGivenKey) count as used: they outlive the
        // records of a database set aside as damaged.
        QSqlQuery q = Prepared(
            db, QStringLiteral("SELECT MAX(n) FROM (SELECT sticker AS n FROM record_lab WHERE "
                               "sticker BETWEEN ? AND ? UNION ALL SELECT value AS n FROM "
                               "record_amendments WHERE field = 'sticker' AND value BETWEEN ? "
                               "AND ? UNION ALL SELECT value AS n FROM lab_settings WHERE "
                               "substr(key, 1, 14) = 'sticker.given.' AND value BETWEEN ? AND ?)"));
        // The query has three ranges (record rows, amendments, given marks), each taking the same
        // first and last number.
        for (int i = 0; i < 3; ++i) {
            q.addBindValue(roll.first);
            q.addBindValue(last);
        }
        Exec(q);
        // MAX over no rows still returns one row holding NULL, so the null test is what recognises
        // an untouched roll, which is kept whole.
        if (!q.next() || q.value(0).isNull()) {
            left.append(roll);
            continue;
        }
        const QString used = q.value(0).toString();
        // When the highest used number is the last one, nothing remains. Otherwise the count is
        // last minus used: 100 - 40 = 60, starting at 41.
        if (used < last)
            left.append(StickerRoll{StickerText(used.toLongLong() + 1),
                                    last.toLongLong() - used.toLongLong()});
    }
    return left;
}

// The order by seq matters: ApplyAmendment lets a later entry replace an earlier one.
QList<Amendment> AmendmentsOf(QSqlDatabase& db, const QString& recordId) {
    QSqlQuery q = Prepared(db, QStringLiteral("SELECT field, value, amended_by, amended_utc_ms, "
                                              "reason FROM record_amendments WHERE record_id = ? "
                                              "ORDER BY seq"));
    q.addBindValue(Str(recordId));
    Exec(q);
    QList<Amendment> found;
    while (q.next()) found.append(AmendmentOfRow(q));
    return found;
}

// Reads field, value, amended_by, amended_utc_ms and reason from column c on, so it can also serve
// a query with other columns in front.
Amendment AmendmentOfRow(const QSqlQuery& row, int c) {
    Amendment a;
    const QString field = row.value(c).toString();
    // The starting value for 'lab' and for any key not matched below. ApplyAmendment ignores a Lab
    // value that is not a JSON object.
    a.field = AmendedField::Lab;
    // A new AmendedField must be added to this list as well as to FieldKey, or its rows will read
    // back as Lab.
    for (AmendedField f : {AmendedField::Owner, AmendedField::Sticker, AmendedField::ProtocolNumber,
                           AmendedField::CertificateNumber, AmendedField::NoticeNumber})
        if (field == QLatin1String(FieldKey(f))) a.field = f;
    a.value = row.value(c + 1).toString();
    a.by = row.value(c + 2).toString();
    a.atUtcMs = row.value(c + 3).toLongLong();
    a.reason = row.value(c + 4).toString();
    return a;
}

// Gives the same owner to all the listed records, or to none of them: one missing record undoes
// the whole batch. The value is checked before the transaction is opened.
void AmendOwner(QSqlDatabase& db, const QStringList& recordIds, const QString& owner,
                const QString& by, qint64 atUtcMs) {
    if (auto refusal = CheckField(LabField::Owner, owner)) throw ELabDataError(*refusal);
    InTransaction(db, [&] {
        for (const QString& id : recordIds) {
            // Throwing inside the body makes InTransaction roll back the amendments already
            // inserted for earlier ids.
            if (!RecordExists(db, id))
                throw ELabDataError(QStringLiteral("Нет записи %1.").arg(id));
            InsertAmendment(db, id, AmendedField::Owner, owner.trimmed(), by, atUtcMs, {});
        }
    });
}

// Gives a record its first sticker or replaces a spoiled one. The checks run in the same
// transaction as the insert, after the number's form has been checked.
void AmendSticker(QSqlDatabase& db, const QString& recordId, const QString& number,
                  const QString& by, qint64 atUtcMs, const QString& reason) {
    const QString n = number.trimmed();
    if (auto refusal = CheckField(LabField::StickerNumber, n)) throw ELabDataError(*refusal);
    InTransaction(db, [&] {
        if (!RecordExists(db, recordId))
            throw ELabDataError(QStringLiteral("Нет записи %1.").arg(recordId));
        // Looks at the record with its amendments applied, since the sticker may have come from an
        // earlier amendment and not from the record's own row.
        const std::optional<LabSnapshot> held = EffectiveRecordLab(db, recordId);
        // A first sticker needs no reason; replacing one does, and a reason made of spaces counts
        // as none.
        if (held && !held->sticker.isEmpty() && reason.trimmed().isEmpty())
            throw ELabDataError(QStringLiteral(
                "Номер наклейки заменяется только с причиной (наклейка испорчена)."));
        // A number this record itself has or had is also held, so entering the same number again
        // is refused.
        if (StickerHeld(db, n))
            throw ELabDataError(QStringLiteral("Номер наклейки %1 уже занят.").arg(n));
        InsertAmendment(db, recordId, AmendedField::Sticker, n, by, atUtcMs, reason.trimmed());
    });
}

// Makes the checks on the number that AmendSticker makes, without writing, so a form can warn
// early. AmendSticker repeats them when it writes, because the number may have been taken in
// between.
std::optional<QString> StickerRefusal(QSqlDatabase& db, const QString& number) {
    const QString n = number.trimmed();
    if (auto refusal = CheckField(LabField::StickerNumber, n)) return refusal;
    if (StickerHeld(db, n)) return QStringLiteral("Номер наклейки %1 уже занят.").arg(n);
    return std::nullopt;
}

// Consecutive numbers from `first` on, or an empty list when the first number is malformed, the
// count is below 1 or the run passes the last possible number. It does not ask whether the numbers
// are free; StickerSeriesRefusal does.
QStringList StickerSeries(const QString& first, qsizetype count) {
    const QString n = first.trimmed();
    // CheckField returns a value when it refuses, so a filled optional here means a bad number.
    if (CheckField(LabField::StickerNumber, n) || count < 1) return {};
    const qint64 from = n.toLongLong();
    // The last number is first plus count minus one: three stickers from 99999999998 would need
    // 100000000000, so none are given.
    if (from + count - 1 > kLastSticker) return {};
    QStringList numbers;
    numbers.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        numbers << StickerText(from + i);
    return numbers;
}

// Checks in three steps: the form of the first number, room for the whole run, and then whether
// each number is free.
std::optional<QString> StickerSeriesRefusal(QSqlDatabase& db, const QString& first,
                                            qsizetype count) {
    const QString n = first.trimmed();
    if (auto refusal = CheckField(LabField::StickerNumber, n)) return refusal;
    const QStringList numbers = StickerSeries(n, count);
    // The first number has already passed its check, so an empty series means a count below 1 or a
    // run past the last number.
    if (numbers.isEmpty())
        return QStringLiteral(
                   "От номера %1 нет %2 номеров наклеек: номер наклейки — ровно 11 цифр.")
            .arg(n)
            .arg(count);
    QStringList held;
    // Goes through the whole series instead of stopping at the first clash, so the message can
    // list each number that is taken.
    for (const QString& number : numbers)
        if (StickerHeld(db, number)) held << number;
    if (held.isEmpty()) return std::nullopt;
    return QStringLiteral("Номера наклеек уже заняты: %1.").arg(held.join(QStringLiteral(", ")));
}

// Hands out consecutive stickers in the order of recordIds: three records from 00000000010 get 10,
// 11 and 12 in that order. Either every record gets its number or none does. An empty list is
// refused, because a series of 0 has no numbers.
void AmendStickers(QSqlDatabase& db, const QStringList& recordIds, const QString& first,
                   const QString& by, qint64 atUtcMs) {
    InTransaction(db, [&] {
        // Asked inside the transaction that writes the numbers, and before any of them is
        // inserted.
        if (auto refusal = StickerSeriesRefusal(db, first, recordIds.size()))
            throw ELabDataError(*refusal);
        const QStringList numbers = StickerSeries(first, recordIds.size());
        for (qsizetype i = 0; i < recordIds.size(); ++i) {
            const QString& id = recordIds[i];
            if (!RecordExists(db, id)) throw ELabDataError(QStringLiteral("Нет записи %1.").arg(id));
            // Read anew for each record, so an id listed twice is caught: the second time it
            // already has the sticker inserted a moment before.
            const std::optional<LabSnapshot> held = EffectiveRecordLab(db, id);
            // A batch never replaces stickers; that needs AmendSticker with a reason for the
            // single record.
            if (held && !held->sticker.isEmpty())
                throw ELabDataError(
                    QStringLiteral("У записи уже есть наклейка %1: испорченная заменяется "
                                   "по одной записи, с причиной.")
                        .arg(held->sticker));
            InsertAmendment(db, id, AmendedField::Sticker, numbers[i], by, atUtcMs, {});
        }
    });
}

// Stores the whole snapshot as JSON in one amendment and leaves the original record_lab row as it
// is. The snapshot's fields are not checked here.
void AmendLab(QSqlDatabase& db, const QString& recordId, const LabSnapshot& snapshot,
              const QString& by, qint64 atUtcMs) {
    InTransaction(db, [&] {
        if (!RecordExists(db, recordId))
            throw ELabDataError(QStringLiteral("Нет записи %1.").arg(recordId));
        InsertAmendment(db, recordId, AmendedField::Lab, SnapshotJson(snapshot), by, atUtcMs, {});
    });
}

// Applies one amendment to the state built so far. Calls must follow the order of the amendments,
// because Owner and Sticker overwrite and Lab replaces nearly everything.
void ApplyAmendment(std::optional<LabSnapshot>& s, const Amendment& a) {
    switch (a.field) {
        case AmendedField::Lab:
            // Text that is not a JSON object leaves the state as it was.
            if (std::optional<LabSnapshot> lab = SnapshotFromJson(a.value)) {
                // A sticker or owner already known outlives the replacement of the lab data; the
                // new snapshot's own values count only where there was none. A later Owner or
                // Sticker amendment can still change them.
                if (s && !s->sticker.isEmpty()) lab->sticker = s->sticker;
                if (s && !s->owner.isEmpty()) lab->owner = s->owner;
                s = lab;
            }
            break;
        case AmendedField::Owner:
            // A record without lab data starts from a blank snapshot, so the amended value is not
            // lost.
            if (!s) s = LabSnapshot{};
            s->owner = a.value;
            break;
        case AmendedField::Sticker:
            if (!s) s = LabSnapshot{};
            s->sticker = a.value;
            break;
        case AmendedField::ProtocolNumber:
        case AmendedField::CertificateNumber:
        case AmendedField::NoticeNumber:
            // A document's number is no lab data.
            break;
    }
}

// Gives code outside this unit the same stored key that the database rows use.
QString AmendedFieldKey(AmendedField field) { return QString::fromLatin1(FieldKey(field)); }

// Writes a finished amendment as it stands, with its own author and time. It neither checks the
// record or the value nor opens a transaction; both are left to the caller.
void InsertRecordAmendment(QSqlDatabase& db, const QString& recordId, const Amendment& a) {
    InsertAmendment(db, recordId, a.field, a.value, a.by, a.atUtcMs, a.reason);
}

// The lab data a reader should see: the row stored with the record, then each amendment in order.
// The result is empty when there is no stored row and no amendment that supplies data.
std::optional<LabSnapshot> EffectiveRecordLab(QSqlDatabase& db, const QString& recordId) {
    std::optional<LabSnapshot> s = ReadRecordLab(db, recordId);
    for (const Amendment& a : AmendmentsOf(db, recordId)) ApplyAmendment(s, a);
    return s;
}

// The text kept as the value of a Lab amendment. SnapshotFromJson looks the same keys up by name,
// so a key renamed in one place only would read back as empty from stored amendments.
QString SnapshotJson(const LabSnapshot& s) {
    QJsonArray means;
    for (const Means& m : s.means)
        means.append(QJsonObject{{QStringLiteral("id"), m.id},
                                 {QStringLiteral("kind"), static_cast<int>(m.kind)},
                                 {QStringLiteral("name"), m.name},
                                 {QStringLiteral("typeNumber"), m.typeNumber},
                                 {QStringLiteral("serialNumber"), m.serialNumber},
                                 {QStringLiteral("standardNumber"), m.standardNumber},
                                 {QStringLiteral("validUntil"), Iso(m.validUntil)}});
    // Both kinds are written as integers, where the reader recognises 1 and takes anything else
    // for the other kind. An invalid date in the means above is written as an empty text.
    const QJsonObject o{
        {QStringLiteral("organisation"), s.organisation},
        {QStringLiteral("typeNumber"), s.typeNumber},
        {QStringLiteral("modification"), s.modification},
        {QStringLiteral("signCipher"), s.signCipher},
        {QStringLiteral("docTitle"), s.docTitle},
        {QStringLiteral("intervalMonths"), s.intervalMonths},
        {QStringLiteral("kind"), static_cast<int>(s.kind)},
        {QStringLiteral("signPass"), s.signPass},
        {QStringLiteral("signMi"), s.signMi},
        {QStringLiteral("verifier"), s.verifier},
        {QStringLiteral("means"), means},
        {QStringLiteral("simulation"), s.simulation},
        {QStringLiteral("temperature"), s.conditions.temperature},
        {QStringLiteral("pressure"), s.conditions.pressure},
        {QStringLiteral("humidity"), s.conditions.humidity},
        {QStringLiteral("accreditation"), s.accreditation},
        {QStringLiteral("owner"), s.owner},
        {QStringLiteral("sticker"), s.sticker},
    };
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Only text that is not a JSON object is refused. A missing key gives an empty text, 0 or false,
// so a snapshot saved before a field existed can still be read.
std::optional<LabSnapshot> SnapshotFromJson(const QString& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    auto text = [&](const char* key) { return o.value(QLatin1String(key)).toString(); };
    LabSnapshot s;
    s.organisation = text("organisation");
    s.typeNumber = text("typeNumber");
    s.modification = text("modification");
    s.signCipher = text("signCipher");
    s.docTitle = text("docTitle");
    s.intervalMonths = o.value(QLatin1String("intervalMonths")).toInt();
    // Only 1 means primary; a missing or different number is read as periodic.
    s.kind = o.value(QLatin1String("kind")).toInt() == 1 ? VerificationKind::Primary
                                                         : VerificationKind::Periodic;
    s.signPass = o.value(QLatin1String("signPass")).toBool();
    s.signMi = o.value(QLatin1String("signMi")).toBool();
    s.verifier = text("verifier");
    s.simulation = o.value(QLatin1String("simulation")).toBool();
    s.conditions = {text("temperature"), text("pressure"), text("humidity")};
    s.accreditation = text("accreditation");
    s.owner = text("owner");
    s.sticker = text("sticker");
    // A missing list reads as an empty array, which gives a snapshot without means.
    for (const QJsonValue& v : o.value(QLatin1String("means")).toArray()) {
        const QJsonObject m = v.toObject();
        Means means;
        means.id = m.value(QLatin1String("id")).toString();
        means.kind = m.value(QLatin1String("kind")).toInt() == 1 ? MeansKind::Standard
                                                                 : MeansKind::Instrument;
        means.name = m.value(QLatin1String("name")).toString();
        means.typeNumber = m.value(QLatin1String("typeNumber")).toString();
        means.serialNumber = m.value(QLatin1String("serialNumber")).toString();
        means.standardNumber = m.value(QLatin1String("standardNumber")).toString();
        means.validUntil =
            QDate::fromString(m.value(QLatin1String("validUntil")).toString(), Qt::ISODate);
        s.means.append(means);
    }
    return s;
}

// Builds the lab data from four tables. A setting without a row keeps the default that LabData
// gives it, so a new database and one saved before a setting existed both load.
LabData LoadLabData(QSqlDatabase& db) {
    LabData lab;
    QSqlQuery q = Prepared(db, QStringLiteral("SELECT key, value FROM lab_settings"));
    Exec(q);
    QHash<QString, QString> kv;
    while (q.next()) kv.insert(q.value(0).toString(), q.value(1).toString());
    // Writes to the field only when the key exists, so an absent row keeps the default while a
    // stored empty text replaces it.
    auto text = [&](const QString& key, QString& into) {
        if (kv.contains(key)) into = kv.value(key);
    };
    auto flag = [&](const QString& key, bool& into) {
        if (kv.contains(key)) into = kv.value(key) == QStringLiteral("1");
    };
    text(kOrganisation, lab.organisation);
    text(kTypeNumber, lab.typeNumber);
    text(kModification, lab.modification);
    text(kSignCipher, lab.signCipher);
    text(kDocTitle, lab.docTitle);
    if (kv.contains(kInterval)) lab.intervalMonths = kv.value(kInterval).toInt();
    if (kv.contains(kKind))
        lab.kind = kv.value(kKind) == QStringLiteral("1") ? VerificationKind::Primary
                                                          : VerificationKind::Periodic;
    flag(kSignPass, lab.signPass);
    flag(kSignMi, lab.signMi);
    text(kCurrentVerifier, lab.currentVerifier);
    flag(kSimulation, lab.simulation);
    text(kTemperature, lab.conditions.temperature);
    text(kPressure, lab.conditions.pressure);
    text(kHumidity, lab.conditions.humidity);
    text(kAccreditation, lab.accreditation);
    text(kOwner, lab.owner);
    text(kAddress, lab.address);
    text(kHead, lab.head);
    text(kBenchMark, lab.benchMark);
    text(kServerHost, lab.server.host);
    text(kServerPort, lab.server.port);
    text(kServerDatabase, lab.server.database);
    text(kServerUser, lab.server.user);
    text(kServerSslMode, lab.server.sslMode);
    text(kServerService, lab.server.service);
    if (kv.contains(kInstrumentDueDays))
        lab.instrumentDueDays = kv.value(kInstrumentDueDays).toInt();
    if (kv.contains(kStandardDueDays)) lab.standardDueDays = kv.value(kStandardDueDays).toInt();
    // The presence of the key decides, not its content: an empty saved list stays empty, and the
    // standard holidays appear only if nothing was ever saved.
    if (kv.contains(kNonWorkingDays)) {
        // Parts that are not valid ISO dates are dropped without an error.
        for (const QString& iso : kv.value(kNonWorkingDays).split(u',', Qt::SkipEmptyParts))
            if (const QDate d = QDate::fromString(iso, Qt::ISODate); d.isValid())
                lab.nonWorkingDays << d;
    } else {
        // Nothing kept yet: this year's holidays and the next's.
        lab.nonWorkingDays = DefaultNonWorkingDays(journal::LocalDateOf(journal::Now()).year);
    }
    // Sorted here because IsWorkingDay and CheckDeadlineSettings use binary search, which gives
    // wrong answers on an unsorted list.
    std::sort(lab.nonWorkingDays.begin(), lab.nonWorkingDays.end());
    // There is no default for this list; an absent key gives an empty text and so no dates.
    for (const QString& iso : kv.value(kWorkingDays).split(u',', Qt::SkipEmptyParts))
        if (const QDate d = QDate::fromString(iso, Qt::ISODate); d.isValid()) lab.workingDays << d;
    std::sort(lab.workingDays.begin(), lab.workingDays.end());

    QSqlQuery v =
        Prepared(db, QStringLiteral("SELECT name FROM lab_verifiers ORDER BY position"));
    Exec(v);
    while (v.next()) lab.verifiers << v.value(0).toString();

    // The first seven columns follow the order MeansOfRow expects, and in_use comes eighth.
    QSqlQuery m = Prepared(
        db, QStringLiteral("SELECT id, kind, name, type_number, serial_number, standard_number, "
                           "valid_until, in_use FROM lab_means ORDER BY position"));
    Exec(m);
    while (m.next()) {
        Means means = MeansOfRow(m);
        means.inUse = m.value(7).toInt() != 0;
        lab.means.append(means);
    }

    QSqlQuery r = Prepared(
        db, QStringLiteral("SELECT first, count FROM lab_sticker_rolls ORDER BY position"));
    Exec(r);
    while (r.next()) lab.rolls.append({r.value(0).toString(), r.value(1).toLongLong()});
    return lab;
}

// Replaces the stored lab data in one transaction, so a failure at any step keeps the old state
// whole. The values are written as given: CheckLabData is a separate step that is not run here.
void SaveLabData(QSqlDatabase& db, const LabData& lab) {
    InTransaction(db, [&] {
        // Only the keys listed here are replaced. Other rows of lab_settings, such as the
        // 'sticker.given.' marks that StickersLeft counts, are left untouched.
        const std::pair<QString, QString> settings[] = {
            {kOrganisation, lab.organisation},
            {kTypeNumber, lab.typeNumber},
            {kModification, lab.modification},
            {kSignCipher, lab.signCipher},
            {kDocTitle, lab.docTitle},
            {kInterval, QString::number(lab.intervalMonths)},
            {kKind, QString::number(static_cast<int>(lab.kind))},
            {kSignPass, Flag(lab.signPass)},
            {kSignMi, Flag(lab.signMi)},
            {kCurrentVerifier, lab.currentVerifier},
            {kSimulation, Flag(lab.simulation)},
            {kAccreditation, lab.accreditation},
            {kOwner, lab.owner},
            {kAddress, lab.address},
            {kHead, lab.head},
            {kBenchMark, lab.benchMark},
            {kServerHost, lab.server.host},
            {kServerPort, lab.server.port},
            {kServerDatabase, lab.server.database},
            {kServerUser, lab.server.user},
            {kServerSslMode, lab.server.sslMode},
            {kServerService, lab.server.service},
            {kInstrumentDueDays, QString::number(lab.instrumentDueDays)},
            {kStandardDueDays, QString::number(lab.standardDueDays)},
            {kNonWorkingDays, NonWorkingDaysIso(lab.nonWorkingDays)},
            {kWorkingDays, NonWorkingDaysIso(lab.workingDays)},
        };
        for (const auto& [key, value] : settings) PutSetting(db, key, value);
        PutConditions(db, lab.conditions);

        // Each of the three lists is emptied and written again, which covers removed, added and
        // reordered entries alike.
        ExecSql(db, QStringLiteral("DELETE FROM lab_verifiers"));
        // The position keeps the order of the list, by which LoadLabData sorts when reading.
        int position = 0;
        for (const QString& name : lab.verifiers) {
            QSqlQuery q = Prepared(
                db, QStringLiteral("INSERT INTO lab_verifiers(name, position) VALUES(?, ?)"));
            q.addBindValue(Str(name));
            q.addBindValue(position++);
            Exec(q);
        }

        ExecSql(db, QStringLiteral("DELETE FROM lab_means"));
        position = 0;
        for (const Means& m : lab.means) {
            QSqlQuery q = Prepared(
                db, QStringLiteral("INSERT INTO lab_means(id, position, kind, name, type_number, "
                                   "serial_number, standard_number, valid_until, in_use) "
                                   "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            // A new means gets its id here, and a known one keeps its own. The id is not written
            // back to `lab`, which is const, so a caller that needs it must load the data again.
            q.addBindValue(m.id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                          : m.id);
            q.addBindValue(position++);
            q.addBindValue(static_cast<int>(m.kind));
            q.addBindValue(Str(m.name));
            q.addBindValue(Str(m.typeNumber));
            q.addBindValue(Str(m.serialNumber));
            q.addBindValue(Str(m.standardNumber));
            q.addBindValue(Iso(m.validUntil));
            q.addBindValue(m.inUse ? 1 : 0);
            Exec(q);
        }

        ExecSql(db, QStringLiteral("DELETE FROM lab_sticker_rolls"));
        position = 0;
        for (const StickerRoll& roll : lab.rolls) {
            QSqlQuery q = Prepared(db, QStringLiteral("INSERT INTO lab_sticker_rolls(position, "
                                                      "first, count) VALUES(?, ?, ?)"));
            q.addBindValue(position++);
            q.addBindValue(Str(roll.first));
            q.addBindValue(roll.count);
            Exec(q);
        }
    });
}

// Saves the three readings together, so a failure cannot leave a mixture of old and new ones.
void SaveConditions(QSqlDatabase& db, const Conditions& conditions) {
    InTransaction(db, [&] { PutConditions(db, conditions); });
}

// Changes only the owner setting for the lab data; records already taken keep theirs unless
// AmendOwner is used.
void SaveOwner(QSqlDatabase& db, const QString& owner) {
    InTransaction(db, [&] { PutSetting(db, kOwner, owner.trimmed()); });
}

// One list of columns for both reading and writing. A prefix is put before each name for use in a
// join: "l." gives "l.organisation, l.type_number" and so on.
QString RecordLabColumns(const QString& prefix) {
    // In the order of LabSnapshot's fields, as SnapshotOfRow and
    // WriteRecordLab take them.
    static constexpr const char* kColumns[] = {
        "organisation", "type_number", "modification", "sign_cipher", "doc_title", "interval_months",
        "kind",         "sign_pass",   "sign_mi",      "verifier",    "simulation", "temperature",
        "pressure",     "humidity",    "accreditation", "owner",      "sticker"};
    QStringList columns;
    for (const char* c : kColumns) columns << prefix + QLatin1String(c);
    return columns.join(QStringLiteral(", "));
}

// Reads seventeen consecutive columns from `first` on, in the order of RecordLabColumns; a column
// added there must be added here and in WriteRecordLab. The means are in another table and are not
// filled in.
LabSnapshot SnapshotOfRow(const QSqlQuery& q, int first) {
    LabSnapshot s;
    const int c = first;
    s.organisation = q.value(c).toString();
    s.typeNumber = q.value(c + 1).toString();
    s.modification = q.value(c + 2).toString();
    s.signCipher = q.value(c + 3).toString();
    s.docTitle = q.value(c + 4).toString();
    s.intervalMonths = q.value(c + 5).toInt();
    s.kind = q.value(c + 6).toInt() == 1 ? VerificationKind::Primary : VerificationKind::Periodic;
    s.signPass = q.value(c + 7).toInt() != 0;
    s.signMi = q.value(c + 8).toInt() != 0;
    s.verifier = q.value(c + 9).toString();
    s.simulation = q.value(c + 10).toInt() != 0;
    s.conditions = {q.value(c + 11).toString(), q.value(c + 12).toString(), q.value(c + 13).toString()};
    s.accreditation = q.value(c + 14).toString();
    s.owner = q.value(c + 15).toString();
    s.sticker = q.value(c + 16).toString();
    return s;
}

// Reports database errors through the result and `error` instead of throwing. It opens no
// transaction, so rows written before a failure stay until the caller rolls back.
bool WriteRecordLab(QSqlDatabase& db, const QString& recordId, const LabSnapshot& s,
                    QString* error) {
    try {
        QSqlQuery q = Prepared(
            db, QStringLiteral("INSERT INTO record_lab(record_id, %1) "
                               "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                    .arg(RecordLabColumns()));
        // The record's id and the seventeen columns make eighteen values for eighteen
        // placeholders. They are bound by position, so two values swapped here would land silently
        // in each other's column.
        for (const QVariant& v :
             {QVariant(Str(recordId)), QVariant(Str(s.organisation)), QVariant(Str(s.typeNumber)),
              QVariant(Str(s.modification)), QVariant(Str(s.signCipher)), QVariant(Str(s.docTitle)),
              QVariant(s.intervalMonths), QVariant(static_cast<int>(s.kind)),
              QVariant(s.signPass ? 1 : 0), QVariant(s.signMi ? 1 : 0), QVariant(Str(s.verifier)),
              QVariant(s.simulation ? 1 : 0), QVariant(Str(s.conditions.temperature)),
              QVariant(Str(s.conditions.pressure)), QVariant(Str(s.conditions.humidity)),
              QVariant(Str(s.accreditation)), QVariant(Str(s.owner)), QVariant(Str(s.sticker))})
            q.addBindValue(v);
        Exec(q);
        // Keeps the order of the means in the snapshot, by which ReadRecordLab sorts.
        int position = 0;
        for (const Means& m : s.means) {
            QSqlQuery mq = Prepared(
                db, QStringLiteral("INSERT INTO record_lab_means(record_id, position, means_id, "
                                   "kind, name, type_number, serial_number, standard_number, "
                                   "valid_until) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            mq.addBindValue(Str(recordId));
            mq.addBindValue(position++);
            mq.addBindValue(Str(m.id));
            mq.addBindValue(static_cast<int>(m.kind));
            mq.addBindValue(Str(m.name));
            mq.addBindValue(Str(m.typeNumber));
            mq.addBindValue(Str(m.serialNumber));
            mq.addBindValue(Str(m.standardNumber));
            mq.addBindValue(Iso(m.validUntil));
            Exec(mq);
        }
    } catch (const ELabDataError& e) {
        // `error` may be null when the caller needs only the result.
        if (error) *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

// The lab data as first written with the record, without amendments; EffectiveRecordLab adds
// those. Empty when the record has no such row.
std::optional<LabSnapshot> ReadRecordLab(QSqlDatabase& db, const QString& recordId) {
    QSqlQuery q = Prepared(
        db, QStringLiteral("SELECT %1 FROM record_lab WHERE record_id = ?").arg(RecordLabColumns()));
    q.addBindValue(Str(recordId));
    Exec(q);
    if (!q.next()) return std::nullopt;
    LabSnapshot s = SnapshotOfRow(q);

    QSqlQuery m = Prepared(
        db, QStringLiteral("SELECT means_id, kind, name, type_number, serial_number, "
                           "standard_number, valid_until FROM record_lab_means "
                           "WHERE record_id = ? ORDER BY position"));
    m.addBindValue(Str(recordId));
    Exec(m);
    while (m.next()) {
        Means means = MeansOfRow(m);
        // The table has no such column: SnapshotOf copies only means in use, so each one read back
        // was in use.
        means.inUse = true;
        s.means.append(means);
    }
    return s;
}

// Finds the records taken with a given means between two report dates, both included. Annulled
// records are listed too and marked as such.
QList<RecalledRecord> RecordsTakenWithMeans(QSqlDatabase& db, const Means& means,
                                            const QDate& from, const QDate& to) {
    // A means is known by its numbers, not by its row: one deleted from the
    // lab data and entered again is still the same instrument.
    const QString match =
        means.kind == MeansKind::Standard
            ? QStringLiteral("m.kind = 1 AND m.standard_number = ?")
            : QStringLiteral("m.kind = 0 AND m.type_number = ? AND m.serial_number = ?");
    // EXISTS lists a record once even if several of its means rows match. The dates are compared
    // as ISO text, whose order is the order of the calendar.
    QSqlQuery q = Prepared(
        db, QStringLiteral("SELECT r.seq, r.id, r.report_date, r.device_number, r.verdict, "
                           "(SELECT COUNT(*) FROM annulments a WHERE a.record_id = r.id) "
                           "FROM records r WHERE r.report_date >= ? AND r.report_date <= ? "
                           "AND EXISTS (SELECT 1 FROM record_lab_means m "
                           "WHERE m.record_id = r.id AND ") +
                match + QStringLiteral(") ORDER BY r.seq"));
    q.addBindValue(Iso(from));
    q.addBindValue(Iso(to));
    // The number of bound values must follow the condition chosen above: one for a standard, two
    // for an instrument. They come after the dates because their placeholders do.
    if (means.kind == MeansKind::Standard) {
        q.addBindValue(means.standardNumber);
    } else {
        q.addBindValue(means.typeNumber);
        q.addBindValue(means.serialNumber);
    }
    Exec(q);
    QList<RecalledRecord> found;
    while (q.next()) {
        RecalledRecord r;
        r.seq = q.value(0).toLongLong();
        r.recordId = q.value(1).toString();
        r.reportDate = QDate::fromString(q.value(2).toString(), Qt::ISODate);
        r.deviceNumber = q.value(3).toString();
        // Only a stored verdict of 1 counts as fit.
        r.fit = q.value(4).toInt() == 1;
        r.annulled = q.value(5).toInt() > 0;
        found.append(r);
    }
    return found;
}

// The fixed holidays of one year in ascending order, fourteen in all: 1 to 8 January and six
// single days. Weekends are left to IsWorkingDay.
QList<QDate> LabourCodeHolidays(int year) {
    QList<QDate> days;
    for (int day = 1; day <= 8; ++day) days << QDate(year, 1, day);
    days << QDate(year, 2, 23) << QDate(year, 3, 8) << QDate(year, 5, 1) << QDate(year, 5, 9)
         << QDate(year, 6, 12) << QDate(year, 11, 4);
    return days;
}

// Two years are needed because a term that starts late in December runs on into January. Both
// halves are ascending, so the joined list is sorted.
QList<QDate> DefaultNonWorkingDays(int year) {
    return LabourCodeHolidays(year) + LabourCodeHolidays(year + 1);
}

// Both lists must be sorted. The list of working days is asked first and wins, so a Saturday named
// there is a working day; otherwise a day must fall on Monday to Friday and not be listed as
// non-working.
bool IsWorkingDay(const QDate& day, const QList<QDate>& nonWorking, const QList<QDate>& working) {
    if (std::binary_search(working.begin(), working.end(), day)) return true;
    return day.dayOfWeek() <= 5 && !std::binary_search(nonWorking.begin(), nonWorking.end(), day);
}

// Counting starts the day after verification. With no holidays listed, one working day from a
// Friday ends on Monday and three end on Wednesday. A count of 0 or less returns the day of
// verification itself.
QDate DueDate(const QDate& verified, int workingDays, const QList<QDate>& nonWorking,
              const QList<QDate>& working) {
    if (!verified.isValid()) return {};
    QDate day = verified;
    for (int counted = 0; counted < workingDays;) {
        day = day.addDays(1);
        if (IsWorkingDay(day, nonWorking, working)) ++counted;
    }
    return day;
}

// Leaves out `from` and includes `to`, the same way DueDate counts, so the days from a
// verification to its due date equal the term. If `to` is not later than `from`, the result is 0.
int WorkingDaysAfter(const QDate& from, const QDate& to, const QList<QDate>& nonWorking,
                     const QList<QDate>& working) {
    int count = 0;
    for (QDate day = from.addDays(1); day <= to; day = day.addDays(1))
        if (IsWorkingDay(day, nonWorking, working)) ++count;
    return count;
}

// Reads dates divided by spaces, commas, semicolons or line breaks. The first part that is no date
// stops the reading and is handed back through `bad`, which may be null. Empty text gives an empty
// list, not a refusal.
std::optional<QList<QDate>> ParseNonWorkingDays(const QString& text, QString* bad) {
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    QList<QDate> days;
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        const QDate d = ParseDayMonthYear(part);
        if (!d.isValid()) {
            if (bad) *bad = part;
            return std::nullopt;
        }
        days << d;
    }
    // Sorting comes first because unique removes only neighbouring repeats, and the searches need
    // the order anyway. "9.5.2026; 1.5.2026, 09.05.2026" gives 1.5.2026 and 9.5.2026.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

// Writes the list in a form that ParseNonWorkingDays reads back.
QString NonWorkingDaysText(const QList<QDate>& days) {
    QStringList texts;
    for (const QDate& d : days) texts << DayMonthYear(d);
    return texts.join(QStringLiteral(", "));
}

// Both terms must lie from 1 to 250, limits included. The last check searches by halves, so the
// list of non-working days has to be sorted.
std::optional<QString> CheckDeadlineSettings(const LabData& lab) {
    // A year has about 250 working days; more is a typing slip.
    constexpr int kMostDays = 250;
    if (lab.instrumentDueDays < 1 || lab.instrumentDueDays > kMostDays)
        return QStringLiteral(
            "Срок передачи во ФГИС для СИ: целое число рабочих дней от 1 до 250.");
    if (lab.standardDueDays < 1 || lab.standardDueDays > kMostDays)
        return QStringLiteral(
            "Срок передачи во ФГИС для эталонов: целое число рабочих дней от 1 до 250.");
    // IsWorkingDay would quietly let the working list win, so a day found in both lists is refused
    // and the user has to choose.
    for (const QDate& d : lab.workingDays)
        if (std::binary_search(lab.nonWorkingDays.begin(), lab.nonWorkingDays.end(), d))
            return QStringLiteral(
                       "День %1 указан и нерабочим, и рабочим: оставьте его в одном "
                       "списке.")
                .arg(DayMonthYear(d));
    return std::nullopt;
}

namespace {

// Other takes in digits and letters of other alphabets, which do not count towards a mixture.
enum class Script { Other, Cyrillic, Latin };

Script ScriptOf(QChar c) {
    if (!c.isLetter()) return Script::Other;
    switch (c.script()) {
        case QChar::Script_Cyrillic:
            return Script::Cyrillic;
        case QChar::Script_Latin:
            return Script::Latin;
        default:
            return Script::Other;
    }
}

}  // namespace

// Points out Cyrillic and Latin letters mixed within one group of letters and digits, as
// look-alike letters are hard to see. Groups divided by a point, hyphen or space are judged
// separately, so a Latin group beside a Cyrillic one is accepted. For "СТ1C" with a Latin last
// letter the note shows "СТ1[C]".
std::optional<QString> MixedLettersNote(const QString& what, const QString& text,
                                        bool standardNumber) {
    const QString t = text.trimmed();
    QString marked;
    bool mixed = false;
    bool latinMarked = false;
    for (qsizetype i = 0; i < t.size();) {
        // Separators are copied unchanged and end the current group.
        if (!t[i].isLetterOrNumber()) {
            marked += t[i++];
            continue;
        }
        qsizetype end = i;
        int cyrillic = 0;
        int latin = 0;
        for (; end < t.size() && t[end].isLetterOrNumber(); ++end) {
            const Script s = ScriptOf(t[end]);
            // The comparison adds 1 or 0, so each letter counts for one script at most and digits
            // for neither.
            cyrillic += s == Script::Cyrillic;
            latin += s == Script::Latin;
        }
        // The lesser script is the slip; at a tie the Latin letters are
        // marked, the Fund's numbers being written in Russian.
        const Script odd = cyrillic == 0 || latin == 0 ? Script::Other
                           : latin <= cyrillic         ? Script::Latin
                                                       : Script::Cyrillic;
        // Copies the group while putting the letters of the odd script in brackets. It also moves
        // i to the end of the group, which carries the outer loop forward.
        for (; i < end; ++i) {
            if (odd != Script::Other && ScriptOf(t[i]) == odd) {
                marked += QLatin1Char('[') + t[i] + QLatin1Char(']');
                mixed = true;
                latinMarked = odd == Script::Latin;
            } else {
                marked += t[i];
            }
        }
    }
    if (mixed)
        return QStringLiteral("%1: русские и латинские буквы в одном номере: «%2» (в скобках %3).")
            .arg(what, marked,
                 latinMarked ? QStringLiteral("латинские") : QStringLiteral("русские"));
    // Reached only when no group was mixed. A standard's number whose only letter is a Latin P has
    // nothing to be mixed with, so the check above cannot notice it.
    if (standardNumber) {
        // "32777.06.2Р.01504902": the third group ends in a Cyrillic «Р».
        static const QRegularExpression form(
            QStringLiteral("^(\\d+\\.\\d+\\.\\d+)([Pp])(\\.\\d+)$"));
        if (const auto m = form.match(t); m.hasMatch())
            return QStringLiteral(
                       "%1: в номере эталона пишется русская «Р», здесь латинская: "
                       "«%2[%3]%4».")
                .arg(what, m.captured(1), m.captured(2), m.captured(3));
    }
    return std::nullopt;
}

// Accepts a surname with one or two initials, or a surname followed by one or two full names;
// anything else gets the note. It judges the form only, while the length rule is in CheckField.
std::optional<QString> VerifierNameNote(const QString& name) {
    // One capitalised Russian word, or two joined by a hyphen. Ё and ё are listed separately
    // because they lie outside the ranges А-Я and а-я.
    static const QString word = QStringLiteral("[А-ЯЁ][а-яё]+(?:-[А-ЯЁ][а-яё]+)?");
    // The word is put in at each %1. Two initials may stand together or with one space between
    // them.
    static const QRegularExpression forms(
        QStringLiteral("^(?:%1 [А-ЯЁ]\\. ?[А-ЯЁ]\\.|%1 [А-ЯЁ]\\.|%1(?: %1){1,2})$").arg(word));
    if (forms.match(name.trimmed()).hasMatch()) return std::nullopt;
    return QStringLiteral(
        "ФИО поверителя: как во ФГИС, «Фамилия И.О.» или полностью «Фамилия Имя "
        "Отчество», русскими буквами с заглавной.");
}

}  // namespace poverka::fund

namespace poverka::fund {

namespace {

// Quotes a cell only when it contains the separator, a quotation mark or a line break, so ordinary
// cells stay as they are. The text a;"b" becomes "a;""b""".
QString CsvField(const QString& text) {
    if (!text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    // Inner marks are doubled before the outer ones are added; the other way round would double
    // the enclosing pair too.
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

// Five cells in the order of the headings in RecallCsv; a change in one needs the same change in
// the other.
QStringList RecallCells(const RecalledRecord& r) {
    return {QString::number(r.seq), DayMonthYear(r.reportDate), r.deviceNumber,
            r.fit ? QStringLiteral("годен") : QStringLiteral("не годен"),
            r.annulled ? QStringLiteral("да") : QString()};
}

QByteArray RecallCsv(const QList<RecalledRecord>& records) {
    QList<QStringList> rows{{QStringLiteral("№ записи"), QStringLiteral("Дата"),
                             QStringLiteral("Зав. №"), QStringLiteral("Результат"),
                             QStringLiteral("Аннулирована")}};
    for (const RecalledRecord& r : records) rows << RecallCells(r);
    QString text;
    // The headings pass through the same quoting and joining as the data rows. Each row, the last
    // included, ends in a carriage return and line feed.
    for (const QStringList& row : rows) {
        QStringList fields;
        for (const QString& cell : row) fields << CsvField(cell);
        text += fields.join(QLatin1Char(';')) + QStringLiteral("\r\n");
    }
    // The byte order mark in front lets spreadsheet programs recognise UTF-8, without which
    // Cyrillic text may be shown wrongly.
    return QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
}

// The same list as plain text for reading: a heading, an empty line, one line for each record,
// another empty line and the total.
QString RecallText(const QString& means, const QDate& from, const QDate& to,
                   const QList<RecalledRecord>& records) {
    QStringList lines{QStringLiteral("Записи по средству: %1, с %2 по %3")
                          .arg(means, DayMonthYear(from), DayMonthYear(to)),
                      QString()};
    for (const RecalledRecord& r : records) {
        // All four values go in through one call to arg, so a "%1" in a device number is not
        // replaced.
        QString line = QStringLiteral("Запись № %1 от %2, зав. № %3, %4")
                           .arg(QString::number(r.seq), DayMonthYear(r.reportDate),
                                r.deviceNumber,
                                r.fit ? QStringLiteral("годен") : QStringLiteral("не годен"));
        if (r.annulled) line += QStringLiteral(", аннулирована");
        lines << line;
    }
    // The total counts annulled records as well, matching the lines above it.
    lines << QString() << QStringLiteral("Записей: %1").arg(records.size());
    return lines.join(QLatin1Char('\n'));
}

}  // namespace poverka::fund
