/*
 * Checks the lab data as typed, keeps it in the database and freezes a part of it beside each
 * record. SaveLabData and LoadLabData move the current data to and from the lab_ tables; the
 * checks are separate, and a save does not run them. SnapshotOf narrows the loaded data to what a
 * record needs, WriteRecordLab stores that under the record's id, and RecordsTakenWithMeans later
 * searches those stored means. ApplyLabSchema must have created the tables first. Database
 * failures travel as ELabDataError, which the functions that write a record's lab data turn into
 * false and a text.
 */
#include "labdata.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace poverka::fund {

namespace {

struct LengthRule {
    LabField field;
    // Counted by QString::size after trimming, that is in UTF-16 units.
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
    {LabField::MeansStandardNumber, 64, "Регистрационный номер эталона: от 1 до 64 символов."},
};

// Both bounds are allowed values: a temperature of -50 passes, -50,1 does not.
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

const QString kCipherRule =
    QStringLiteral("Шифр знака поверки: от 1 до 3 заглавных русских букв А–Я.");
const QString kIntervalRule =
    QStringLiteral("Межповерочный интервал: целое число месяцев от 1 до 120.");
// Shared by CheckField, which judges typed text, and CheckLabData, which judges a date already
// parsed.
const QString kValidUntilRule =
    QStringLiteral("Срок действия поверки средства: дата в виде Д.М.ГГГГ, например 31.12.2026.");

// Does not return: it throws with the driver's own text, which WriteRecordLab and
// WriteCurrentRecordLab hand to their callers through `error`.
void Fail(const QSqlQuery& q) { throw ELabDataError(q.lastError().text()); }

// Values are bound by position afterwards, so the order of the addBindValue calls must follow the
// question marks in `sql`.
QSqlQuery Prepared(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.prepare(sql)) Fail(q);
    return q;
}

void Exec(QSqlQuery& q) {
    if (!q.exec()) Fail(q);
}

void ExecSql(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql)) Fail(q);
}

// A null QString binds as SQL NULL; the columns hold '' for nothing.
QString Str(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }

// An invalid date becomes '', which satisfies the NOT NULL columns and is read back by MeansOfRow
// as an invalid date.
QString Iso(const QDate& d) { return Str(d.toString(Qt::ISODate)); }

// The keys of lab_settings.
const QString kOrganisation = QStringLiteral("organisation");
// These names are stored in the database. If one changes, LoadLabData no longer finds the saved
// value and silently keeps the default.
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
const QString kServerHost = QStringLiteral("server.host");
const QString kServerPort = QStringLiteral("server.port");
const QString kServerDatabase = QStringLiteral("server.database");
const QString kServerUser = QStringLiteral("server.user");
const QString kServerSslMode = QStringLiteral("server.sslmode");
const QString kServerService = QStringLiteral("server.service");
const QString kTemperature = QStringLiteral("temperature");
const QString kPressure = QStringLiteral("pressure");
const QString kHumidity = QStringLiteral("humidity");

// Replaces one key and leaves the others alone, so keys written elsewhere, such as the sticker
// marks, outlive a save. Between the DELETE and the INSERT the key is gone, so callers run this
// inside InTransaction, where a failed INSERT brings the old value back.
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

// LoadLabData takes exactly "1" as true and any other stored text as false.
QString Flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// Runs `body` in a transaction of its own, rolled back when it throws.
template <typename Body>
void InTransaction(QSqlDatabase& db, Body body) {
    // SQLite does not nest transactions, so this throws when the connection already has one open.
    // SaveLabData and SaveConditions therefore cannot be called from inside another transaction.
    if (!db.transaction()) throw ELabDataError(db.lastError().text());
    try {
        body();
    } catch (...) {
        // Catches everything, not just ELabDataError, so that no exception leaves the transaction
        // open; the caller still gets the original one.
        db.rollback();
        throw;
    }
    if (!db.commit()) {
        // Taken before the rollback, which can replace the connection's last error.
        const QString reason = db.lastError().text();
        db.rollback();
        throw ELabDataError(reason);
    }
}

