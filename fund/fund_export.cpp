/*
 * Reads verified records with their lab snapshots, means and amendments from the records database,
 * finds what a record lacks, and writes the complete ones as XML files whose export is marked in
 * the same database. An export goes through lock, selection, protocol numbers, splitting with the
 * schema check, claimed names, files and marks. That order matters: a name is claimed before its
 * file exists, and the marks are committed together with the end of the claims. The table
 * fund_export_pending is the shared state, holding the lock and the claimed paths with the process
 * and boot that own them, so that a later export can undo a stopped one.
 */
#include "fund_export.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <QXmlStreamWriter>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "clock.h"
#include "documents.h"
#include "file_call_path.h"
#include "fund_schema.h"
#include "journal.h"

namespace poverka::fund {

namespace {

[[noreturn]] void Fail(const QSqlQuery& q) {
    throw EFundExportError(QStringLiteral("Выгрузка невозможна: ошибка базы записей: %1")
                               .arg(q.lastError().text()));
}

// The database keeps a double as its 64 bits in an integer, so the value comes back bit for bit,
// without the rounding of a decimal text. A null reads as integer 0 and so as 0.0, which is why
// the callers test for null themselves.
double FromBits(const QVariant& v) {
    return std::bit_cast<double>(static_cast<std::int64_t>(v.toLongLong()));
}

// The columns a FundRecord is read from, records joined with record_lab.
const QString& RecordColumns() {
    // RecordFrom reads these by position, so the order here and the counting there change
    // together. The first four quantities come in groups of four: reading, reference, error, error
    // bits. The left join keeps a record without lab data, with l.record_id null. The reason
    // subquery is null when there is no annulment, which tells that case from an annulment with an
    // empty reason.
    static const QString columns = QStringLiteral(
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
    "l.record_id, ") + RecordLabColumns(QStringLiteral("l.")) + QStringLiteral(", "
    "(SELECT a.reason FROM annulments a WHERE a.record_id = r.id ORDER BY a.seq LIMIT 1), "
    "EXISTS (SELECT 1 FROM fund_exports e WHERE e.record_id = r.id), "
    "r.current_range, r.frequency_divisor, r.sound_speed_bits, r.restored, "
    "r.sensor_base_text, r.cable_length_text, r.water_temperature_text, "
    "r.measured_transit_time_text, r.volume_start_text, r.volume_end_text, "
    "r.measure_duration_text "
    "FROM records r LEFT JOIN record_lab l ON l.record_id = r.id ");
    return columns;
}

// The counted volume, end minus start, to as many decimals as the more
// precise of the two was typed with: 123457,565 - 123456,789 is 0,776 and
// never 0,775999999998. The stored doubles are the values the block was
// judged by; their difference rounded at the typed decimals is exact.
QString VolumeDifference(const QString& startText, const QString& endText, double start,
                         double end) {
    // Counts the digits after the decimal comma or point: "123456,789" has its comma at index 6 of
    // 10 characters, so 10 - 6 - 1 = 3. A text with neither, the empty one included, counts as 0.
    auto decimals = [](const QString& typed) {
        const QString text = typed.trimmed();
        const qsizetype at = std::max(text.indexOf(QLatin1Char(',')), text.indexOf(QLatin1Char('.')));
        return at < 0 ? 0 : static_cast<int>(text.size() - at - 1);
    };
    // The doubles' shortest texts count too: a record may lack the typed ones.
    auto shortest = [](double v) {
        return QString::number(v, 'f', QLocale::FloatingPointShortest);
    };
    // The largest of the four counts wins: "10,50" and "12" give 2 and 0, their doubles "10.5" and
    // "12" give 1 and 0, so the difference is printed as "1,50". The cap of 9 keeps a double with
    // a long binary tail from printing it.
    const int places = std::clamp(std::max({decimals(startText), decimals(endText),
                                            decimals(shortest(start)), decimals(shortest(end))}),
                                  0, 9);
    QString text = QString::number(end - start, 'f', places);
    // A tiny negative difference such as -0.0004 at three places prints as "-0.000". Comparing the
    // rest with the printed zero of the same places catches exactly these, so that a real negative
    // like "-0.001" keeps its sign.
    if (text.startsWith(QLatin1Char('-')) && text.mid(1) == QString::number(0.0, 'f', places))
        text.remove(0, 1);  // no "-0,000"
    return DecimalComma(text);
}

// A document's number kept with the record: the first given holds.
void NoteDocumentNumber(FundRecord& r, const Amendment& a) {
    // An amendment of any other field leaves the pointer null and changes nothing here. Since a
    // number already set is not replaced, the amendments must arrive in the order they were made,
    // which the query of AttachAmendments sees to.
    QString* into = a.field == AmendedField::ProtocolNumber      ? &r.protocolNumber
                    : a.field == AmendedField::CertificateNumber ? &r.certificateNumber
                    : a.field == AmendedField::NoticeNumber      ? &r.noticeNumber
                                                                 : nullptr;
    if (into && into->isEmpty()) *into = a.value;
}

// Builds one record from a row of RecordColumns by walking a running index. Means and amendments
// are not in the row; Select attaches them afterwards, so what this returns is not yet the record
// as amended.
FundRecord RecordFrom(const QSqlQuery& q) {
    FundRecord r;
    r.seq = q.value(0).toLongLong();
    r.id = q.value(1).toString();
    r.date = QDate::fromString(q.value(2).toString(), Qt::ISODate);
    r.deviceNumber = q.value(3).toString();
    r.fit = q.value(4).toInt() == 1;
    int c = 5;
    // The groups of the select must stand in the order of kVerdictTests, as the index alone ties a
    // group to its test. An error whose bits are null leaves `known` false, and the 0.0 then in
    // `errorValue` is no measured value.
    for (std::size_t i = 0; i < 4; ++i) {
        Quantity& qty = r.quantities[i];
        qty.test = kVerdictTests[i];
        qty.reading = q.value(c++).toString();
        qty.reference = q.value(c++).toString();
        qty.error = q.value(c++).toString();
        qty.known = !q.value(c).isNull();
        qty.errorValue = FromBits(q.value(c++));
    }
    // The volume differs from the other four: its reading is not stored but counted from the start
    // and end values, so their bits are only held here until the typed texts have been read too.
    Quantity& volume = r.quantities[4];
    volume.test = VerdictTest::Volume;
    const QVariant startBits = q.value(c++);
    const QVariant endBits = q.value(c++);
    volume.reference = q.value(c++).toString();
    volume.error = q.value(c++).toString();
    volume.known = !q.value(c).isNull();
    volume.errorValue = FromBits(q.value(c++));
    if (!q.value(c).isNull()) r.lab = SnapshotOfRow(q, c + 1);
    if (!q.value(c + 18).isNull()) r.annulment = q.value(c + 18).toString();
    r.exported = q.value(c + 19).toInt() != 0;
    // From l.record_id at c, the lab columns fill c + 1 to c + 17, the annulment reason is c + 18
    // and the exported flag c + 19. A column added to RecordLabColumns moves all three offsets.
    int k = c + 20;
    r.currentRange = q.value(k++).toString();
    r.frequencyDivisor = q.value(k++).toDouble();
    r.soundSpeed = FromBits(q.value(k++));
    r.restored = q.value(k++).toInt() != 0;
    for (QString* text : {&r.sensorBase, &r.cableLength, &r.waterTemperature, &r.transitTime,
                          &r.volumeStart, &r.volumeEnd, &r.duration})
        *text = q.value(k++).toString();
    // Must follow the loop above, since the typed texts decide the number of decimals. With either
    // end missing the reading stays empty instead of showing a difference from zero.
    if (!startBits.isNull() && !endBits.isNull())
        volume.reading = VolumeDifference(r.volumeStart, r.volumeEnd, FromBits(startBits),
                                          FromBits(endBits));
    return r;
}

// Runs `select` (its first column a record's id) over the records that
// `where` selects, and hands each row of a record in `index` to `take`.
template <class Take>
void ForEachRecordRow(QSqlDatabase& db, const QString& select, const QString& where,
                      const QString& order, const QVariantList& values,
                      const QHash<QString, qsizetype>& index, Take&& take) {
    // `where` is the very condition the records were selected by, so it may name only the alias r
    // and must have its placeholders in the order of `values`. Forward-only reading spares Qt from
    // caching rows that are looked at once.
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(select + where + order)) Fail(q);
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) Fail(q);
    while (q.next()) {
        // The query runs after the records were read, so it can return rows of a record that is
        // not in the list, for one without a place in `index`; those are passed over.
        const auto it = index.constFind(q.value(0).toString());
        if (it != index.constEnd()) take(*it, q);
    }
}

