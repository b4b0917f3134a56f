/*
 * Turns verification records into XML documents for the Fund and into the text lines of a
 * protocol. An export selects records with their laboratory data, refuses the whole set if one
 * record has a fault, renders a result for each, packs the results into documents within a size
 * limit, writes the files, and last marks the records as exported. That order matters: rendering
 * relies on what the check has established, and the files are taken back if the marking fails. The
 * command-line entry runs the same export over a connection of its own.
 */
#include "fund_export.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QVariant>
#include <QXmlStreamWriter>
#include <bit>
#include <cstdint>

namespace poverka::fund {

namespace {

const QString kRefusalPrefix = QStringLiteral("Выгрузка невозможна: ");

// Reports the query's last error, so it has to be called before `q` is used again.
[[noreturn]] void Fail(const QSqlQuery& q) {
    throw EFundExportError(QStringLiteral("Выгрузка невозможна: ошибка базы записей: %1")
                               .arg(q.lastError().text()));
}

// The stored integer is the double's bit pattern, not its rounded value: 4607182418800017408 gives
// 1.0. NULL reads as 0 and so gives 0.0.
double FromBits(const QVariant& v) {
    return std::bit_cast<double>(static_cast<std::int64_t>(v.toLongLong()));
}

// The columns a FundRecord is read from, records joined with record_lab.
const QString kRecordColumns = QStringLiteral(
    "r.seq, r.id, r.report_date, r.device_number, r.verdict, "
    "r.measured_transit_time_text, r.calculated_transit_time_text, "
    "r.transit_time_error_text, r.transit_time_error_bits, "
    "r.indicator_flow_text, r.calculated_flow_text, r.flow_error_text, r.flow_error_bits, "
    "r.measured_frequency_text, r.calculated_frequency_text, r.frequency_error_text, "
    "r.frequency_error_bits, "
    "r.measured_current_text, r.calculated_current_text, r.current_error_text, "
    "r.current_error_bits, "
    "r.volume_start_bits, r.volume_end_bits, r.calculated_volume_text, r.volume_error_text, "
    "r.volume_error_bits, "
    "l.record_id, l.organisation, l.type_number, l.modification, l.sign_cipher, l.doc_title, "
    "l.interval_months, l.kind, l.sign_pass, l.sign_mi, l.verifier, l.simulation, "
    "l.temperature, l.pressure, l.humidity "
    "FROM records r LEFT JOIN record_lab l ON l.record_id = r.id ");

QString DecimalComma(QString s) { return s.replace(QLatin1Char('.'), QLatin1Char(',')); }

// Reads by position, so the numbers here follow kRecordColumns column for column: 0 to 4 the
// record, 5 to 20 four quantities, 21 to 25 the volume, from 26 on the laboratory data. A column
// added or moved there shifts those after it, and nothing but this function would have to notice.
FundRecord RecordFrom(const QSqlQuery& q) {
    FundRecord r;
    r.seq = q.value(0).toLongLong();
    r.id = q.value(1).toString();
    r.date = QDate::fromString(q.value(2).toString(), Qt::ISODate);
    r.deviceNumber = q.value(3).toString();
    r.fit = q.value(4).toInt() == 1;
    int c = 5;
    // Four columns for each test: reading, reference, error, error bits. The select list has to
    // name the tests in the order of kVerdictTests, or values would land under the wrong test.
    for (std::size_t i = 0; i < 4; ++i) {
        Quantity& qty = r.quantities[i];
        qty.test = kVerdictTests[i];
        qty.reading = q.value(c++).toString();
        qty.reference = q.value(c++).toString();
        qty.error = q.value(c++).toString();
        qty.errorValue = FromBits(q.value(c++));
    }
    Quantity& volume = r.quantities[4];
    volume.test = VerdictTest::Volume;
    const double start = FromBits(q.value(c++));
    const double end = FromBits(q.value(c++));
    // The volume's reading is not selected as a text but made from the meter's start and end.
    // Twelve significant digits hide the noise of the subtraction: 10.3 - 10.1 is not exactly 0.2
    // in binary, yet comes out as "0,2".
    volume.reading = DecimalComma(QString::number(end - start, 'g', 12));
    volume.reference = q.value(c++).toString();
    volume.error = q.value(c++).toString();
    volume.errorValue = FromBits(q.value(c++));
    // `c` now stands at l.record_id, the key of the join. NULL there means that the record has no
    // laboratory row, and `lab` stays empty; otherwise the columns are counted from this one.
    if (!q.value(c).isNull()) {
        LabSnapshot s;
        s.organisation = q.value(c + 1).toString();
        s.typeNumber = q.value(c + 2).toString();
        s.modification = q.value(c + 3).toString();
        s.signCipher = q.value(c + 4).toString();
        s.docTitle = q.value(c + 5).toString();
        s.intervalMonths = q.value(c + 6).toInt();
        // 1 is Primary; any other number reads as Periodic.
        s.kind = q.value(c + 7).toInt() == 1 ? VerificationKind::Primary
                                             : VerificationKind::Periodic;
        s.signPass = q.value(c + 8).toInt() != 0;
        s.signMi = q.value(c + 9).toInt() != 0;
        s.verifier = q.value(c + 10).toString();
        s.simulation = q.value(c + 11).toInt() != 0;
        s.conditions = {q.value(c + 12).toString(), q.value(c + 13).toString(),
                        q.value(c + 14).toString()};
        r.lab = s;
    }
    return r;
}

// The means of the records that `where` selects (with its bound `values`),
// into the records' snapshots.
void AttachMeans(QSqlDatabase& db, const QString& where, const QVariantList& values,
                 QList<FundRecord>& records) {
    // Maps a record's id to its place in the list. Records without a snapshot are left out, as
    // they have nowhere to keep means; if none has one, the query is spared.
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < records.size(); ++i)
        if (records[i].lab) index.insert(records[i].id, i);
    if (index.isEmpty()) return;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // One query fetches the means of all the selected records at once. It takes the same `where`
    // as the query for the records, so that text may use only names both queries know, such as the
    // alias r. Ordering by position sets the order in which the means appear in the protocol and
    // the XML.
    if (!q.prepare(QStringLiteral("SELECT m.record_id, m.means_id, m.kind, m.name, "
                                  "m.type_number, m.serial_number, m.standard_number, "
                                  "m.valid_until FROM record_lab_means m "
                                  "JOIN records r ON r.id = m.record_id ") +
                   where + QStringLiteral(" ORDER BY m.record_id, m.position")))
        Fail(q);
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) Fail(q);
    while (q.next()) {
        const auto it = index.constFind(q.value(0).toString());
        // The query does not ask for a snapshot, so a row may belong to a record that the index
        // lacks.
        if (it == index.constEnd()) continue;
        Means m;
        m.id = q.value(1).toString();
        m.kind = q.value(2).toInt() == 1 ? MeansKind::Standard : MeansKind::Instrument;
        m.name = q.value(3).toString();
        m.typeNumber = q.value(4).toString();
        m.serialNumber = q.value(5).toString();
        m.standardNumber = q.value(6).toString();
        m.validUntil = QDate::fromString(q.value(7).toString(), Qt::ISODate);
        // `lab` is set here, since the index holds only records that have one.
        records[*it].lab->means.append(m);
    }
}