void PutConditions(QSqlDatabase& db, const Conditions& c) {
    PutSetting(db, kTemperature, c.temperature);
    PutSetting(db, kPressure, c.pressure);
    PutSetting(db, kHumidity, c.humidity);
}

// A means from a row whose first seven columns are id, kind, name, type
// number, serial number, standard number and valid-until.
Means MeansOfRow(const QSqlQuery& m) {
        // Columns are read by position, so both SELECTs that feed this must keep the order.
        // Whether the means is in use is not among the seven: LoadLabData reads it from an eighth
        // column and ReadRecordLab sets it.
        Means means;
        means.id = m.value(0).toString();
        means.kind = m.value(1).toInt() == 1 ? MeansKind::Standard : MeansKind::Instrument;
        means.name = m.value(2).toString();
        means.typeNumber = m.value(3).toString();
        means.serialNumber = m.value(4).toString();
        means.standardNumber = m.value(5).toString();
        means.validUntil = QDate::fromString(m.value(6).toString(), Qt::ISODate);
    return means;
}

}  // namespace

// Copies values, so later edits to the lab data do not reach a snapshot already taken. Of the
// verifiers only the current one goes in, of the means only those in use, in their order; the
// server settings stay out.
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
    for (const Means& m : lab.means)
        if (m.inUse) s.means.append(m);
    s.simulation = lab.simulation;
    s.conditions = lab.conditions;
    return s;
}

// Looks for the field in the length table, then the number table, then the switch, and the first
// rule found decides. Nothing returned means accepted, and so does a field that has no rule in any
// of the three.
std::optional<QString> CheckField(LabField field, const QString& raw) {
    // Trimmed for the check alone: text with outer spaces can pass, and SaveLabData stores what it
    // is given, spaces included.
    const QString text = raw.trimmed();
    for (const LengthRule& rule : kLengthRules) {
        if (rule.field != field) continue;
        if (text.isEmpty() || text.size() > rule.max) return QString::fromUtf8(rule.message);
        return std::nullopt;
    }
    for (const NumberRule& rule : kNumberRules) {
        if (rule.field != field) continue;
        static const QRegularExpression number(QStringLiteral("^-?\\d{1,3}([.,]\\d{1,2})?$"));
        bool ok = false;
        const double value = QString(text).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
        if (!number.match(text).hasMatch() || !ok || value < rule.min || value > rule.max)
            return QString::fromUtf8(rule.message);
        return std::nullopt;
    }
    switch (field) {
        case LabField::SignCipher: {
            // The range А–Я does not contain Ё, so that letter is refused, as are small letters
            // and Latin ones that look the same.
            static const QRegularExpression cipher(QStringLiteral("^[А-Я]{1,3}$"));
            if (!cipher.match(text).hasMatch()) return kCipherRule;
            return std::nullopt;
        }
        case LabField::IntervalMonths: {
            // The pattern refuses forms toInt would accept, such as "+5". Leading zeros pass:
            // "012" counts as 12 months.
            static const QRegularExpression digits(QStringLiteral("^\\d{1,3}$"));
            const int months = text.toInt();
            if (!digits.match(text).hasMatch() || months < 1 || months > 120) return kIntervalRule;
            return std::nullopt;
        }
        case LabField::MeansValidUntil:
            if (!ParseDayMonthYear(text).isValid()) return kValidUntilRule;
            return std::nullopt;
        default:
            break;
    }
    return std::nullopt;
}