// The means of the records that `where` selects (with its bound `values`),
// into the records' snapshots.
void AttachMeans(QSqlDatabase& db, const QString& where, const QVariantList& values,
                 QList<FundRecord>& records) {
    // Only a record with a snapshot has somewhere to put its means, so the rest stay out of the
    // index, and with none left the query is not run at all.
    QHash<QString, qsizetype> index;
    for (qsizetype i = 0; i < records.size(); ++i)
        if (records[i].lab) index.insert(records[i].id, i);
    if (index.isEmpty()) return;
    ForEachRecordRow(db,
                     QStringLiteral("SELECT m.record_id, m.means_id, m.kind, m.name, "
                                    "m.type_number, m.serial_number, m.standard_number, "
                                    "m.valid_until FROM record_lab_means m "
                                    "JOIN records r ON r.id = m.record_id "),
                     where, QStringLiteral(" ORDER BY m.record_id, m.position"), values, index,
                     [&](qsizetype i, const QSqlQuery& row) {
                         records[i].lab->means.append(MeansOfRow(row, 1));
                     });
}

// The amendments of the records that `where` selects, applied in order.
void AttachAmendments(QSqlDatabase& db, const QString& where, const QVariantList& values,
                      QList<FundRecord>& records) {
    QHash<QString, qsizetype> index;
    // Unlike the means, amendments are taken for a record without a snapshot too: ApplyAmendment
    // is handed the optional itself, and a document number is kept in the record and not in the
    // snapshot.
    for (qsizetype i = 0; i < records.size(); ++i) index.insert(records[i].id, i);
    ForEachRecordRow(db,
                     QStringLiteral("SELECT m.record_id, m.field, m.value, m.amended_by, "
                                    "m.amended_utc_ms, m.reason FROM record_amendments m "
                                    "JOIN records r ON r.id = m.record_id "),
                     where, QStringLiteral(" ORDER BY m.seq"), values, index,
                     [&](qsizetype i, const QSqlQuery& row) {
                         // One pass serves both: the amendment changes the snapshot, and if it is
                         // a document number it is also noted in the record. ORDER BY m.seq makes
                         // a later amendment apply after an earlier one.
                         const Amendment a = AmendmentOfRow(row, 1);
                         ApplyAmendment(records[i].lab, a);
                         NoteDocumentNumber(records[i], a);
                     });
}

// The one way records are read here, whatever the condition: rows first, then means, then
// amendments. `where` is used in three queries, one joined with record_lab and two with other
// tables, so it must keep to columns of r and to subqueries.
QList<FundRecord> Select(QSqlDatabase& db, const QString& where, const QVariantList& values) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT ") + RecordColumns() + where +
                   QStringLiteral(" ORDER BY r.seq")))
        Fail(q);
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) Fail(q);
    QList<FundRecord> records;
    while (q.next()) records.append(RecordFrom(q));
    // The means go first, so that amendments are applied to a snapshot whose means are already in
    // place.
    AttachMeans(db, where, values, records);
    AttachAmendments(db, where, values, records);
    return records;
}