// `where` comes from texts fixed in this file, while ids and dates go in through `values`, one for
// each question mark in order. A database error throws instead of returning a short list.
QList<FundRecord> Select(QSqlDatabase& db, const QString& where, const QVariantList& values) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The number order set here carries through to the order of results within and across the
    // exported documents.
    if (!q.prepare(QStringLiteral("SELECT ") + kRecordColumns + where +
                   QStringLiteral(" ORDER BY r.seq")))
        Fail(q);
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) Fail(q);
    QList<FundRecord> records;
    while (q.next()) records.append(RecordFrom(q));
    AttachMeans(db, where, values, records);
    return records;
}

// XML 1.0 carries tab, line feed, carriage return and everything from
// U+0020 on but the surrogates and U+FFFE, U+FFFF.
bool XmlCarries(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x20) {
            if (c != 0x9 && c != 0xA && c != 0xD) return false;
        } else if (QChar::isHighSurrogate(c)) {
            // A surrogate pair is one character above U+FFFF and passes as a whole. `i` steps over
            // its second half, which would be refused if it were met alone.
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return false;
            ++i;
        } else if (QChar::isLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// What ExportRefusal gathers: a kind of fault, the field, and the records.
struct Fault {
    QString kind;
    QString field;
    QList<qint64> records;
};

class Faults {
  public:
    void Add(const QString& kind, const QString& field, qint64 record) {
        // One entry for each pair of kind and field. Looking at the last record alone is enough to
        // avoid repeats, because the records are checked one after another: a record with two
        // blank standard numbers is named once.
        for (Fault& f : faults_) {
            if (f.kind == kind && f.field == field) {
                if (f.records.isEmpty() || f.records.last() != record) f.records.append(record);
                return;
            }
        }
        faults_.append({kind, field, {record}});
    }
    bool Empty() const { return faults_.isEmpty(); }
    // "не указаны: поверитель (записи № 3, 5), …; недопустимые в XML символы: …"
    QString Text() const {
        QStringList kinds;
        // The kinds in the order they first came up. Faults are added mixed as the records are
        // walked, so the fields of one kind have to be brought together here.
        QStringList order;
        for (const Fault& f : faults_)
            if (!order.contains(f.kind)) order << f.kind;
        for (const QString& kind : order) {
            QStringList fields;
            for (const Fault& f : faults_) {
                if (f.kind != kind) continue;
                fields << QStringLiteral("%1 (%2)").arg(f.field, RecordList(f.records));
            }
            kinds << kind + QStringLiteral(": ") + fields.join(QStringLiteral(", "));
        }
        return kinds.join(QStringLiteral("; "));
    }

  private:
    static QString RecordList(const QList<qint64>& records) {
        // A long run of records is named by its first ones and a count.
        constexpr qsizetype kNamed = 10;
        QStringList numbers;
        // With 12 records the first ten are written out and the other two become " и еще 2".
        for (qsizetype i = 0; i < records.size() && i < kNamed; ++i)
            numbers << QString::number(records[i]);
        QString list = (records.size() == 1 ? QStringLiteral("запись № ")
                                            : QStringLiteral("записи № ")) +
                       numbers.join(QStringLiteral(", "));
        if (records.size() > kNamed)
            list += QStringLiteral(" и еще %1").arg(records.size() - kNamed);
        return list;
    }

    // A list rather than a hash, because Text prints the faults in the order they were first
    // found.
    QList<Fault> faults_;
};

const QString kMissing = QStringLiteral("не указаны");
const QString kInvalid = QStringLiteral("неверно указаны");
const QString kNotXml = QStringLiteral("недопустимые в XML символы");

// A text field of the file: present, within the format's rule, and one XML
// can carry.
void CheckText(Faults& faults, qint64 record, const QString& field, const QString& text,
               std::optional<LabField> rule = std::nullopt) {
    // At most one fault for each call, the first that applies. Blanks alone count as missing, and
    // the format's rule is asked last, only when the caller names one.
    if (text.trimmed().isEmpty()) {
        faults.Add(kMissing, field, record);
    } else if (!XmlCarries(text)) {
        faults.Add(kNotXml, field, record);
    } else if (rule && CheckField(*rule, text)) {
        faults.Add(kInvalid, field, record);
    }
}

QString Bool(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

void Text(QXmlStreamWriter& w, const char* name, const QString& text) {
    // The writer escapes <, > and & itself, so the text goes in as it is.
    w.writeTextElement(QLatin1String(name), text);
}

QString ProtocolFileName(const FundRecord& r) { return ProtocolTitle(r) + QStringLiteral(".pdf"); }

// One `result`, without namespace declarations: the document's root holds
// them.
QByteArray ResultXml(const FundRecord& r, const ProtocolSource& protocol) {
    // The record must have a snapshot; reading an empty optional like this is undefined. Split
    // makes sure of it by running ExportRefusal first.
    const LabSnapshot& lab = *r.lab;
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(1);
    w.writeStartElement(QStringLiteral("result"));
    w.writeStartElement(QStringLiteral("miInfo"));
    w.writeStartElement(QStringLiteral("singleMI"));
    Text(w, "mitypeNumber", lab.typeNumber);
    Text(w, "manufactureNum", r.deviceNumber);
    Text(w, "modification", lab.modification);
    w.writeEndElement();
    w.writeEndElement();
    Text(w, "signCipher", lab.signCipher);
    Text(w, "vrfDate", r.date.toString(Qt::ISODate));
    if (r.fit) Text(w, "validDate", ValidDate(r.date, lab.intervalMonths).toString(Qt::ISODate));
    // The enumerator's number goes into the file as it is, so the values of VerificationKind are
    // part of the format.
    Text(w, "type", QString::number(static_cast<int>(lab.kind)));
    Text(w, "calibration", Bool(false));
    if (r.fit) {
        w.writeStartElement(QStringLiteral("applicable"));
        Text(w, "signPass", Bool(lab.signPass));
        Text(w, "signMi", Bool(lab.signMi));
        w.writeEndElement();
    } else {
        w.writeStartElement(QStringLiteral("inapplicable"));
        // Holds at least one reason: ExportRefusal turns away an unfit record whose quantities all
        // pass.
        Text(w, "reasons", FailureReasons(r).join(QStringLiteral("; ")));
        w.writeEndElement();
    }
    Text(w, "docTitle", lab.docTitle);
    Text(w, "metrologist", lab.verifier);
    w.writeStartElement(QStringLiteral("means"));
    // `mis` is opened once around all the instruments, and only if there is one. The two passes
    // over the list put instruments first and standards after them, however the two are mixed in
    // lab.means.
    bool instruments = false;
    for (const Means& m : lab.means) instruments = instruments || m.kind == MeansKind::Instrument;
    if (instruments) {
        w.writeStartElement(QStringLiteral("mis"));
        for (const Means& m : lab.means) {
            if (m.kind != MeansKind::Instrument) continue;
            w.writeStartElement(QStringLiteral("mi"));
            Text(w, "typeNum", m.typeNumber);
            Text(w, "manufactureNum", m.serialNumber);
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    for (const Means& m : lab.means) {
        if (m.kind != MeansKind::Standard) continue;
        w.writeStartElement(QStringLiteral("mieta"));
        Text(w, "number", m.standardNumber);
        w.writeEndElement();
    }
    if (lab.simulation) Text(w, "oMethod", QStringLiteral("1"));
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("conditions"));
    Text(w, "temperature", TemperatureText(lab.conditions));
    Text(w, "pressure", PressureText(lab.conditions));
    Text(w, "hymidity", HumidityText(lab.conditions));
    w.writeEndElement();
    // Without a protocol source the element is left out. With one, the bytes go in as base64,
    // which makes them a third longer (300 bytes become 400 characters) and counts towards the
    // size of the file.
    if (protocol) {
        w.writeStartElement(QStringLiteral("protocol"));
        // The prefix is written as plain text within the name. DocumentHead binds it on the root
        // element, so this fragment is complete only inside such a document.
        w.writeAttribute(QStringLiteral("fgis:mimetype"), QStringLiteral("application/pdf"));
        w.writeAttribute(QStringLiteral("fgis:filename"), ProtocolFileName(r));
        w.writeCharacters(QString::fromLatin1(protocol(r).toBase64()));
        w.writeEndElement();
    }
    w.writeEndElement();
    // The writer opens a fragment with a line break of its own.
    if (out.startsWith('\n')) out.remove(0, 1);
    out.append('\n');
    return out;
}

// Binds one namespace twice: as the default for the elements, and under a prefix for the
// protocol's attributes, because a default namespace does not apply to attributes.
QByteArray DocumentHead() {
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application xmlns=\"") +
           kFundNamespace.toUtf8() + QByteArrayLiteral("\" xmlns:fgis=\"") +
           kFundNamespace.toUtf8() + QByteArrayLiteral("\">\n");
}
const QByteArray kDocumentTail = QByteArrayLiteral("</application>\n");

QString Quoted(const QString& path) {
    return QStringLiteral("«%1»").arg(QDir::toNativeSeparators(path));
}

// The documents and how many records each holds, in order.
struct SplitFiles {
    QList<QByteArray> documents;
    // counts[i] belongs to documents[i]. ExportFund uses the counts to tell which file each record
    // went into.
    QList<qsizetype> counts;
};

SplitFiles Split(const QList<FundRecord>& records, const ProtocolSource& protocol,
                 qint64 maxFileBytes) {
    // Comes before any rendering and covers the whole list, so a single faulty record stops the
    // export and the message can name every fault together.
    if (const auto refusal = ExportRefusal(records)) throw EFundExportError(*refusal);
    const QByteArray head = DocumentHead();
    // The bytes that each document spends on its head and tail, whatever it holds.
    const qint64 frame = head.size() + kDocumentTail.size();
    SplitFiles split;
    QByteArray current;
    qsizetype inCurrent = 0;
    // Leaves `current` as it is; a count of 0 makes the loop start it afresh with the head.
    auto close = [&] {
        split.documents.append(current + kDocumentTail);
        split.counts.append(inCurrent);
        inCurrent = 0;
    };
    for (const FundRecord& r : records) {
        const QByteArray result = ResultXml(r, protocol);
        // Splitting cannot help a result that is too large for a file of its own, so the export
        // fails and names the record.
        if (frame + result.size() > maxFileBytes)
            throw EFundExportError(
                kRefusalPrefix +
                QStringLiteral("запись № %1 не помещается в файл в %2 байт.")
                    .arg(r.seq)
                    .arg(maxFileBytes));
        // The tail is counted before the result is added, so a closed document keeps within the
        // limit. Say the limit is 1000, the head 150, the tail 15 and each result 400: two results
        // make 965 with the tail, a third would make 1365, so it opens the next document.
        if (inCurrent > 0 && current.size() + result.size() + kDocumentTail.size() > maxFileBytes)
            close();
        if (inCurrent == 0) current = head;
        current += result;
        ++inCurrent;
    }
    // Closes the last document, which the loop leaves open. An empty list of records gives no
    // document at all.
    if (inCurrent > 0) close();
    return split;
}

}  // namespace

QString QuantityName(VerdictTest test) {
    // With no default label, a compiler can warn when a new test is not listed here. Until it is,
    // such a test would be named as the volume.
    switch (test) {
        case VerdictTest::TransitTime:
            return QStringLiteral("Время распространения УЗИ");
        case VerdictTest::IndicatorFlow:
            return QStringLiteral("Расход по индикатору");
        case VerdictTest::FrequencyOutput:
            return QStringLiteral("Расход по частотному выходу");
        case VerdictTest::CurrentOutput:
            return QStringLiteral("Расход по токовому выходу");
        case VerdictTest::Volume:
            break;
    }
    return QStringLiteral("Объем");
}

// The unit of a quantity's reading and reference; its error is in percent.
QString QuantityUnit(VerdictTest test) {
    switch (test) {
        case VerdictTest::TransitTime:
            return QStringLiteral("мкс");
        case VerdictTest::IndicatorFlow:
            return QStringLiteral("м³/ч");
        case VerdictTest::FrequencyOutput:
            return QStringLiteral("Гц");
        case VerdictTest::CurrentOutput:
            return QStringLiteral("мА");
        case VerdictTest::Volume:
            break;
    }
    return QStringLiteral("м³");
}

// These texts are only printed. Whether a quantity passes is decided by Quantity::Passed(), so the
// two have to be kept in agreement.
QString LimitText(VerdictTest test) {
    switch (test) {
        case VerdictTest::CurrentOutput:
            return QStringLiteral("0,8");
        case VerdictTest::Volume:
            return QStringLiteral("0,5");
        default:
            break;
    }
    return QStringLiteral("0,4");
}

// The last day of validity is the day before the term is up: 2024-03-15 with 12 months gives
// 2025-03-14. The day is taken off after the month's end is respected, so 2024-08-31 with 6 months
// becomes 2025-02-28 and then 2025-02-27.
QDate ValidDate(const QDate& verified, int months) {
    // QDate::addMonths keeps the day within the target month's length.
    return verified.addMonths(months).addDays(-1);
}

// One text for each failed quantity, in the record's order. An empty list means that every stored
// error passes, which ExportRefusal uses to find unfit records without a reason.
QStringList FailureReasons(const FundRecord& record) {
    QStringList reasons;
    for (const Quantity& q : record.quantities) {
        if (q.Passed()) continue;
        reasons << QStringLiteral("%1: погрешность %2 % при допустимой %3 %")
                       .arg(QuantityName(q.test), q.error, LimitText(q.test));
    }
    return reasons;
}

// The conditions are kept as text and only get their unit here, without conversion: "20,5" gives
// "20,5 °C". The XML and the protocol share these forms.
QString TemperatureText(const Conditions& c) { return c.temperature + QStringLiteral(" °C"); }
QString PressureText(const Conditions& c) { return c.pressure + QStringLiteral(" кПа"); }
QString HumidityText(const Conditions& c) { return c.humidity + QStringLiteral(" %"); }

// Serves as the protocol's first line and, with ".pdf" added, as the file name in the XML, so a
// new wording changes both.
QString ProtocolTitle(const FundRecord& record) {
    return QStringLiteral("Протокол поверки № %1").arg(record.seq);
}

QStringList ProtocolLines(const FundRecord& r) {
    // Unlike ResultXml, this accepts a record without laboratory data: a default snapshot stands
    // in, and its texts come out blank.
    const LabSnapshot lab = r.lab.value_or(LabSnapshot{});
    QStringList lines;
    lines << ProtocolTitle(r) << QString();
    lines << QStringLiteral("Организация: %1").arg(lab.organisation);
    // The values are passed in one arg call, so a "%1" that happens to be within one of them is
    // not taken for a placeholder.
    lines << QStringLiteral("Средство измерений: электронный блок RK371, рег. № %1, "
                            "модификация %2, зав. № %3")
                 .arg(lab.typeNumber, lab.modification, r.deviceNumber);
    lines << QStringLiteral("Дата поверки: %1").arg(DayMonthYear(r.date));
    lines << QStringLiteral("Методика поверки: %1").arg(lab.docTitle);
    lines << QStringLiteral("Вид поверки: %1")
                 .arg(lab.kind == VerificationKind::Primary ? QStringLiteral("первичная")
                                                            : QStringLiteral("периодическая"));
    lines << QStringLiteral("Условия поверки: температура %1, давление %2, влажность %3")
                 .arg(TemperatureText(lab.conditions), PressureText(lab.conditions),
                      HumidityText(lab.conditions));
    lines << QStringLiteral("Средства поверки%1:")
                 .arg(lab.simulation ? QStringLiteral(" (имитационный метод)") : QString());
    for (const Means& m : lab.means) {
        if (m.kind == MeansKind::Instrument) {
            lines << QStringLiteral("  %1, рег. № %2, № %3, действителен до %4")
                         .arg(m.name, m.typeNumber, m.serialNumber, DayMonthYear(m.validUntil));
        } else {
            lines << QStringLiteral("  %1 (эталон), № %2, действителен до %3")
                         .arg(m.name, m.standardNumber, DayMonthYear(m.validUntil));
        }
    }
    lines << QString() << QStringLiteral("Результаты поверки:");
    // Fixed-pitch columns: name, reading, reference, error, limit, result.
    auto row = [](const QString& a, const QString& b, const QString& c, const QString& d,
                  const QString& e, const QString& f) {
        // Negative widths pad on the right, which aligns the columns to the left. Five widths (73
        // in all) and five spaces put the result at the 79th character. A longer text is not cut;
        // it pushes the rest of its row to the right.
        return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(a, -31)
            .arg(b, -11)
            .arg(c, -11)
            .arg(d, -11)
            .arg(e, -9)
            .arg(f)
            .trimmed();
    };
    lines << row(QStringLiteral("Величина"), QStringLiteral("Показание"),
                 QStringLiteral("Эталон"), QStringLiteral("Погрешн., %"),
                 QStringLiteral("Предел, %"), QStringLiteral("Результат"));
    for (const Quantity& q : r.quantities) {
        lines << row(QStringLiteral("%1, %2").arg(QuantityName(q.test), QuantityUnit(q.test)),
                     q.reading, q.reference, q.error, LimitText(q.test),
                     q.Passed() ? QStringLiteral("годен") : QStringLiteral("не годен"));
    }
    lines << QString();
    // The stored verdict decides here, not the rows above.
    lines << (r.fit ? QStringLiteral("Заключение: электронный блок годен к эксплуатации.")
                    : QStringLiteral("Заключение: электронный блок не годен к эксплуатации."));
    lines << QString() << QStringLiteral("Поверитель: %1   ____________________ (подпись)")
                              .arg(lab.verifier);
    return lines;
}

QList<FundRecord> SelectForExport(QSqlDatabase& db, const FundSelection& selection) {
    // Fit and unfit records are both selected; those kept out of the report and those annulled are
    // not. The dates are compared as text, which works because YYYY-MM-DD sorts in date order, and
    // both ends are included.
    QString where = QStringLiteral(
        "WHERE r.in_report = 1 AND r.report_date >= ? AND r.report_date <= ? "
        "AND NOT EXISTS (SELECT 1 FROM annulments a WHERE a.record_id = r.id)");
    if (!selection.includeExported)
        where += QStringLiteral(
            " AND NOT EXISTS (SELECT 1 FROM fund_exports e WHERE e.record_id = r.id)");
    // An open end becomes the lowest or highest date text, so the query has a value for each of
    // its two marks in any case.
    const QVariantList values = {
        selection.from ? selection.from->toString(Qt::ISODate) : QStringLiteral("0000-01-01"),
        selection.to ? selection.to->toString(Qt::ISODate) : QStringLiteral("9999-12-31")};
    return Select(db, where, values);
}

// None of the export's conditions apply here: an annulled record, or one already exported, is
// found as well. Nothing returned means no such record, while a database error throws.
std::optional<FundRecord> LoadFundRecord(QSqlDatabase& db, const QString& recordId) {
    QList<FundRecord> found = Select(db, QStringLiteral("WHERE r.id = ?"), {recordId});
    if (found.isEmpty()) return std::nullopt;
    return found.takeFirst();
}

std::optional<QString> ExportRefusal(const QList<FundRecord>& records) {
    // Goes through all the records instead of stopping at the first fault, so that one message can
    // list everything to be put right. What passes here is what ResultXml takes for granted.
    Faults faults;
    for (const FundRecord& r : records) {
        const qint64 n = r.seq;
        CheckText(faults, n, QStringLiteral("заводской номер"), r.deviceNumber);
        // A record marked unfit whose stored errors all pass has no reason
        // to give the Fund.
        if (!r.fit && FailureReasons(r).isEmpty())
            faults.Add(kMissing, QStringLiteral("причины непригодности"), n);
        // The other checks read the snapshot, so a record without one gets this single fault in
        // their place.
        if (!r.lab) {
            faults.Add(kMissing, QStringLiteral("данные лаборатории"), n);
            continue;
        }
        const LabSnapshot& lab = *r.lab;
        CheckText(faults, n, QStringLiteral("номер типа в госреестре"), lab.typeNumber,
                  LabField::TypeNumber);
        CheckText(faults, n, QStringLiteral("модификация"), lab.modification,
                  LabField::Modification);
        CheckText(faults, n, QStringLiteral("шифр знака поверки"), lab.signCipher,
                  LabField::SignCipher);
        // Only a fit record gets a date of validity in the file, so the interval of an unfit one
        // is not looked at.
        if (r.fit && CheckField(LabField::IntervalMonths, QString::number(lab.intervalMonths)))
            faults.Add(kMissing, QStringLiteral("межповерочный интервал"), n);
        CheckText(faults, n, QStringLiteral("документ на методику поверки"), lab.docTitle,
                  LabField::DocTitle);
        CheckText(faults, n, QStringLiteral("поверитель"), lab.verifier, LabField::VerifierName);
        if (lab.means.isEmpty()) faults.Add(kMissing, QStringLiteral("средства поверки"), n);
        for (const Means& m : lab.means) {
            // Each kind is checked for the numbers that ResultXml writes for it. The name and the
            // term of validity go only into the protocol and are not checked.
            if (m.kind == MeansKind::Instrument) {
                CheckText(faults, n, QStringLiteral("номер типа средства поверки"), m.typeNumber,
                          LabField::MeansTypeNumber);
                CheckText(faults, n, QStringLiteral("заводской номер средства поверки"),
                          m.serialNumber);
            } else {
                CheckText(faults, n, QStringLiteral("номер эталона"), m.standardNumber);
            }
        }
        const Conditions& c = lab.conditions;
        // The three conditions share one field name in the message, so a fault says that one of
        // them is bad, not which.
        if (!c.Complete()) {
            faults.Add(kMissing, QStringLiteral("условия поверки"), n);
        } else if (!XmlCarries(c.temperature) || !XmlCarries(c.pressure) ||
                   !XmlCarries(c.humidity)) {
            faults.Add(kNotXml, QStringLiteral("условия поверки"), n);
        }
    }
    if (faults.Empty()) return std::nullopt;
    return kRefusalPrefix + faults.Text() + QLatin1Char('.');
}

QList<QByteArray> BuildFundFiles(const QList<FundRecord>& records, const ProtocolSource& protocol,
                                 qint64 maxFileBytes) {
    // The same check and split as in ExportFund, but the documents stay in memory: no file is
    // written and no record is marked.
    return Split(records, protocol, maxFileBytes).documents;
}

FundExportResult ExportFund(QSqlDatabase& db, const QString& folder,
                            const FundExportOptions& options) {
    const QList<FundRecord> records = SelectForExport(db, options.selection);
    // Nothing to export is not an error: the result is empty, and no file is made.
    if (records.isEmpty()) return {};
    // A refused or oversized record throws here, before there is a file to take back.
    const SplitFiles split = Split(records, options.protocol, options.maxFileBytes);
    const QList<QByteArray>& documents = split.documents;

    // A stamp no file in the folder has yet, so that an earlier export is
    // never overwritten.
    const QDir dir(folder);
    const QString stamp = options.now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QStringList paths;
    // The names are tried as a set: if one of them is taken, the whole set moves on to the next
    // suffix. One document at 10:20:30 UTC on 2024-05-01 becomes fgis-20240501-102030.xml, two get
    // -1 and -2 before the extension, and a second attempt adds "-2" to the stamp.
    for (int attempt = 1; paths.isEmpty(); ++attempt) {
        const QString base = QStringLiteral("fgis-") + stamp +
                             (attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString());
        QStringList candidate;
        for (qsizetype i = 0; i < documents.size(); ++i)
            candidate << dir.filePath(documents.size() == 1
                                          ? base + QStringLiteral(".xml")
                                          : QStringLiteral("%1-%2.xml").arg(base).arg(i + 1));
        bool free = true;
        for (const QString& p : candidate) free = free && !QFileInfo::exists(p);
        if (free) paths = candidate;
    }

    QStringList written;
    // Takes back the files finished so far. It serves both a failure on a later file and a failed
    // marking.
    auto removeWritten = [&] {
        for (const QString& p : written) QFile::remove(p);
    };
    for (qsizetype i = 0; i < documents.size(); ++i) {
        // QSaveFile writes to a temporary file and renames it on commit(), so a half-written
        // document does not appear under its final name.
        QSaveFile file(paths[i]);
        const QByteArray& bytes = documents[i];
        bool ok = file.open(QIODevice::WriteOnly);
        // write() may take fewer bytes than it is offered, so the loop goes on from where it
        // stopped. A result of 0 or -1 ends it as a failure instead of looping forever.
        for (qsizetype done = 0; ok && done < bytes.size();) {
            const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
            ok = n > 0;
            done += n;
        }
        ok = ok && file.commit();
        if (!ok) {
            // The reason is read first, before the clean-up can change the file's error.
            const QString reason = file.errorString();
            file.cancelWriting();
            removeWritten();
            throw EFundExportError(QStringLiteral("Выгрузка не записана: файл %1: %2.")
                                       .arg(Quoted(paths[i]), reason));
        }
        // Listed only after its commit, so removeWritten touches no file that this export did not
        // finish.
        written << paths[i];
    }

    // Marked only once every file is on disk; a failed marking takes the
    // files back, so that what is marked and what exists agree.
    const qint64 atMs = options.now.toMSecsSinceEpoch();
    QString failure;
    // One transaction covers all the marks, so either every record of this export is marked or
    // none is.
    if (!db.transaction()) {
        failure = db.lastError().text();
    } else {
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral(
                "INSERT INTO fund_exports(record_id, exported_utc_ms, file) VALUES(?, ?, ?)")))
            failure = q.lastError().text();
        // Runs on across the files, because the records went into the documents in list order.
        // With counts of 3 and 2, records 0 to 2 get the first file's name, and 3 and 4 the
        // second's.
        qsizetype next = 0;
        for (qsizetype f = 0; f < documents.size() && failure.isEmpty(); ++f) {
            const QString name = QFileInfo(paths[f]).fileName();
            for (qsizetype k = 0; k < split.counts[f] && failure.isEmpty(); ++k) {
                // Positions start again after each exec, so these three values fill the three
                // marks for the next record.
                q.addBindValue(records[next++].id);
                q.addBindValue(atMs);
                q.addBindValue(name);
                if (!q.exec()) failure = q.lastError().text();
            }
        }
        // A commit that fails is handled like a failed insert: rolled back here, and reported once
        // the files are gone.
        if (failure.isEmpty() && !db.commit()) failure = db.lastError().text();
        if (!failure.isEmpty()) db.rollback();
    }
    if (!failure.isEmpty()) {
        removeWritten();
        throw EFundExportError(
            QStringLiteral("Выгрузка не записана: отметка в базе записей: %1.").arg(failure));
    }
    return {paths, static_cast<int>(records.size())};
}