// Returns the first refusal met, not a list of them. Measured conditions are left to
// CheckConditions, and the server settings are not checked.
std::optional<QString> CheckLabData(const LabData& lab) {
    // The interval is turned back into text so that it goes through the same rule as typed input:
    // 0 becomes "0" and is refused as below 1.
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
    for (const QString& v : lab.verifiers)
        if (auto refusal = CheckField(LabField::VerifierName, v)) return refusal;
    // Also refuses an empty list of verifiers, since it cannot contain the current one. The
    // comparison is exact, so a stray space or another letter case counts as a different name.
    if (!lab.verifiers.contains(lab.currentVerifier))
        return QStringLiteral("Поверитель у стенда: выберите его из списка поверителей.");
    for (const Means& m : lab.means) {
        // Only the numbers that identify this kind are required: type and serial number for an
        // instrument, the registration number for a standard. They are the same ones
        // RecordsTakenWithMeans searches by. Means not in use are checked as well.
        std::vector<std::pair<LabField, QString>> parts = {{LabField::MeansName, m.name}};
        if (m.kind == MeansKind::Instrument) {
            parts.push_back({LabField::MeansTypeNumber, m.typeNumber});
            parts.push_back({LabField::MeansSerialNumber, m.serialNumber});
        } else {
            parts.push_back({LabField::MeansStandardNumber, m.standardNumber});
        }
        for (const auto& [field, text] : parts)
            if (auto refusal = CheckField(field, text)) return refusal;
        // Asks only for a real date. One already past is accepted here, and ExpiredMeansRefusal
        // judges it against the day of work.
        if (!m.validUntil.isValid()) return kValidUntilRule;
    }
    return std::nullopt;
}

std::optional<QString> CheckConditions(const Conditions& c) {
    const std::pair<LabField, QString> fields[] = {{LabField::Temperature, c.temperature},
                                                   {LabField::Pressure, c.pressure},
                                                   {LabField::Humidity, c.humidity}};
    for (const auto& [field, text] : fields)
        if (auto refusal = CheckField(field, text)) return refusal;
    return std::nullopt;
}

// Gives numbers one written form, "21.5" becoming "21,5". It checks nothing, so unsuitable text
// comes out unsuitable and still needs CheckField.
QString NormalisedNumber(const QString& text) {
    QString n = text.trimmed();
    n.replace(QLatin1Char('.'), QLatin1Char(','));
    return n;
}