// XML 1.0 carries tab, line feed, carriage return and everything from
// U+0020 on but the surrogates and U+FFFE, U+FFFF.
bool XmlCarries(const QString& text) {
    // Walks UTF-16 units, not characters. A high surrogate must be followed at once by a low one,
    // and the pair is stepped over together; a low one met on its own, or a high one at the end of
    // the text, cannot be written as XML.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x20) {
            if (c != 0x9 && c != 0xA && c != 0xD) return false;
        } else if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return false;
            ++i;
        } else if (QChar::isLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

// What MissingForFund gathers: a kind of fault, the field, and the records.
struct Fault {
    QString kind;
    QString field;
    QList<qint64> records;
};

// Keeps the faults in the order found, one entry for each pair of kind and field, so that a field
// at fault twice is named once.
class Faults {
  public:
    // Two instruments of one record that both lack a serial number give one entry with the record
    // once. Comparing with the last number only is enough as long as the faults of one record are
    // added together before those of the next.
    void Add(const QString& kind, const QString& field, qint64 record) {
        for (Fault& f : faults_) {
            if (f.kind == kind && f.field == field) {
                if (f.records.isEmpty() || f.records.last() != record) f.records.append(record);
                return;
            }
        }
        faults_.append({kind, field, {record}});
    }
    bool Empty() const { return faults_.isEmpty(); }
    // "не указаны: поверитель, номер наклейки; …", without the records.
    QString Fields() const {
        // Groups by kind in the order the kinds were first met, even if their faults were added
        // alternately: owner missing, sticker wrong, verifier missing gives "не указаны: владелец
        // СИ, поверитель; неверно указаны: номер наклейки".
        QStringList kinds;
        QStringList order;
        for (const Fault& f : faults_)
            if (!order.contains(f.kind)) order << f.kind;
        for (const QString& kind : order) {
            QStringList fields;
            for (const Fault& f : faults_)
                if (f.kind == kind) fields << f.field;
            kinds << kind + QStringLiteral(": ") + fields.join(QStringLiteral(", "));
        }
        return kinds.join(QStringLiteral("; "));
    }

  private:
    QList<Fault> faults_;
};

const QString kMissing = QStringLiteral("не указаны");
const QString kInvalid = QStringLiteral("неверно указаны");
const QString kNotXml = QStringLiteral("недопустимые в XML символы");
const QString kExpired = QStringLiteral("истек срок поверки ко дню поверки");

// A text field of the file: present, within the format's rule, and one XML
// can carry.
void CheckText(Faults& faults, qint64 record, const QString& field, const QString& text,
               std::optional<LabField> rule = std::nullopt) {
    // The order of the tests decides the wording, and a text gets one fault at most: a blank is
    // missing rather than wrong, and characters XML cannot carry are reported as such before the
    // field's own rule is asked. Without `rule` only the first two tests apply.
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
    w.writeTextElement(QLatin1String(name), text);
}

QString ProtocolFileName(const FundRecord& r) { return ProtocolFileTitle(r) + QStringLiteral(".pdf"); }

// One `result`, without namespace declarations: the document's root holds
// them.
QByteArray ResultXml(const FundRecord& r, const ProtocolSource& protocol) {
    // The snapshot is taken without a test, so a record without lab data must not get here.
    // ExportLocked passes only records for which MissingForFund found nothing, and that excludes
    // them.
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
    if (!lab.owner.trimmed().isEmpty()) Text(w, "miOwner", lab.owner.trimmed());
    Text(w, "vrfDate", r.date.toString(Qt::ISODate));
    // A term of validity goes only with a fit verdict, as does the sticker below; an unfit record
    // states its reasons instead. CollectFaults follows the same split and does not ask an unfit
    // record for an interval or a sticker.
    if (r.fit) Text(w, "validDate", ValidDate(r.date, lab.intervalMonths).toString(Qt::ISODate));
    Text(w, "type", QString::number(static_cast<int>(lab.kind)));
    Text(w, "calibration", Bool(false));
    if (r.fit) {
        w.writeStartElement(QStringLiteral("applicable"));
        Text(w, "stickerNum", lab.sticker);
        Text(w, "signPass", Bool(lab.signPass));
        Text(w, "signMi", Bool(lab.signMi));
        w.writeEndElement();
    } else {
        w.writeStartElement(QStringLiteral("inapplicable"));
        Text(w, "reasons", FailureReasons(r).join(QStringLiteral("; ")));
        w.writeEndElement();
    }
    Text(w, "docTitle", lab.docTitle);
    Text(w, "metrologist", lab.verifier);
    // The portal's order: the standards in one "mieta", each its "number",
    // then the instruments in one "mis", then the method.
    w.writeStartElement(QStringLiteral("means"));
    // A first pass learns which kinds occur, so that neither group is opened empty. The two later
    // passes then sort the means by kind whatever their order in the record, keeping that order
    // within a kind.
    bool standards = false;
    bool instruments = false;
    for (const Means& m : lab.means) {
        standards = standards || m.kind == MeansKind::Standard;
        instruments = instruments || m.kind == MeansKind::Instrument;
    }
    if (standards) {
        w.writeStartElement(QStringLiteral("mieta"));
        for (const Means& m : lab.means)
            if (m.kind == MeansKind::Standard) Text(w, "number", m.standardNumber);
        w.writeEndElement();
    }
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
    if (lab.simulation) Text(w, "oMethod", QStringLiteral("1"));
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("conditions"));
    Text(w, "temperature", TemperatureText(lab.conditions));
    Text(w, "pressure", PressureText(lab.conditions));
    Text(w, "hymidity", HumidityText(lab.conditions));
    w.writeEndElement();
    // The protocol's number, by which the lab finds its entry in the portal's
    // cabinet; only a record whose protocol was issued has one.
    if (!r.protocolNumber.isEmpty())
        Text(w, "additional_info", QStringLiteral("Протокол № ") + r.protocolNumber);
    // Without a source the element is left out altogether. The bytes the source returns are
    // embedded as Base64, which adds a third to their size: 300 000 bytes become 400 000
    // characters, and these count against the file's limit in Split.
    if (protocol) {
        w.writeStartElement(QStringLiteral("protocol"));
        w.writeAttribute(QStringLiteral("fgis:mimetype"), QStringLiteral("application/pdf"));
        w.writeAttribute(QStringLiteral("fgis:filename"), ProtocolFileName(r));
        Text(w, "content", QString::fromLatin1(protocol(r).toBase64()));
        w.writeEndElement();
    }
    w.writeEndElement();
    // The writer opens a fragment with a line break of its own.
    if (out.startsWith('\n')) out.remove(0, 1);
    // With the leading break removed and one added at the end, a result starts on a line of its
    // own and its count of line breaks is the count of lines it takes. Split relies on this to
    // know where the next one starts.
    out.append('\n');
    return out;
}

QByteArray DocumentHead() {
    // The namespace is declared twice, as the default for the elements and under the prefix fgis
    // for the attributes of `protocol`, since in XML an attribute without a prefix does not belong
    // to the default namespace.
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application xmlns=\"") +
           kFundNamespace.toUtf8() + QByteArrayLiteral("\" xmlns:fgis=\"") +
           kFundNamespace.toUtf8() + QByteArrayLiteral("\">\n");
}
const QByteArray kDocumentTail = QByteArrayLiteral("</application>\n");

QString Quoted(const QString& path) {
    return QStringLiteral("«%1»").arg(QDir::toNativeSeparators(path));
}

// The documents, the records each holds (indices into the records given)
// and the line each of those records starts on.
struct SplitFiles {
    // The three lists run in parallel: members[f][k] is the index of the k-th record in
    // documents[f], and firstLines[f][k] the line its result begins on, counted from 1. The
    // indices hold only while the list given to Split stays unchanged.
    QList<QByteArray> documents;
    QList<QList<qsizetype>> members;
    QList<QList<int>> firstLines;
};

// The records split into documents of at most `maxFileBytes`. A record that
// alone does not fit is left out, its index in `tooBig`.
SplitFiles Split(const QList<FundRecord>& records, const ProtocolSource& protocol,
                 qint64 maxFileBytes, QList<qsizetype>& tooBig) {
    // Fills documents greedily in the order of the records, so a record is not moved to an earlier
    // file that still has room. No records, or none that fit, give no documents.
    const QByteArray head = DocumentHead();
    const int headLines = static_cast<int>(head.count('\n'));
    const qint64 frame = head.size() + kDocumentTail.size();
    SplitFiles split;
    QByteArray current;
    QList<qsizetype> members;
    QList<int> lines;
    int line = 0;
    // Ends the document being filled and keeps what was learned of it. `current` and `line` are
    // not reset here; they start anew when the next record finds `members` empty.
    auto close = [&] {
        split.documents.append(current + kDocumentTail);
        split.members.append(members);
        split.firstLines.append(lines);
        members.clear();
        lines.clear();
    };
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QByteArray result = ResultXml(records[i], protocol);
        // Tested against an empty document first, so that a record which could fit nowhere does
        // not close the one being filled. A size exactly at the limit still fits.
        if (frame + result.size() > maxFileBytes) {
            tooBig.append(i);
            continue;
        }
        // With a limit of 100, a head of 20, a tail of 10 and results of 40, 30 and 20: the first
        // brings `current` to 60, the second makes 60 + 30 + 10 = 100 and stays, the third would
        // make 90 + 20 + 10 = 120 and opens a new document.
        if (!members.isEmpty() &&
            current.size() + result.size() + kDocumentTail.size() > maxFileBytes)
            close();
        if (members.isEmpty()) {
            current = head;
            line = headLines + 1;
        }
        members.append(i);
        lines.append(line);
        line += static_cast<int>(result.count('\n'));
        current += result;
    }
    if (!members.isEmpty()) close();
    return split;
}