bool IsFundExportCommand(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--export-fund"));
}

int RunFundExportCommand(const QStringList& arguments, const QString& databasePath,
                         QTextStream& out, QTextStream& err) {
    const QString usage = QStringLiteral(
        "poverka: использование: poverka --export-fund DIR [--from YYYY-MM-DD] "
        "[--to YYYY-MM-DD]\n");
    QString folder;
    FundSelection selection;
    // The arguments are read in pairs, an option and its value. An option left without a value
    // gives the usage text and status 2; an option given twice keeps its last value.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (i + 1 >= arguments.size()) {
            err << usage;
            return 2;
        }
        const QString value = arguments[++i];
        if (a == QStringLiteral("--export-fund")) {
            folder = value;
        } else if (a == QStringLiteral("--from") || a == QStringLiteral("--to")) {
            const QDate d = QDate::fromString(value, Qt::ISODate);
            // The length test holds the value to the ten characters of YYYY-MM-DD, besides its
            // being a real date.
            if (!d.isValid() || value.size() != 10) {
                err << QStringLiteral("poverka: неверная дата «%1»: нужна YYYY-MM-DD\n").arg(value);
                return 2;
            }
            (a == QStringLiteral("--from") ? selection.from : selection.to) = d;
        } else {
            err << usage;
            return 2;
        }
    }
    // Status 1 stands for an export that could not be done, 2 for a command line that could not be
    // understood.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        err << QStringLiteral("poverka: Выгрузка невозможна: нет папки %1\n").arg(Quoted(folder));
        return 1;
    }
    // SQLite creates a missing database file when it opens it, so without this test a wrong path
    // would leave a new, empty database behind.
    if (!QFileInfo::exists(databasePath)) {
        err << QStringLiteral("poverka: Выгрузка невозможна: нет базы записей %1\n")
                   .arg(Quoted(databasePath));
        return 1;
    }
    const QString connection = QStringLiteral("poverka-fund-export");
    int status = 0;
    {
        // The handle lives in this block, so that none is left when removeDatabase runs below.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(databasePath);
        // The window may be writing a record at the same moment.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        QString error;
        if (!db.open()) {
            err << QStringLiteral("poverka: Выгрузка невозможна: %1\n").arg(db.lastError().text());
            status = 1;
        } else if (!ApplyLabSchema(db, &error)) {
            err << QStringLiteral("poverka: Выгрузка невозможна: %1\n").arg(error);
            status = 1;
        } else {
            try {
                FundExportOptions options;
                options.selection = selection;
                const FundExportResult result = ExportFund(db, folder, options);
                // Only the paths of the files go to `out`, one to a line; messages go to `err`, so
                // the output can be passed on to another program.
                for (const QString& f : result.files) out << f << '\n';
            } catch (const EPoverkaError& e) {
                err << QStringLiteral("poverka: ") << QString::fromUtf8(e.what()) << '\n';
                status = 1;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    out.flush();
    err.flush();
    return status;
}

}  // namespace poverka::fund