// The pattern settles the form and QDate the calendar: "1.2.2026" is 1 February, while "31.2.2026"
// fits the pattern but makes an invalid date. Both kinds of failure come back as an invalid QDate,
// so callers need only isValid().
QDate ParseDayMonthYear(const QString& text) {
    static const QRegularExpression dmy(QStringLiteral("^(\\d{1,2})\\.(\\d{1,2})\\.(\\d{4})$"));
    const auto m = dmy.match(text.trimmed());
    if (!m.hasMatch()) return {};
    return QDate(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
}

// Day and month get no leading zero, as in 5.3.2026, a form ParseDayMonthYear reads back. An
// invalid date comes out as 0.0.0.
QString DayMonthYear(const QDate& date) {
    return QStringLiteral("%1.%2.%3").arg(date.day()).arg(date.month()).arg(date.year());
}

// The last day of validity still counts: a means valid until 31.12.2026 passes on that day and is
// refused on 1.1.2027. An invalid date sorts before any valid one, so a means without a date
// counts as expired. All expired means in use are named in one message.
std::optional<QString> ExpiredMeansRefusal(const QList<Means>& means, const QDate& day) {
    QStringList expired;
    for (const Means& m : means) {
        if (!m.inUse || m.validUntil >= day) continue;
        // The three texts go in through a single arg call, so a name that itself contains
        // something like %2 is not filled in by mistake.
        expired << QStringLiteral("%1 № %2 (действителен до %3)")
                       .arg(m.name, m.Number(), DayMonthYear(m.validUntil));
    }
    if (expired.isEmpty()) return std::nullopt;
    return QStringLiteral("Блок не добавлен в отчет. Истек срок поверки: %1.")
        .arg(expired.join(QStringLiteral(", ")));
}

// Reads the means afresh from the database and so can throw ELabDataError, unlike the overload
// above.
std::optional<QString> ExpiredMeansRefusal(QSqlDatabase& db, const QDate& day) {
    return ExpiredMeansRefusal(LoadLabData(db).means, day);
}

// Takes the lab data as it stands at the moment of the call. A failed load is caught here and a
// failed write inside WriteRecordLab, so the caller sees false either way.
bool WriteCurrentRecordLab(QSqlDatabase& db, const QString& recordId, QString* error) {
    try {
        return WriteRecordLab(db, recordId, SnapshotOf(LoadLabData(db)), error);
    } catch (const ELabDataError& e) {
        if (error) *error = QString::fromUtf8(e.what());
        return false;
    }
}

// Can run each time a database is opened, since what exists is skipped. For the same reason a
// column added to a CREATE text does not reach a table that is already there. It stops at the
// first failure and does not undo the statements before it.
bool ApplyLabSchema(QSqlDatabase& db, QString* error) {
    // Each index comes after its table. The NOT NULL text columns are why values pass through Str
    // or Iso before binding.
    static const char* const kStatements[] = {
        "CREATE TABLE IF NOT EXISTS lab_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS lab_verifiers(name TEXT PRIMARY KEY, position INTEGER NOT "
        "NULL)",
        "CREATE TABLE IF NOT EXISTS lab_means(id TEXT PRIMARY KEY, position INTEGER NOT NULL, "
        "kind INTEGER NOT NULL, name TEXT NOT NULL, type_number TEXT NOT NULL, "
        "serial_number TEXT NOT NULL, standard_number TEXT NOT NULL, valid_until TEXT NOT NULL, "
        "in_use INTEGER NOT NULL)",
        // What a record keeps of the lab data; written once with the record.
        "CREATE TABLE IF NOT EXISTS record_lab(record_id TEXT PRIMARY KEY, "
        "organisation TEXT NOT NULL, type_number TEXT NOT NULL, modification TEXT NOT NULL, "
        "sign_cipher TEXT NOT NULL, doc_title TEXT NOT NULL, interval_months INTEGER NOT NULL, "
        "kind INTEGER NOT NULL, sign_pass INTEGER NOT NULL, sign_mi INTEGER NOT NULL, "
        "verifier TEXT NOT NULL, simulation INTEGER NOT NULL, temperature TEXT NOT NULL, "
        "pressure TEXT NOT NULL, humidity TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS record_lab_means(record_id TEXT NOT NULL, "
        "position INTEGER NOT NULL, means_id TEXT NOT NULL, kind INTEGER NOT NULL, "
        "name TEXT NOT NULL, type_number TEXT NOT NULL, serial_number TEXT NOT NULL, "
        "standard_number TEXT NOT NULL, valid_until TEXT NOT NULL, "
        "PRIMARY KEY(record_id, position))",
        "CREATE INDEX IF NOT EXISTS record_lab_means_number ON record_lab_means(kind, "
        "standard_number, serial_number)",
        "CREATE TABLE IF NOT EXISTS fund_exports(record_id TEXT NOT NULL, "
        "exported_utc_ms INTEGER NOT NULL, file TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS fund_exports_record ON fund_exports(record_id)",
    };
    for (const char* sql : kStatements) {
        QSqlQuery q(db);
        if (!q.exec(QString::fromLatin1(sql))) {
            if (error) *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

// Starts from a default LabData and overwrites what the tables hold, so an empty database gives
// defaults, not an error. Keys it does not know are ignored.
LabData LoadLabData(QSqlDatabase& db) {
    LabData lab;
    QSqlQuery q = Prepared(db, QStringLiteral("SELECT key, value FROM lab_settings"));
    Exec(q);
    QHash<QString, QString> kv;
    while (q.next()) kv.insert(q.value(0).toString(), q.value(1).toString());
    // Tells a missing key from a stored '': the first keeps the default, the second replaces it
    // with an empty text.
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
    text(kServerHost, lab.server.host);
    text(kServerPort, lab.server.port);
    text(kServerDatabase, lab.server.database);
    text(kServerUser, lab.server.user);
    text(kServerSslMode, lab.server.sslMode);
    text(kServerService, lab.server.service);

    QSqlQuery v =
        Prepared(db, QStringLiteral("SELECT name FROM lab_verifiers ORDER BY position"));
    Exec(v);
    while (v.next()) lab.verifiers << v.value(0).toString();

    QSqlQuery m = Prepared(
        db, QStringLiteral("SELECT id, kind, name, type_number, serial_number, standard_number, "
                           "valid_until, in_use FROM lab_means ORDER BY position"));
    Exec(m);
    while (m.next()) {
        Means means = MeansOfRow(m);
        means.inUse = m.value(7).toInt() != 0;
        lab.means.append(means);
    }
    return lab;
}

// Replaces the stored settings, verifiers and means in one transaction, so a failure at any row
// leaves the previous state whole. The values are stored unchecked; CheckLabData is for the caller
// to run first.
void SaveLabData(QSqlDatabase& db, const LabData& lab) {
    InTransaction(db, [&] {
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
            {kServerHost, lab.server.host},
            {kServerPort, lab.server.port},
            {kServerDatabase, lab.server.database},
            {kServerUser, lab.server.user},
            {kServerSslMode, lab.server.sslMode},
            {kServerService, lab.server.service},
        };
        for (const auto& [key, value] : settings) PutSetting(db, key, value);
        PutConditions(db, lab.conditions);

        // The list is cleared and written again with fresh positions, which also covers removals
        // and a new order. The name is the primary key, so a verifier listed twice fails the
        // INSERT, and the rollback brings the old list back.
        ExecSql(db, QStringLiteral("DELETE FROM lab_verifiers"));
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
            // A means without an id gets one in its row only, since `lab` is const. The caller
            // sees it after the next LoadLabData; saving the same object again would give the row
            // another id.
            q.addBindValue(m.id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                          : m.id);
            q.addBindValue(position++);
            // The enum number itself is stored, so its values must not shift: MeansOfRow and
            // RecordsTakenWithMeans take 1 for a standard, and the latter takes 0 for an
            // instrument.
            q.addBindValue(static_cast<int>(m.kind));
            q.addBindValue(Str(m.name));
            q.addBindValue(Str(m.typeNumber));
            q.addBindValue(Str(m.serialNumber));
            q.addBindValue(Str(m.standardNumber));
            q.addBindValue(Iso(m.validUntil));
            q.addBindValue(m.inUse ? 1 : 0);
            Exec(q);
        }
    });
}

// Touches only the three condition keys, and the transaction keeps them from being stored in part.
void SaveConditions(QSqlDatabase& db, const Conditions& conditions) {
    InTransaction(db, [&] { PutConditions(db, conditions); });
}

// Opens no transaction, so it can run within the one that writes the record. A failure at a means
// leaves the rows before it in place, and undoing them is up to the caller. The plain INSERT fails
// for a record id that already has a snapshot, so a stored one is not overwritten.
bool WriteRecordLab(QSqlDatabase& db, const QString& recordId, const LabSnapshot& s,
                    QString* error) {
    try {
        QSqlQuery q = Prepared(
            db, QStringLiteral(
                    "INSERT INTO record_lab(record_id, organisation, type_number, modification, "
                    "sign_cipher, doc_title, interval_months, kind, sign_pass, sign_mi, verifier, "
                    "simulation, temperature, pressure, humidity) "
                    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        // Fifteen values in the order of the column list above; a new column needs its place in
        // all three: names, question marks and values.
        for (const QVariant& v :
             {QVariant(Str(recordId)), QVariant(Str(s.organisation)), QVariant(Str(s.typeNumber)),
              QVariant(Str(s.modification)), QVariant(Str(s.signCipher)), QVariant(Str(s.docTitle)),
              QVariant(s.intervalMonths), QVariant(static_cast<int>(s.kind)),
              QVariant(s.signPass ? 1 : 0), QVariant(s.signMi ? 1 : 0), QVariant(Str(s.verifier)),
              QVariant(s.simulation ? 1 : 0), QVariant(Str(s.conditions.temperature)),
              QVariant(Str(s.conditions.pressure)), QVariant(Str(s.conditions.humidity))})
            q.addBindValue(v);
        Exec(q);
        // Keeps the order of the means and completes the primary key, so the same means listed
        // twice still gets two rows.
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
        if (error) *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

// Nothing returned means only that the record has no snapshot; a database failure throws, where
// WriteRecordLab would return false.
std::optional<LabSnapshot> ReadRecordLab(QSqlDatabase& db, const QString& recordId) {
    QSqlQuery q = Prepared(
        db, QStringLiteral("SELECT organisation, type_number, modification, sign_cipher, "
                           "doc_title, interval_months, kind, sign_pass, sign_mi, verifier, "
                           "simulation, temperature, pressure, humidity FROM record_lab "
                           "WHERE record_id = ?"));
    q.addBindValue(Str(recordId));
    Exec(q);
    if (!q.next()) return std::nullopt;
    LabSnapshot s;
    s.organisation = q.value(0).toString();
    s.typeNumber = q.value(1).toString();
    s.modification = q.value(2).toString();
    s.signCipher = q.value(3).toString();
    s.docTitle = q.value(4).toString();
    s.intervalMonths = q.value(5).toInt();
    s.kind = q.value(6).toInt() == 1 ? VerificationKind::Primary : VerificationKind::Periodic;
    s.signPass = q.value(7).toInt() != 0;
    s.signMi = q.value(8).toInt() != 0;
    s.verifier = q.value(9).toString();
    s.simulation = q.value(10).toInt() != 0;
    s.conditions = {q.value(11).toString(), q.value(12).toString(), q.value(13).toString()};

    QSqlQuery m = Prepared(
        db, QStringLiteral("SELECT means_id, kind, name, type_number, serial_number, "
                           "standard_number, valid_until FROM record_lab_means "
                           "WHERE record_id = ? ORDER BY position"));
    m.addBindValue(Str(recordId));
    Exec(m);
    while (m.next()) {
        Means means = MeansOfRow(m);
        // The table has no column for this, because SnapshotOf lets through only means in use.
        means.inUse = true;
        s.means.append(means);
    }
    return s;
}

// Both end dates are included. ISO dates sort as text in calendar order, so the database compares
// them as they are. An invalid `from` binds as '' and sets no lower limit; an invalid `to` finds
// no record that has a date.
QList<RecalledRecord> RecordsTakenWithMeans(QSqlDatabase& db, const Means& means,
                                            const QDate& from, const QDate& to) {
    // A means is known by its numbers, not by its row: one deleted from the
    // lab data and entered again is still the same instrument.
    const QString match =
        means.kind == MeansKind::Standard
            ? QStringLiteral("m.kind = 1 AND m.standard_number = ?")
            : QStringLiteral("m.kind = 0 AND m.type_number = ? AND m.serial_number = ?");
    // EXISTS lists a record once even if its snapshot holds the means twice. Annulled records stay
    // in the result, with their annulments counted in the last column. Only fixed text is joined
    // into the SQL; the numbers are bound.
    QSqlQuery q = Prepared(
        db, QStringLiteral("SELECT r.seq, r.id, r.report_date, r.device_number, r.verdict, "
                           "(SELECT COUNT(*) FROM annulments a WHERE a.record_id = r.id) "
                           "FROM records r WHERE r.report_date >= ? AND r.report_date <= ? "
                           "AND EXISTS (SELECT 1 FROM record_lab_means m "
                           "WHERE m.record_id = r.id AND ") +
                match + QStringLiteral(") ORDER BY r.seq"));
    // The dates are bound first because their question marks stand before those of `match`, which
    // adds one for a standard and two for an instrument.
    q.addBindValue(Iso(from));
    q.addBindValue(Iso(to));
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
        r.fit = q.value(4).toInt() == 1;
        r.annulled = q.value(5).toInt() > 0;
        found.append(r);
    }
    return found;
}

}  // namespace poverka::fund