// What a record lacks or holds wrongly for the file, gathered into `faults`.
void CollectFaults(Faults& faults, const FundRecord& r) {
    // Asks for what ResultXml will write, field by field, so that a lack is told in the lab's
    // words before the schema is tried. An element added there needs its check here. It goes on
    // after a fault, so that one look names everything lacking.
    const qint64 n = r.seq;
    CheckText(faults, n, QStringLiteral("заводской номер"), r.deviceNumber, LabField::DeviceNumber);
    // A record marked unfit whose stored errors all pass has no reason to
    // give the Fund.
    if (!r.fit && FailureReasons(r).isEmpty())
        faults.Add(kMissing, QStringLiteral("причины непригодности"), n);
    // Everything below reads the snapshot. One fault for the whole of it replaces a list of every
    // field it would have held.
    if (!r.lab) {
        faults.Add(kMissing, QStringLiteral("данные лаборатории"), n);
        return;
    }
    const LabSnapshot& lab = *r.lab;
    CheckText(faults, n, QStringLiteral("владелец СИ"), lab.owner, LabField::Owner);
    if (r.fit)
        CheckText(faults, n, QStringLiteral("номер наклейки"), lab.sticker,
                  LabField::StickerNumber);
    CheckText(faults, n, QStringLiteral("номер типа в госреестре"), lab.typeNumber,
              LabField::TypeNumber);
    CheckText(faults, n, QStringLiteral("модификация"), lab.modification, LabField::Modification);
    CheckText(faults, n, QStringLiteral("шифр знака поверки"), lab.signCipher,
              LabField::SignCipher);
    // The interval is a number, so it is checked through its text form and reported as missing
    // when the rule refuses it. It matters to a fit record alone, whose validDate is counted from
    // it.
    if (r.fit && CheckField(LabField::IntervalMonths, QString::number(lab.intervalMonths)))
        faults.Add(kMissing, QStringLiteral("межповерочный интервал"), n);
    CheckText(faults, n, QStringLiteral("документ на методику поверки"), lab.docTitle,
              LabField::DocTitle);
    CheckText(faults, n, QStringLiteral("поверитель"), lab.verifier, LabField::VerifierName);
    if (lab.means.isEmpty()) faults.Add(kMissing, QStringLiteral("средства поверки"), n);
    // Each kind is asked only for the numbers its element carries: type and serial number for an
    // instrument, the one registration number for a standard. Several faulty means of a kind still
    // give one field name.
    for (const Means& m : lab.means) {
        if (m.kind == MeansKind::Instrument) {
            CheckText(faults, n, QStringLiteral("номер типа средства поверки"), m.typeNumber,
                      LabField::MeansTypeNumber);
            CheckText(faults, n, QStringLiteral("заводской номер средства поверки"), m.serialNumber,
                      LabField::MeansSerialNumber);
        } else {
            CheckText(faults, n, QStringLiteral("номер эталона"), m.standardNumber,
                      LabField::MeansStandardNumber);
        }
    }
    // A means whose verification had run out by the record's day did not
    // verify it.
    for (const QString& expired : MeansExpiredOn(lab.means, r.date))
        faults.Add(kExpired, expired, n);
    const Conditions& c = lab.conditions;
    // Completeness comes first, so the characters are only looked at when there is something to
    // write. Both faults name the conditions as a whole, not the single value.
    if (!c.Complete()) {
        faults.Add(kMissing, QStringLiteral("условия поверки"), n);
    } else if (!XmlCarries(c.temperature) || !XmlCarries(c.pressure) || !XmlCarries(c.humidity)) {
        faults.Add(kNotXml, QStringLiteral("условия поверки"), n);
    }
}

}  // namespace

QString QuantityName(VerdictTest test) {
    // The switch has no default, so that a compiler can warn when a test is added to the
    // enumeration. The volume leaves by the break and shares the final return, which also gives
    // the function a value on every path.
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

QString LimitText(VerdictTest test) {
    // The judged limit, with a decimal comma and no trailing zero: "0,4".
    const int hundredths = VerdictLimitHundredths(test);
    // The remainder is padded to two digits, so 5 hundredths give "0,05" and not "0,5". Zeros are
    // then cut from the end, 40 giving "0,4" and 100 giving "1"; the comma stops the cutting, so
    // that 1000 ends as "10" and not "1".
    QString text = QStringLiteral("%1,%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10,
                                                                     QLatin1Char('0'));
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char(','))) text.chop(1);
    return text;
}

// The last valid day is the one before the anniversary: 15.03.2027 with 48 months gives
// 14.03.2031. From 29.02.2024, 12 months lead to 28.02.2025, as that February has no 29th, and the
// result is 27.02.2025.
QDate ValidDate(const QDate& verified, int months) {
    // QDate::addMonths keeps the day within the target month's length.
    return verified.addMonths(months).addDays(-1);
}

// Tells whether a quantity passed, from its own stored error if it can be rated, else from the
// block's verdict. Empty means that the record does not say.
std::optional<bool> RowPassed(const FundRecord& record, const Quantity& q) {
    if (const std::optional<bool> rated = q.Rated()) return rated;
    if (record.fit) return true;
    // An unfit block failed at least one test: this one, when every other
    // test of the block passed.
    for (const Quantity& other : record.quantities) {
        // `q` is recognised by its address, so it must be an element of record.quantities. Given a
        // copy, the loop would meet the original as another quantity, find it unrated and return
        // nothing.
        if (&other == &q) continue;
        if (other.test == VerdictTest::CurrentOutput && record.currentRange == QStringLiteral("нет"))
            continue;
        // An other test that failed explains the unfit verdict by itself, and one that cannot be
        // rated might; in both cases nothing follows for this quantity.
        if (other.Rated() != true) return std::nullopt;
    }
    return false;
}

// A quantity of unknown outcome is passed over, since the comparison with false holds neither for
// true nor for an empty optional. An unfit record can thus end with no reasons, which
// CollectFaults reports as a lack.
QStringList FailureReasons(const FundRecord& record) {
    QStringList reasons;
    for (const Quantity& q : record.quantities) {
        if (RowPassed(record, q) != false) continue;
        reasons << QStringLiteral("%1: погрешность %2 % при допустимой %3 %")
                       .arg(QuantityName(q.test), DecimalComma(q.error), LimitText(q.test));
    }
    return reasons;
}

QString TemperatureText(const Conditions& c) { return c.temperature + QStringLiteral(" °C"); }
QString PressureText(const Conditions& c) { return c.pressure + QStringLiteral(" кПа"); }
QString HumidityText(const Conditions& c) { return c.humidity + QStringLiteral(" %"); }

// Empty means that the record can go into an export. ExportLocked and FundStateText both ask here,
// so a state shown as ready and the choice made by the export rest on the same rules.
QString MissingForFund(const FundRecord& record) {
    Faults faults;
    CollectFaults(faults, record);
    return faults.Fields();
}

// Remarks on values that may have been mistyped. They hold nothing back: ExportLocked puts them
// into the warnings of records that are exported. The lab's fields are looked at only if there is
// a snapshot.
QString FundNotes(const FundRecord& r) {
    QStringList notes;
    auto letters = [&notes](const QString& what, const QString& text, bool standard = false) {
        if (auto note = MixedLettersNote(what, text, standard)) notes << *note;
    };
    letters(QStringLiteral("Заводской номер"), r.deviceNumber);
    if (!r.lab) return notes.join(QStringLiteral("; "));
    const LabSnapshot& lab = *r.lab;
    letters(QStringLiteral("Номер типа в госреестре"), lab.typeNumber);
    for (const Means& m : lab.means) {
        if (m.kind == MeansKind::Instrument) {
            letters(QStringLiteral("Номер типа средства поверки"), m.typeNumber);
            letters(QStringLiteral("Заводской номер средства поверки"), m.serialNumber);
        } else {
            letters(QStringLiteral("Регистрационный номер эталона"), m.standardNumber, true);
        }
    }
    if (!lab.verifier.trimmed().isEmpty())
        if (auto note = VerifierNameNote(lab.verifier)) notes << *note;
    return notes.join(QStringLiteral("; "));
}

// The order of the tests is the precedence: annulment hides everything else but still tells
// whether the record had been exported, and an exported record is not checked for lacks again.
// Ready means complete; the size of a file and the schema are tested only during the export.
QString FundStateText(const FundRecord& r) {
    if (r.annulment)
        return r.exported ? QStringLiteral("аннулирована после выгрузки")
                          : QStringLiteral("аннулирована");
    if (r.exported) return QStringLiteral("выгружена");
    const QString missing = MissingForFund(r);
    if (missing.isEmpty()) return QStringLiteral("готова к выгрузке");
    return QStringLiteral("не хватает: ") + missing;
}

QString DecimalComma(QString number) { return number.replace(QLatin1Char('.'), QLatin1Char(',')); }

QString DocumentDate(const QDate& date) {
    return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

// The device number and the text are put in by one call of arg, so that a "%3" inside a device
// number stays as it is instead of being taken for a placeholder.
QStringList LeftOutLines(const QList<LeftOut>& leftOut) {
    QStringList lines;
    for (const LeftOut& l : leftOut)
        lines << QStringLiteral("запись № %1, ЭБ %2: %3").arg(l.seq).arg(l.deviceNumber, l.missing);
    return lines;
}

// Records in the report and not annulled, from the first day to the last inclusive. Dates are
// stored in ISO form, whose order as text is their order in time, so plain comparison works and an
// open end becomes the lowest or the highest date of that form.
QList<FundRecord> SelectForExport(QSqlDatabase& db, const FundSelection& selection) {
    QString where = QStringLiteral(
        "WHERE r.in_report = 1 AND r.report_date >= ? AND r.report_date <= ? "
        "AND NOT EXISTS (SELECT 1 FROM annulments a WHERE a.record_id = r.id)");
    if (!selection.includeExported)
        where += QStringLiteral(
            " AND NOT EXISTS (SELECT 1 FROM fund_exports e WHERE e.record_id = r.id)");
    const QVariantList values = {
        selection.from ? selection.from->toString(Qt::ISODate) : QStringLiteral("0000-01-01"),
        selection.to ? selection.to->toString(Qt::ISODate) : QStringLiteral("9999-12-31")};
    return Select(db, where, values);
}

std::optional<FundRecord> LoadFundRecord(QSqlDatabase& db, const QString& recordId) {
    QList<FundRecord> found = LoadFundRecords(db, {recordId});
    if (found.isEmpty()) return std::nullopt;
    return found.takeFirst();
}

// An id that is not found is simply absent, so the result can be shorter than the list, and its
// order is not the caller's: a chunk comes back sorted by seq. 1200 ids are read as 500, 500 and
// 200; an empty list runs no query.
QList<FundRecord> LoadFundRecords(QSqlDatabase& db, const QStringList& recordIds) {
    // In chunks well under SQLite's limit of bound values.
    constexpr qsizetype kChunk = 500;
    QList<FundRecord> found;
    for (qsizetype from = 0; from < recordIds.size(); from += kChunk) {
        const QStringList chunk = recordIds.mid(from, kChunk);
        QStringList marks(chunk.size(), QStringLiteral("?"));
        QVariantList values;
        for (const QString& id : chunk) values << id;
        found += Select(db, QStringLiteral("WHERE r.id IN (%1)").arg(marks.join(QLatin1Char(','))),
                        values);
    }
    return found;
}

namespace {

void Sql(QSqlQuery& q, const QString& sql) {
    if (!q.prepare(sql)) Fail(q);
}

// The file names of one attempt: "fgis-STAMP[-attempt].xml", or
// "…-1.xml", "…-2.xml" for several.
QStringList Names(const QDir& dir, const QString& stamp, int attempt, qsizetype files) {
    // For the stamp 20270314-101500 one file is "fgis-20270314-101500.xml" and on the second
    // attempt "…-2.xml"; two files are "…-1.xml" and "…-2.xml", on the second attempt "…-2-1.xml"
    // and "…-2-2.xml". So one name can arise in two ways, and Claim has to decide whether it is
    // free.
    const QString base = QStringLiteral("fgis-") + stamp +
                         (attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString());
    QStringList names;
    for (qsizetype i = 0; i < files; ++i)
        names << dir.filePath(files == 1 ? base + QStringLiteral(".xml")
                                         : QStringLiteral("%1-%2.xml").arg(base).arg(i + 1));
    return names;
}

QString ThisBoot() {
    static const QString boot = QString::fromStdString(journal::BootId());
    return boot;
}

int RecoverStale(QSqlDatabase& db, bool ownAreStale);

// Claims `paths` for this process in the database: no other export of the
// same records database takes a name claimed. False when one is claimed or
// exists on disk already.
bool Claim(QSqlDatabase& db, const QStringList& paths) {
    // Takes all the names or none: one that is not free rolls back the claims made beside it. It
    // begins a transaction of its own, so none may be open on `db`.
    if (!db.transaction()) throw EFundExportError(db.lastError().text());
    QSqlQuery q(db);
    bool free = true;
    for (const QString& p : paths) {
        // The disk is asked as well as the table, because the claim of a finished export is gone
        // while its file remains.
        if (QFileInfo::exists(p)) free = false;
        Sql(q, QStringLiteral("SELECT 1 FROM fund_export_pending WHERE path = ?"));
        q.addBindValue(p);
        if (!q.exec()) Fail(q);
        if (q.next()) free = false;
        q.finish();
    }
    for (qsizetype i = 0; free && i < paths.size(); ++i) {
        Sql(q, QStringLiteral("INSERT INTO fund_export_pending(path, pid, boot) VALUES(?, ?, ?)"));
        q.addBindValue(paths[i]);
        q.addBindValue(static_cast<qint64>(journal::ProcessId()));
        q.addBindValue(ThisBoot());
        if (q.exec()) continue;
        // A constraint (SQLite's code 19): another export claimed the name
        // since the check. Anything else is the database's failure, never a
        // name taken.
        if ((q.lastError().nativeErrorCode().toInt() & 0xff) != 19) {
            // SQLite's extended codes keep the primary one in the low byte: 2067, a broken unique
            // constraint, is 8 * 256 + 19, so the mask gives 19. A busy database gives 5 and lands
            // here.
            db.rollback();
            Fail(q);
        }
        free = false;
    }
    if (!free) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        const QString reason = db.lastError().text();
        db.rollback();
        throw EFundExportError(reason);
    }
    return true;
}

// Reports no failure, because it is also called while another error is on its way and must not
// take its place. A claim that could not be deleted is left to RecoverStale, which knows it by its
// process and boot.
void Unclaim(QSqlDatabase& db, const QStringList& paths) {
    QSqlQuery q(db);
    for (const QString& p : paths) {
        if (!q.prepare(QStringLiteral("DELETE FROM fund_export_pending WHERE path = ?"))) return;
        q.addBindValue(p);
        q.exec();
    }
}

// The claim that only one export of a records database runs at a time, so
// that two never select the same records.
const QString kExportLock = QStringLiteral("*export*");

// The lock is a row in the table of claims under a path that is not a file's name; while it is
// there, a second insert of the same path fails. Waiting holds no transaction open.
void TakeExportLock(QSqlDatabase& db) {
    QDeadlineTimer deadline(std::chrono::seconds(60));
    for (;;) {
        // This process runs one export at a time: a claim of its own id is
        // an earlier process's that had the same id.
        RecoverStale(db, true);
        // Stale claims are cleared on every turn, so the lock of a process that ends while this
        // one waits is released too. A failed insert is tried again after 50 ms until the minute
        // has passed.
        QSqlQuery q(db);
        Sql(q, QStringLiteral("INSERT INTO fund_export_pending(path, pid, boot) VALUES(?, ?, ?)"));
        q.addBindValue(kExportLock);
        q.addBindValue(static_cast<qint64>(journal::ProcessId()));
        q.addBindValue(ThisBoot());
        if (q.exec()) return;
        if (deadline.hasExpired())
            throw EFundExportError(
                QStringLiteral("Выгрузка невозможна: идет другая выгрузка; повторите позже."));
        QThread::msleep(50);
    }
}

}  // namespace

namespace {

// The claims of exports that stopped: another boot's, a process's that is
// gone, and (when `ownAreStale`) this process id's.
int RecoverStale(QSqlDatabase& db, bool ownAreStale) {
    // Undoes exports that did not reach their marks: deletes the files they had claimed, then the
    // claims. Returns the number of files removed, so a claim without a file, or the lock, is not
    // counted.
    QSqlQuery q(db);
    Sql(q, QStringLiteral("SELECT path, pid, boot FROM fund_export_pending"));
    if (!q.exec()) Fail(q);
    QStringList stale;
    const long self = journal::ProcessId();
    while (q.next()) {
        const long pid = static_cast<long>(q.value(1).toLongLong());
        // The boot is compared before the process, since after a restart the same id can belong to
        // an unrelated process that is alive.
        if (q.value(2).toString() != ThisBoot() || !journal::ProcessAlive(pid) ||
            (ownAreStale && pid == self))
            stale << q.value(0).toString();
    }
    // The reading is ended before the deletions begin, so that no open cursor stands on the table
    // while its rows go. That is why the paths were gathered in a list first.
    q.finish();
    int removed = 0;
    for (const QString& path : stale) {
        // Its records were never marked: the file goes, so that the next
        // export writes them again.
        if (path != kExportLock && QFile::exists(path) && QFile::remove(path)) ++removed;
        QSqlQuery del(db);
        Sql(del, QStringLiteral("DELETE FROM fund_export_pending WHERE path = ?"));
        del.addBindValue(path);
        if (!del.exec()) Fail(del);
    }
    return removed;
}

}  // namespace

// The claims of this process are left alone here: unlike TakeExportLock, this may be called while
// an export of the same process is between its files and its marks.
int RecoverFundExports(QSqlDatabase& db) { return RecoverStale(db, false); }

namespace {

FundExportResult ExportLocked(QSqlDatabase& db, const QString& folder,
                              const FundExportOptions& options);

}  // namespace

// Wraps the export in the lock, which ends in one of three ways: with the marks when files were
// written, here when there was nothing to write, or in the handler when something was thrown. `db`
// must have no transaction open, as the steps begin their own.
FundExportResult ExportFund(QSqlDatabase& db, const QString& folder,
                            const FundExportOptions& given) {
    FundExportOptions options = given;
    // The moment is settled once, so that the file names, the day of the protocol numbers and the
    // marks of one export agree however long it runs.
    if (!options.now.isValid())
        options.now = QDateTime::fromMSecsSinceEpoch(journal::Now().utcMs, Qt::UTC);
    TakeExportLock(db);
    try {
        FundExportResult result = ExportLocked(db, folder, options);
        // A written export released the lock with its marks.
        if (result.files.isEmpty()) Unclaim(db, {kExportLock});
        return result;
    } catch (...) {
        Unclaim(db, {kExportLock});
        throw;
    }
}

namespace {

// The instrument and day a record's verification is published under.
QString VerificationKey(const QString& typeNumber, const QString& device, const QDate& date) {
    // The separator U+001F keeps the parts apart: type "12" with device "3" and type "1" with
    // device "23" would otherwise give the same key. Trimming makes a stray space at the end of a
    // typed number harmless to the comparison.
    return typeNumber.trimmed() + QChar(0x1F) + device.trimmed() + QChar(0x1F) +
           date.toString(Qt::ISODate);
}

// For each of `records` verifying the same instrument on the same day as
// another of them, or as a record already exported and not annulled, the
// numbers of those others.
QHash<qint64, QList<qint64>> RepeatedVerifications(QSqlDatabase& db,
                                                   const QList<FundRecord>& records) {
    // The key leads to the records given, and the days gathered with it bound the query for
    // exported ones. The span only narrows the search; whether two records repeat each other is
    // decided by the key.
    QHash<QString, QList<std::pair<QString, qint64>>> byKey;  // key -> (id, seq)
    QDate first;
    QDate last;
    for (const FundRecord& r : records) {
        if (!r.lab) continue;
        byKey[VerificationKey(r.lab->typeNumber, r.deviceNumber, r.date)].append({r.id, r.seq});
        if (!first.isValid() || r.date < first) first = r.date;
        if (!last.isValid() || r.date > last) last = r.date;
    }
    QHash<qint64, QList<qint64>> repeated;
    if (byKey.isEmpty()) return repeated;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(
            QStringLiteral("SELECT r.id, r.seq, l.type_number, r.device_number, r.report_date "
                           "FROM records r JOIN record_lab l ON l.record_id = r.id "
                           "WHERE r.report_date >= ? AND r.report_date <= ? "
                           "AND EXISTS (SELECT 1 FROM fund_exports e WHERE e.record_id = r.id) "
                           "AND NOT EXISTS (SELECT 1 FROM annulments a WHERE a.record_id = r.id)")))
        Fail(q);
    q.addBindValue(first.toString(Qt::ISODate));
    q.addBindValue(last.toString(Qt::ISODate));
    if (!q.exec()) Fail(q);
    QHash<QString, QList<std::pair<QString, qint64>>> exported;
    while (q.next()) {
        const QString key = VerificationKey(q.value(2).toString(), q.value(3).toString(),
                                            QDate::fromString(q.value(4).toString(), Qt::ISODate));
        // Exported records of the same days but of other instruments are dropped here, before they
        // take up memory.
        if (byKey.contains(key))
            exported[key].append({q.value(0).toString(), q.value(1).toLongLong()});
    }
    // Joins the given and the exported records of a key. With 3 and 5 given and 2 exported, 3 gets
    // 2 and 5, and 5 gets 2 and 3. An exported record gets no entry of its own unless it was given
    // as well.
    for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) {
        QList<std::pair<QString, qint64>> all = it.value();
        // When exported records were selected again, one of them is in both lists. Comparing ids
        // keeps it from being counted as a repeat of itself.
        for (const auto& e : exported.value(it.key()))
            if (std::none_of(all.begin(), all.end(),
                             [&](const auto& a) { return a.first == e.first; }))
                all.append(e);
        if (all.size() < 2) continue;
        for (const auto& [id, seq] : it.value()) {
            QList<qint64> others;
            for (const auto& [otherId, otherSeq] : all)
                if (otherId != id) others << otherSeq;
            std::sort(others.begin(), others.end());
            repeated.insert(seq, others);
        }
    }
    return repeated;
}

// Removes the files of an export that failed, each with its folder synced;
// the claims of those gone end. A file that stays keeps its claim, so that
// the next export takes it back before it selects, and is named: " Остался
// файл «…»; следующая выгрузка удалит его." Empty when none stays.
QString TakeBack(QSqlDatabase& db, const QStringList& files) {
    QStringList gone, stayed;
    for (const QString& f : files)
        (journal::RemoveFileDurably(FileCallPath(f)) == 0 ? gone : stayed) << f;
    Unclaim(db, gone);
    if (stayed.isEmpty()) return {};
    QStringList named;
    for (const QString& f : stayed) named << Quoted(f);
    return (stayed.size() == 1 ? QStringLiteral(" Остался файл %1; следующая выгрузка удалит его.")
                               : QStringLiteral(" Остались файлы %1; следующая выгрузка удалит их."))
        .arg(named.join(QStringLiteral(", ")));
}

// Does the export under the lock that ExportFund holds. Records fall out along the way with a
// reason in leftOut; an error of the database, the folder or a file ends the whole export by an
// exception.
FundExportResult ExportLocked(QSqlDatabase& db, const QString& folder,
                              const FundExportOptions& options) {
    FundExportResult result;
    QList<FundRecord> ready;
    for (FundRecord& r : SelectForExport(db, options.selection)) {
        const QString missing = MissingForFund(r);
        if (missing.isEmpty())
            ready.append(std::move(r));
        else
            result.leftOut.append({r.seq, r.deviceNumber, missing});
    }

    // An instrument verified twice on one date, among these records or with
    // one already exported, goes only when chosen.
    {
        QList<qint64> repeats;
        // Compares only the records that passed the check above, so one left out for missing data
        // does not hold back a complete one of the same instrument and day.
        const QHash<qint64, QList<qint64>> others = RepeatedVerifications(db, ready);
        QList<FundRecord> kept;
        for (FundRecord& r : ready) {
            const auto found = others.constFind(r.seq);
            if (found == others.cend()) {
                kept.append(std::move(r));
                continue;
            }
            QStringList numbers;
            for (qint64 seq : *found) numbers << QString::number(seq);
            const QString text =
                QStringLiteral("повторная поверка того же СИ в тот же день (%1 № %2)")
                    .arg(numbers.size() == 1 ? QStringLiteral("запись") : QStringLiteral("записи"),
                         numbers.join(QStringLiteral(", ")));
            // Without the choice every record of a repeated group is left out, not all but one,
            // since nothing here tells which of them should stand.
            if (options.includeRepeats) {
                result.warnings.append(
                    {r.seq, r.deviceNumber, text + QStringLiteral(", выгружена по выбору")});
                kept.append(std::move(r));
            } else {
                result.leftOut.append({r.seq, r.deviceNumber,
                                       text + QStringLiteral(": выгружается только по выбору")});
            }
        }
        ready = std::move(kept);
    }

    // The protocols the file carries are issued with it: each gets its number
    // now, or keeps the one it was given.
    if (options.protocol && !ready.isEmpty()) {
        // The pointers lead into `ready`, so the list must not change until the numbers are set.
        // They are set before the split because ResultXml writes the number both as
        // additional_info and in the protocol's file name.
        QList<FundRecord*> numbered;
        for (FundRecord& r : ready) numbered << &r;
        // The day of issue is the local date of the moment, whereas the file names below carry
        // UTC; around midnight the two can differ by a day.
        const Date day = journal::LocalDateOf(journal::MomentAt(options.now.toMSecsSinceEpoch()));
        try {
            // In the bench's own series, as the protocols printed at the bench.
            NumberDocuments(db, numbered, DocumentKind::Protocol, QDate(day.year, day.month, day.day),
                            QStringLiteral("выгрузка во ФГИС"), options.now.toMSecsSinceEpoch(),
                            SeriesOf(LoadLabData(db)));
        } catch (const ELabDataError& e) {
            throw EFundExportError(QStringLiteral("Выгрузка невозможна: ") +
                                   QString::fromUtf8(e.what()));
        }
    }

    // Every file is checked before it exists; a record the schema refuses is
    // left out with the rule it broke, and the rest are split again.
    SplitFiles split;
    // A round that drops nothing ends the loop, and any other shortens `ready` by at least one
    // record, so it comes to an end. Each round builds the results anew, calling the protocol
    // source again for the records left.
    for (;;) {
        QList<qsizetype> tooBig;
        split = Split(ready, options.protocol, options.maxFileBytes, tooBig);
        QList<qsizetype> drop = tooBig;
        QStringList why;
        for (qsizetype i = 0; i < tooBig.size(); ++i)
            why << QStringLiteral("не помещается в файл в %1 байт").arg(options.maxFileBytes);
        // The schema is tried only when no record was too big, and stops at the first refusal,
        // because a dropped record shifts the lines and members of the documents after it. So a
        // round drops either the records too big or one refused.
        for (qsizetype f = 0; f < split.documents.size() && drop.isEmpty(); ++f) {
            const auto v = CheckAgainstSchema(split.documents[f]);
            if (!v) continue;
            qsizetype at = -1;
            for (qsizetype k = 0; k < split.members[f].size(); ++k)
                if (split.firstLines[f][k] <= v->line) at = split.members[f][k];
            if (at < 0)
                throw EFundExportError(QStringLiteral("Выгрузка невозможна: файл не прошел "
                                                      "проверку схемы: %1")
                                           .arg(v->message));
            drop << at;
            why << QStringLiteral("не прошла проверку схемы (строка %1): %2")
                       .arg(v->line - split.firstLines[f][split.members[f].indexOf(at)] + 1)
                       .arg(v->message);
        }
        if (drop.isEmpty()) break;
        // The reasons are paired with `drop` by position, so they are used before it is sorted.
        // Removing from the highest index down keeps the lower ones valid.
        for (qsizetype i = 0; i < drop.size(); ++i)
            result.leftOut.append({ready[drop[i]].seq, ready[drop[i]].deviceNumber, why[i]});
        std::sort(drop.begin(), drop.end(), std::greater<>());
        for (qsizetype i : drop) ready.removeAt(i);
    }
    const auto bySeq = [](const LeftOut& a, const LeftOut& b) { return a.seq < b.seq; };
    std::sort(result.leftOut.begin(), result.leftOut.end(), bySeq);
    // An empty result lists no files, from which ExportFund sees that the lock is still to be
    // released. From here on `ready` must not be reordered or shortened, as split.members points
    // into it up to the marks.
    if (ready.isEmpty()) return result;
    for (const FundRecord& r : ready)
        if (const QString notes = FundNotes(r); !notes.isEmpty())
            result.warnings.append({r.seq, r.deviceNumber, notes});
    // Stable, so that a record with both a repeat and notes keeps the repeat first, as they were
    // appended.
    std::stable_sort(result.warnings.begin(), result.warnings.end(), bySeq);
    const QList<QByteArray>& documents = split.documents;

    // Names claimed in the database and written without replacing: two
    // exports at once, or an earlier file, are never overwritten.
    const QDir dir(folder);
    if (!dir.exists())
        throw EFundExportError(
            QStringLiteral("Выгрузка не записана: нет папки %1.").arg(Quoted(folder)));
    const QString stamp = options.now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QStringList paths;
    for (int attempt = 1; paths.isEmpty(); ++attempt) {
        if (attempt > 1000)
            throw EFundExportError(
                QStringLiteral("Выгрузка не записана: нет свободного имени файла в %1.")
                    .arg(Quoted(folder)));
        const QStringList candidate = Names(dir, stamp, attempt, documents.size());
        // A name taken leads to the next attempt with new names for all the files, so the files of
        // one export share their base.
        if (!Claim(db, candidate)) continue;
        int error = 0;
        qsizetype done = 0;
        // `done` counts the files tried, the failed one included, because the step runs before the
        // condition stops the loop. The failed file is therefore candidate[done - 1].
        for (; done < documents.size() && error == 0; ++done) {
            const QByteArray& bytes = documents[done];
            error = journal::WriteNewFileAtomically(
                FileCallPath(candidate[done]),
                std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        }
        if (error == 0) {
            paths = candidate;
            break;
        }
        // Ours are the files before the one that failed, and that one unless
        // another had its name.
        const QStringList ours = candidate.mid(0, error == EEXIST ? done - 1 : done);
        // If the second of three files fails, `done` is 2. On EEXIST only the first is ours, as
        // the second belongs to someone else and must not be deleted; on any other error both are
        // taken back, since something of the second may be on disk. The claims of the names not
        // ours end separately.
        const QString stayed = TakeBack(db, ours);
        Unclaim(db, candidate.mid(ours.size()));
        // Trying again is right only for a name taken by another and with nothing of this attempt
        // left behind; any other error would most likely meet the next name too.
        if (error == EEXIST && stayed.isEmpty()) continue;
        throw EFundExportError(
            QStringLiteral("Выгрузка не записана: файл %1: %2.%3")
                .arg(Quoted(candidate[done - 1]), QString::fromLocal8Bit(std::strerror(error)),
                     stayed));
    }
    // Runs when the files are complete but not yet marked. If it throws, the files stay claimed,
    // and the next export takes them back before it selects.
    if (options.afterFiles) options.afterFiles();

    // The marks, the end of the claim and of the lock in one transaction:
    // after it the files are the export's; before it, the next export takes
    // them back.
    const qint64 atMs = options.now.toMSecsSinceEpoch();
    QString failure;
    // Failures are gathered as text instead of thrown, so that the transaction is rolled back at
    // one place and the files are taken back only after that.
    if (!db.transaction()) {
        failure = db.lastError().text();
    } else {
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral(
                "INSERT INTO fund_exports(record_id, exported_utc_ms, file) VALUES(?, ?, ?)")))
            failure = q.lastError().text();
        for (qsizetype f = 0; f < documents.size() && failure.isEmpty(); ++f) {
            const QString name = QFileInfo(paths[f]).fileName();
            // members[f] gives the indices of the records in file f, so a record is marked with
            // the name of the very file that holds it. The bare name is stored, without the
            // folder.
            for (qsizetype k : split.members[f]) {
                if (!failure.isEmpty()) break;
                q.addBindValue(ready[k].id);
                q.addBindValue(atMs);
                q.addBindValue(name);
                if (!q.exec()) failure = q.lastError().text();
            }
        }
        QSqlQuery del(db);
        // The lock goes with the claimed paths, so that no other export can start between the
        // marks and its release and select by a state half written.
        const QStringList claimed = paths + QStringList{kExportLock};
        for (qsizetype f = 0; f < claimed.size() && failure.isEmpty(); ++f) {
            if (!del.prepare(QStringLiteral("DELETE FROM fund_export_pending WHERE path = ?")))
                failure = del.lastError().text();
            del.addBindValue(claimed[f]);
            if (failure.isEmpty() && !del.exec()) failure = del.lastError().text();
        }
        if (failure.isEmpty() && !db.commit()) failure = db.lastError().text();
        if (!failure.isEmpty()) db.rollback();
    }
    if (!failure.isEmpty()) {
        // The rollback has brought the claims back, so a file that cannot be deleted is still
        // claimed and the next export knows of it. The lock is back as well and is released by the
        // handler in ExportFund.
        const QString stayed = TakeBack(db, paths);
        throw EFundExportError(
            QStringLiteral("Выгрузка не записана: отметка в базе записей: %1.%2")
                .arg(failure, stayed));
    }
    result.files = paths;
    result.records = static_cast<int>(ready.size());
    return result;
}

}  // namespace

// Gives the day by which a record must be sent and how near it is, counted by the lab's own
// calendar of working and non-working days. A record exported, annulled or without a valid date
// has nothing to wait for and gets an empty deadline.
Deadline DeadlineOf(const FundRecord& record, const LabData& lab, const QDate& today) {
    if (record.exported || record.annulment || !record.date.isValid()) return {};
    Deadline d;
    d.due = DueDate(record.date, lab.instrumentDueDays, lab.nonWorkingDays, lab.workingDays);
    // The due day itself is not overdue; that begins the day after. Nearness is measured in
    // working days, so a deadline on the far side of a long holiday is near sooner than the
    // calendar suggests.
    if (today > d.due)
        d.state = DueState::Overdue;
    else if (WorkingDaysAfter(today, d.due, lab.nonWorkingDays, lab.workingDays) <=
             kNearDueWorkingDays)
        d.state = DueState::Near;
    else
        d.state = DueState::Due;
    return d;
}

// `lab` and `today` should be those DeadlineOf was given: the state was fixed there, while the
// days left are counted again here and could otherwise contradict it.
QString DeadlineText(const Deadline& deadline, const LabData& lab, const QDate& today) {
    switch (deadline.state) {
        case DueState::None:
            return {};
        case DueState::Due:
            return DocumentDate(deadline.due);
        case DueState::Near:
            return QStringLiteral("%1, осталось раб. дн.: %2")
                .arg(DocumentDate(deadline.due))
                .arg(WorkingDaysAfter(today, deadline.due, lab.nonWorkingDays, lab.workingDays));
        case DueState::Overdue:
            break;
    }
    return DocumentDate(deadline.due) + QStringLiteral(", просрочена");
}

}  // namespace poverka::fund
