/*
 * Turns stored verification records into the texts of a protocol, a certificate or a notice of
 * unfitness, and gives those documents their numbers. Protocol and Certificate build a
 * DocumentText from one record and a DocumentIssue without touching the database; the small
 * helpers above them supply the wording for values that are absent or unknown. Numbers live as
 * amendments of the record: the next one is the highest in its series plus one, found and inserted
 * inside the transaction that Numbering opens. The caller's write callback runs inside that same
 * transaction, so an exception from it takes the new numbers back. Certificate prints the number
 * it finds in the record, so numbering has to come before the text is built.
 */
#include "documents.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QRegularExpression>
#include <QVariant>
#include <algorithm>

#include "clock.h"

namespace poverka::fund {

namespace {

// No break between a label and its number or date.
const QChar kNb(0xA0);
// The default of Or, for descriptive fields left blank; kNoData stands instead for a reading,
// error or result that the record doesn't hold.
const QString kNotGiven = QStringLiteral("не указано");
const QString kNoData = QStringLiteral("нет данных");
const QString kStatement =
    QStringLiteral("Результаты относятся только к поверенному средству измерений.");
const QString kInstrument = QStringLiteral("электронный блок расходомера RK371");

// A range or a quantity never parts across a line: a range's digits are
// joined by a hyphen, which no line breaks after when a digit follows (a
// dash would break there, and a joiner after it is a glyph the documents'
// font lacks); a number and its unit by a no-break space.
QString Unparted(QString text) {
    // The digit after the dash is only looked at, not consumed, so it can open the next match:
    // "1–2–3" becomes "1-2-3" in one pass. A dash with a space on either side is left alone.
    static const QRegularExpression range(QStringLiteral("(\\d)[–—](?=\\d)"));
    // The one-letter units м and с must not be followed by another letter; without that test "5
    // мая" or "5 секунд" would count as a number with its unit.
    static const QRegularExpression unit(QStringLiteral(
        "(\\d) (?=%|°C|кПа|мА|Гц|мкс|м³|м/с|мм|м(?!\\p{L})|с(?!\\p{L}))"));
    text.replace(range, QStringLiteral("\\1-"));
    text.replace(unit, QStringLiteral("\\1\u00A0"));
    return text;
}

// Every text of a document, unparted.
DocumentText Unparted(DocumentText d) {
    // Works on its own copy of the document. Field values, section lines, table cells and closing
    // lines are treated; the title, marks, issuer lines, field labels, column headings and
    // signatures stay as they were built.
    for (DocumentText::Section& s : d.sections) {
        for (auto& field : s.fields) field.second = Unparted(field.second);
        for (QString& l : s.lines) l = Unparted(l);
    }
    for (QStringList& row : d.rows)
        for (QString& cell : row) cell = Unparted(cell);
    for (QString& c : d.closing) c = Unparted(c);
    return d;
}

// Text of nothing but spaces counts as absent, and a value that is present comes back trimmed.
QString Or(const QString& value, const QString& otherwise = kNotGiven) {
    return value.trimmed().isEmpty() ? otherwise : value.trimmed();
}

QString No() { return QStringLiteral("№") + kNb; }

// Without a valid date in the issue, the document is dated today by the local calendar of the
// journal clock.
QDate IssueDate(const DocumentIssue& issue) {
    if (issue.date.isValid()) return issue.date;
    const Date d = journal::LocalDateOf(journal::Now());
    return QDate(d.year, d.month, d.day);
}

// The issuer now, else what the record keeps of its lab.
Issuer IssuerFor(const FundRecord& r, const DocumentIssue& issue) {
    // Only the name and the accreditation fall back to the record's snapshot, each on its own when
    // blank. The address and the head come from the issue alone, and IssuerLines or the signature
    // prints "не указано" when they are blank.
    Issuer i = issue.issuer;
    if (r.lab) {
        if (i.name.trimmed().isEmpty()) i.name = r.lab->organisation;
        if (i.accreditation.trimmed().isEmpty()) i.accreditation = r.lab->accreditation;
    }
    return i;
}

QStringList IssuerLines(const Issuer& i) {
    return {Or(i.name, QStringLiteral("Наименование лаборатории не указано")),
            QStringLiteral("Адрес: ") + Or(i.address),
            QStringLiteral("Аттестат аккредитации ") + No() + Or(i.accreditation)};
}

QString Limit(VerdictTest test) { return QStringLiteral("±") + LimitText(test) + kNb + QLatin1Char('%'); }

// Divisors 1 and 256 are the two an operator can select; any other value, such as 0, is reported
// as a record restored from the report text, where the divisor is not known.
QString FrequencyOutputName(const FundRecord& r) {
    if (r.frequencyDivisor == 1) return QStringLiteral("0-1000") + kNb + QStringLiteral("Гц");
    if (r.frequencyDivisor == 256)
        return QStringLiteral("импульсный, 1 импульс на 256 периодов");
    return QStringLiteral("нет данных (запись восстановлена по отчету)");
}

// Two different absences: "нет" means the block has no current output, while an empty range means
// the record doesn't say. HasCurrent follows the same split, so an empty range keeps its row in
// the protocol and only "нет" removes it.
QString CurrentOutputName(const FundRecord& r) {
    if (r.currentRange == QStringLiteral("нет")) return QStringLiteral("отсутствует");
    if (r.currentRange.isEmpty()) return QStringLiteral("нет данных (запись восстановлена по отчету)");
    return r.currentRange + kNb + QStringLiteral("мА");
}

bool HasCurrent(const FundRecord& r) { return r.currentRange != QStringLiteral("нет"); }

// The quantities the block has, in the verdict's order.
QList<const Quantity*> Checked(const FundRecord& r) {
    // The list holds pointers into r.quantities, so the record must outlive it and its quantities
    // must not be changed while the list is in use.
    QList<const Quantity*> checked;
    for (const Quantity& q : r.quantities)
        if (q.test != VerdictTest::CurrentOutput || HasCurrent(r)) checked << &q;
    return checked;
}

QString Reading(const QString& text) { return text.trimmed().isEmpty() ? kNoData : DecimalComma(text.trimmed()); }

QString RowVerdict(const FundRecord& r, const Quantity& q) {
    // The result has three states: no value means the row can't be judged, which must not be
    // printed as a failure.
    const std::optional<bool> passed = RowPassed(r, q);
    if (!passed) return kNoData;
    return *passed ? QStringLiteral("годен") : QStringLiteral("не годен");
}

// "время распространения УЗИ, расход по индикатору, …": what the block was
// checked for.
QString Scope(const FundRecord& r) {
    QStringList parts;
    for (const Quantity* q : Checked(r)) {
        QString name = QuantityName(q->test);
        // Lowers the first letter because the names are joined into one running phrase; this needs
        // a name that is not empty.
        name[0] = name[0].toLower();
        if (q->test == VerdictTest::FrequencyOutput)
            name += QStringLiteral(" (") + FrequencyOutputName(r) + QLatin1Char(')');
        else if (q->test == VerdictTest::CurrentOutput)
            name += QStringLiteral(" (") + CurrentOutputName(r) + QLatin1Char(')');
        parts << name;
    }
    return parts.join(QStringLiteral(", "));
}

QStringList MeansLines(const LabSnapshot& lab) {
    const QString reg = QStringLiteral("рег.") + kNb + No();
    const QString serial = QStringLiteral("зав.") + kNb + No();
    const QString until = QStringLiteral("поверка действительна до") + kNb;
    QStringList lines;
    // A measuring instrument is cited by type number and serial number, anything else as a
    // standard by its standard number. The texts go to a single arg call, which fills all places
    // in one pass, so a "%2" inside a typed name isn't taken for a place to fill.
    for (const Means& m : lab.means) {
        if (m.kind == MeansKind::Instrument) {
            lines << QStringLiteral("%1, %2%3, %4%5, %6%7")
                         .arg(m.name, reg, Or(m.typeNumber), serial, Or(m.serialNumber), until,
                              Or(DocumentDate(m.validUntil)));
        } else {
            lines << QStringLiteral("%1 (эталон), %2%3, %4%5")
                         .arg(m.name, reg, Or(m.standardNumber), until,
                              Or(DocumentDate(m.validUntil)));
        }
    }
    if (lines.isEmpty()) lines << kNotGiven;
    return lines;
}

QString ConditionsText(const Conditions& c) {
    // All or nothing: if one condition is absent, the whole line reads "не указано" instead of
    // giving part of the set.
    if (!c.Complete()) return kNotGiven;
    return QStringLiteral("температура %1, давление %2, относительная влажность %3")
        .arg(TemperatureText(c), PressureText(c), HumidityText(c));
}

QString KindText(const LabSnapshot& lab) {
    return lab.kind == VerificationKind::Primary ? QStringLiteral("первичная")
                                                 : QStringLiteral("периодическая");
}

QString MethodText(const LabSnapshot& lab) {
    return lab.simulation ? QStringLiteral("имитационный") : QStringLiteral("непосредственного сличения");
}

QString SoundSpeedText(double speed) {
    // Zero is the start value of a speed that was never computed, so zero or less prints as no
    // data. Otherwise two decimals are kept: 1482.346 is formatted as "1482.35" before
    // DecimalComma.
    if (speed <= 0) return kNoData;
    return DecimalComma(QString::number(speed, 'f', 2));
}

// Both marks can stand on one document, the duplicate first; with neither, the list stays empty
// and no mark is printed.
void Marked(const FundRecord& r, const DocumentIssue& issue, QStringList& marks) {
    if (issue.duplicate) marks << QStringLiteral("ДУБЛИКАТ");
    if (r.annulment) marks << QStringLiteral("АННУЛИРОВАН: %1").arg(*r.annulment);
}

QString Numbered(const QString& what, const QString& number) {
    // An empty number prints as "б/н", so a text can be built for a record that has not been
    // numbered yet.
    return what + QLatin1Char(' ') + No() + (number.isEmpty() ? QStringLiteral("б/н") : number);
}

// The switch has no default, and the protocol case falls out to the final return, so every path
// returns a reference to a member of r. The reference is valid only as long as the record is.
const QString& NumberOf(const FundRecord& r, DocumentKind kind) {
    switch (kind) {
        case DocumentKind::Certificate:
            return r.certificateNumber;
        case DocumentKind::Notice:
            return r.noticeNumber;
        case DocumentKind::Protocol:
            break;
    }
    return r.protocolNumber;
}

QString& NumberOf(FundRecord& r, DocumentKind kind) {
    // Reuses the switch of the const overload so that the mapping from kind to member exists once.
    // as_const is what selects that overload; without it this function would call itself forever.
    // The cast is well defined because r itself is not const here.
    return const_cast<QString&>(NumberOf(std::as_const(r), kind));
}

// Must stay paired with NumberOf: GiveNumbers stores a number under this field and sets the member
// NumberOf returns, and LastNumber searches by this field. A new kind has to be added to both.
AmendedField FieldOf(DocumentKind kind) {
    switch (kind) {
        case DocumentKind::Certificate:
            return AmendedField::CertificateNumber;
        case DocumentKind::Notice:
            return AmendedField::NoticeNumber;
        case DocumentKind::Protocol:
            break;
    }
    return AmendedField::ProtocolNumber;
}

[[noreturn]] void Fail(const QString& what) {
    throw ELabDataError(QStringLiteral("Номер документа не сохранен: %1").arg(what));
}

}  // namespace

Issuer IssuerOf(const LabData& lab) {
    return {lab.organisation, lab.address, lab.accreditation, lab.head};
}

QString ProtocolTitle(const FundRecord& record) {
    return Numbered(QStringLiteral("Протокол поверки"), record.protocolNumber);
}

QString ProtocolFileTitle(const FundRecord& record) {
    QString title = ProtocolTitle(record);
    // A slash separates directories in a path, so "12/2027" becomes "12-2027"; the no-break space
    // after № becomes a plain one.
    title.replace(QLatin1Char('/'), QLatin1Char('-')).replace(kNb, QLatin1Char(' '));
    return title;
}

DocumentText Protocol(const FundRecord& r, const DocumentIssue& issue) {
    // A record without a lab snapshot gets an empty one, so its blank texts come out as "не
    // указано" and the protocol can still be built.
    const LabSnapshot lab = r.lab.value_or(LabSnapshot{});
    const Issuer issuer = IssuerFor(r, issue);
    DocumentText d;
    d.title = ProtocolTitle(r);
    d.issuer = IssuerLines(issuer);
    Marked(r, issue, d.marks);

    DocumentText::Section head;
    head.fields = {
        {QStringLiteral("Дата выдачи"), DocumentDate(IssueDate(issue))},
        {QStringLiteral("Средство измерений"), kInstrument},
        {QStringLiteral("Регистрационный номер типа"), Or(lab.typeNumber)},
        {QStringLiteral("Модификация"), Or(lab.modification)},
        {QStringLiteral("Заводской номер"), Or(r.deviceNumber)},
        {QStringLiteral("Владелец"), Or(lab.owner)},
        {QStringLiteral("Вид поверки"), KindText(lab)},
        {QStringLiteral("Дата поверки"), DocumentDate(r.date)},
        {QStringLiteral("Методика поверки"), Or(lab.docTitle)},
        {QStringLiteral("Метод поверки"), MethodText(lab)},
        {QStringLiteral("Условия поверки"), ConditionsText(lab.conditions)},
    };
    d.sections << head;
    d.sections << DocumentText::Section{QStringLiteral("Средства поверки:"), {}, MeansLines(lab)};
    d.sections << DocumentText::Section{
        QStringLiteral("Проверенные выходы:"),
        {{QStringLiteral("Частотный выход"), FrequencyOutputName(r)},
         {QStringLiteral("Токовый выход"), CurrentOutputName(r)}},
        {}};
    DocumentText::Section inputs{QStringLiteral("Исходные данные имитации:"), {}, {}};
    // Only a restored record with neither a sensor base nor a start volume gets the single
    // explanatory line. A restored record holding either one goes through the normal list, where
    // each blank reading prints as "нет данных".
    if (r.restored && r.sensorBase.isEmpty() && r.volumeStart.isEmpty()) {
        inputs.lines << QStringLiteral("не сохранены: запись восстановлена по отчету");
    } else {
        inputs.fields = {
            {QStringLiteral("База датчика, мм"), Reading(r.sensorBase)},
            {QStringLiteral("Длина кабеля, м"), Reading(r.cableLength)},
            {QStringLiteral("Температура воды, °C"), Reading(r.waterTemperature)},
            {QStringLiteral("Скорость звука в воде, м/с"), SoundSpeedText(r.soundSpeed)},
            {QStringLiteral("Тср (T3), мкс"), Reading(r.transitTime)},
            {QStringLiteral("Объем в начале, м³"), Reading(r.volumeStart)},
            {QStringLiteral("Объем в конце, м³"), Reading(r.volumeEnd)},
            {QStringLiteral("Время измерения, с"), Reading(r.duration)},
        };
    }
    d.sections << inputs;

    d.tableHeading = QStringLiteral("Результаты поверки:");
    d.columns = {QStringLiteral("Величина"), QStringLiteral("Показание"),
                 QStringLiteral("Эталонное значение"), QStringLiteral("Погрешность, %"),
                 QStringLiteral("Пределы допускаемой погрешности"), QStringLiteral("Результат")};
    QStringList unrated;
    bool fromReport = false;
    // One pass fills the table and gathers the two footnotes: fromReport when a quantity is not
    // marked known, unrated with the names of rows RowPassed can't judge. Both lead to an extra
    // closing line below.
    for (const Quantity* q : Checked(r)) {
        d.rows.append({QStringLiteral("%1, %2").arg(QuantityName(q->test), QuantityUnit(q->test)),
                       Reading(q->reading), Reading(q->reference), Reading(q->error),
                       Limit(q->test), RowVerdict(r, *q)});
        if (!q->known) fromReport = true;
        if (!RowPassed(r, *q)) unrated << QuantityName(q->test);
    }

    // The conclusion follows the stored verdict r.fit and is not worked out again from the rows,
    // so a row without a result doesn't alter it.
    d.closing << (r.fit ? QStringLiteral("Заключение: электронный блок пригоден к применению.")
                        : QStringLiteral("Заключение: электронный блок не пригоден к применению."));
    if (r.fit) {
        d.closing << QStringLiteral("Номер наклейки: ") + Or(lab.sticker);
        // Tests r.lab itself, not the stand-by snapshot: without a recorded lab the term would
        // rest on a default interval that nobody set.
        d.closing << QStringLiteral("Действительна до: ") +
                         (r.lab ? DocumentDate(ValidDate(r.date, lab.intervalMonths)) : kNotGiven);
    } else {
        const QStringList reasons = FailureReasons(r);
        d.closing << QStringLiteral("Причины непригодности: ") +
                         (reasons.isEmpty() ? kNoData : reasons.join(QStringLiteral("; "))) +
                         QLatin1Char('.');
    }
    if (fromReport)
        d.closing << QStringLiteral("Погрешности и результаты приведены по строкам отчета: "
                                    "запись восстановлена по отчету.");
    if (!unrated.isEmpty())
        d.closing << QStringLiteral("Не оценены (в записи нет сохраненной погрешности): ") +
                         unrated.join(QStringLiteral(", ")) + QLatin1Char('.');
    d.closing << kStatement;
    d.signatures = {{QStringLiteral("Поверитель"), Or(lab.verifier)},
                    {QStringLiteral("Утверждаю, руководитель лаборатории"), Or(issuer.head)}};
    // Done last, over the finished document, so the helpers above can write ranges and units with
    // ordinary dashes and spaces.
    return Unparted(d);
}

// Flattens the same DocumentText that Protocol builds into plain lines, so the wording can't
// differ between the two forms. Order matters only for layout: title, marks, issuer, sections,
// table, closing, signatures.
QStringList ProtocolLines(const FundRecord& r, const DocumentIssue& issue) {
    const DocumentText d = Protocol(r, issue);
    QStringList lines;
    lines << d.title;
    lines << d.marks;
    lines << d.issuer;
    lines << QString();
    for (const DocumentText::Section& s : d.sections) {
        if (!s.heading.isEmpty()) lines << s.heading;
        // Content is indented only under a heading; the first section has none and starts at the
        // margin.
        const QString indent = s.heading.isEmpty() ? QString() : QStringLiteral("  ");
        for (const auto& [label, value] : s.fields) lines << indent + label + QStringLiteral(": ") + value;
        for (const QString& line : s.lines) lines << indent + line;
    }
    lines << QString() << d.tableHeading;
    // Fixed-pitch columns.
    auto row = [](const QStringList& c) {
        // A negative width pads on the right, which aligns the text left. A cell longer than its
        // width is not cut but pushes the rest of its row along, and value() gives an empty text
        // for a cell the row lacks.
        return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(c.value(0), -31)
            .arg(c.value(1), -11)
            .arg(c.value(2), -11)
            .arg(c.value(3), -14)
            .arg(c.value(4), -9)
            .arg(c.value(5))
            .trimmed();
    };
    lines << row(d.columns);
    for (const QStringList& cells : d.rows) lines << row(cells);
    lines << QString();
    lines << d.closing;
    lines << QString();
    for (const auto& [role, name] : d.signatures)
        lines << QStringLiteral("%1: %2   ____________________ (подпись)").arg(role, name);
    return lines;
}

QString MissingForDocument(const FundRecord& record) { return MissingForFund(record); }

DocumentText Certificate(const FundRecord& r, const DocumentIssue& issue) {
    const LabSnapshot lab = r.lab.value_or(LabSnapshot{});
    const Issuer issuer = IssuerFor(r, issue);
    DocumentText d;
    d.issuer = IssuerLines(issuer);
    const QString missing = MissingForDocument(r);
    const QString what = r.fit ? QStringLiteral("Свидетельство о поверке")
                               : QStringLiteral("Извещение о непригодности к применению");
    // An incomplete record still yields a page, titled as not issued and listing what to fill in.
    // It returns before the number, marks and signatures are added, so the page can't pass for an
    // issued document.
    if (!missing.isEmpty()) {
        d.title = what + QStringLiteral(" не выдано");
        d.sections << DocumentText::Section{
            {},
            {{QStringLiteral("Запись"), No() + QString::number(r.seq)},
             {QStringLiteral("Заводской номер"), Or(r.deviceNumber)},
             {QStringLiteral("Дата поверки"), DocumentDate(r.date)}},
            {}};
        d.closing << QStringLiteral("В записи не хватает данных: %1.").arg(missing)
                  << QStringLiteral("Дополните запись и повторите запрос.");
        return Unparted(d);
    }
    // The verdict selects both the title and the number: a fit record reads certificateNumber, an
    // unfit one noticeNumber. A record not yet numbered shows "б/н".
    d.title = Numbered(what, r.fit ? r.certificateNumber : r.noticeNumber);
    Marked(r, issue, d.marks);
    DocumentText::Section main;
    if (r.fit)
        main.fields << std::pair{QStringLiteral("Действительно до"),
                                 DocumentDate(ValidDate(r.date, lab.intervalMonths))};
    main.fields << std::pair{QStringLiteral("Средство измерений"), kInstrument}
                << std::pair{QStringLiteral("Тип, регистрационный номер"),
                             QStringLiteral("RK371, рег.") + kNb + No() + Or(lab.typeNumber)}
                << std::pair{QStringLiteral("Модификация"), Or(lab.modification)}
                << std::pair{QStringLiteral("Заводской номер"), Or(r.deviceNumber)}
                << std::pair{QStringLiteral("Владелец"), Or(lab.owner)}
                << std::pair{QStringLiteral("Поверено в объеме"), Scope(r)}
                << std::pair{QStringLiteral("Вид поверки"), KindText(lab)}
                << std::pair{QStringLiteral("Методика поверки"), Or(lab.docTitle)}
                << std::pair{QStringLiteral("Метод поверки"), MethodText(lab)}
                << std::pair{QStringLiteral("Условия поверки"), ConditionsText(lab.conditions)}
                << std::pair{QStringLiteral("Дата поверки"), DocumentDate(r.date)};
    d.sections << main;
    d.sections << DocumentText::Section{QStringLiteral("Средства поверки:"), {}, MeansLines(lab)};
    if (r.fit) {
        d.closing << QStringLiteral(
                         "На основании результатов поверки средство измерений признано пригодным "
                         "к применению.")
                  << QStringLiteral("Номер наклейки: ") + Or(lab.sticker);
    } else {
        d.closing << QStringLiteral(
                         "На основании результатов поверки средство измерений признано "
                         "непригодным к применению.")
                  << QStringLiteral("Причины непригодности: ") +
                         FailureReasons(r).join(QStringLiteral("; ")) + QLatin1Char('.');
    }
    d.closing << QStringLiteral("Протокол поверки ") + No() + Or(r.protocolNumber, QStringLiteral("б/н"))
              << kStatement;
    d.signatures = {{QStringLiteral("Руководитель лаборатории"), Or(issuer.head)},
                    {QStringLiteral("Поверитель"), Or(lab.verifier)}};
    d.closing << QStringLiteral("Дата выдачи: ") + DocumentDate(IssueDate(issue));
    return Unparted(d);
}

namespace {

// The year and the bench mark together name a series: 2027 with mark "С2" gives "/2027-С2", and
// without a mark "/2027". Counting therefore starts at 1 again in each year and for each mark.
QString NumberSuffix(const NumberSeries& series, int year) {
    QString suffix = QLatin1Char('/') + QString::number(year);
    if (!series.mark.isEmpty()) suffix += QLatin1Char('-') + series.mark;
    return suffix;
}

// The highest number of `suffix`'s series so far.
qint64 LastNumber(QSqlDatabase& db, DocumentKind kind, const QString& suffix) {
    // Searches the amendments, not the records' present numbers, so a number that was later
    // replaced by another still counts as used while its row exists.
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral(
            "SELECT value FROM record_amendments WHERE field = ? AND value LIKE ?")))
        Fail(q.lastError().text());
    q.addBindValue(AmendedFieldKey(FieldOf(kind)));
    q.addBindValue(QLatin1Char('%') + suffix);
    if (!q.exec()) Fail(q.lastError().text());
    qint64 last = 0;
    while (q.next()) {
        // The LIKE pattern may match more than the suffix itself, since "_" and "%" in a mark act
        // as wildcards there; the exact comparison that follows decides.
        const QString value = q.value(0).toString();
        // "5/2027-С2" is no number of the plain series "/2027".
        if (!value.endsWith(suffix)) continue;
        bool digits = false;
        // Compares as numbers, because as text "9" would rank above "10". For "12/2027" the suffix
        // is cut off and 12 remains; what isn't a whole number is passed over. With no match at
        // all the result stays 0, so the first document gets 1.
        const qint64 n = value.chopped(suffix.size()).toLongLong(&digits);
        if (digits) last = std::max(last, n);
    }
    return last;
}

// A number for each record in `records` that has none of `kind`, kept in
// the caller's transaction and set in the record; `given` collects them so
// that a failure can take them back.
QList<bool> GiveNumbers(QSqlDatabase& db, const QList<FundRecord*>& records, DocumentKind kind,
                        const QDate& issued, const QString& by, qint64 atUtcMs,
                        const NumberSeries& series, QList<FundRecord*>& given) {
    // Runs parallel to records: true at an index means that record already had its number, so the
    // document is a repeat and keeps the old one.
    QList<bool> duplicate;
    bool any = false;
    for (const FundRecord* r : records) {
        duplicate << !NumberOf(*r, kind).isEmpty();
        any = any || !duplicate.last();
    }
    // Returns before the refusal is looked at, so repeats of numbered documents can still be made
    // on a bench that is not allowed to give new numbers.
    if (!any) return duplicate;
    if (!series.refusal.isEmpty()) Fail(series.refusal);
    const QString suffix = NumberSuffix(series, issued.year());
    // Read once and then counted on in memory. If the highest is 12 and the second of three
    // records is already numbered, the first gets 13 and the third 14, with no gap.
    qint64 last = LastNumber(db, kind, suffix);
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (duplicate[i]) continue;
        const QString number = QString::number(++last) + suffix;
        // The row goes in before the member is set. If the insert throws, this record has not been
        // touched, and those numbered before it are already in given for Numbering to clear.
        InsertRecordAmendment(db, records[i]->id, {FieldOf(kind), number, by, atUtcMs, QString()});
        NumberOf(*records[i], kind) = number;
        given << records[i];
    }
    return duplicate;
}

// Runs `work` in one transaction; when anything fails, nothing is kept and
// the records `work` numbered are given back without their new numbers.
template <class Work>
void Numbering(QSqlDatabase& db, DocumentKind kind, Work&& work) {
    // Declared outside the try block so that the catch below can still reach the records numbered
    // before the failure.
    QList<FundRecord*> given;
    // Fails before the try block, when there is neither a transaction to roll back nor a number to
    // clear.
    if (!db.transaction()) Fail(db.lastError().text());
    try {
        work(given);
        // Kept inside the try block so that a refused commit is handled like any other failure:
        // rollback, numbers cleared, exception passed on.
        if (!db.commit()) Fail(db.lastError().text());
    } catch (...) {
        db.rollback();
        for (FundRecord* r : given) {
            // The rollback restores only the database; the numbers set in memory have to be
            // cleared by hand. Both members are cleared for the other kinds because IssueDocuments
            // numbers certificates and notices together in one call made with the Certificate
            // kind.
            if (kind == DocumentKind::Protocol) {
                r->protocolNumber.clear();
            } else {
                r->certificateNumber.clear();
                r->noticeNumber.clear();
            }
        }
        throw;
    }
}

}  // namespace

NumberSeries SeriesOf(const LabData& lab) {
    NumberSeries series{lab.benchMark.trimmed(), {}};
    // A server host or service name in the lab data marks the bench as sharing a server. Such a
    // bench without a mark gets a refusal text here, but nothing is thrown until GiveNumbers needs
    // a new number.
    const bool shared = !lab.server.host.trimmed().isEmpty() || !lab.server.service.trimmed().isEmpty();
    if (series.mark.isEmpty() && shared)
        series.refusal = QStringLiteral(
            "у стенда, работающего с сервером лаборатории, нет своего обозначения для номеров "
            "документов. Укажите его в данных лаборатории (например С2).");
    return series;
}

QString NextDocumentNumber(QSqlDatabase& db, DocumentKind kind, const NumberSeries& series,
                           const QDate& issued) {
    // A forecast only: it stores and reserves nothing, so another document numbered in between
    // takes this number. It doesn't look at series.refusal either.
    const QString suffix = NumberSuffix(series, issued.year());
    return QString::number(LastNumber(db, kind, suffix) + 1) + suffix;
}

QList<bool> NumberDocuments(QSqlDatabase& db, const QList<FundRecord*>& records, DocumentKind kind,
                            const QDate& issued, const QString& by, qint64 atUtcMs,
                            const NumberSeries& series, const WriteNumbered& write) {
    QList<bool> duplicate;
    // The callback gets the duplicate flags after the new numbers stand in the records but before
    // the commit. If it throws, the numbers are rolled back and the exception reaches the caller;
    // an empty callback is skipped.
    Numbering(db, kind, [&](QList<FundRecord*>& given) {
        duplicate = GiveNumbers(db, records, kind, issued, by, atUtcMs, series, given);
        if (write) write(duplicate);
    });
    return duplicate;
}

QList<FundRecord> RecordsForDocuments(QSqlDatabase& db, const DocumentRequest& request) {
    // Explicit record ids take precedence: the dates and the owner in the request are then
    // ignored.
    if (!request.recordIds.isEmpty()) return LoadFundRecords(db, request.recordIds);
    FundSelection selection;
    if (request.from.isValid()) selection.from = request.from;
    if (request.to.isValid()) selection.to = request.to;
    // Documents may be asked for again after a record has been exported, so the selection must not
    // leave such records out.
    selection.includeExported = true;
    QList<FundRecord> found = SelectForExport(db, selection);
    const QString owner = request.owner.trimmed();
    if (owner.isEmpty()) return found;
    QList<FundRecord> owned;
    // The owner is compared whole, without regard to case or surrounding spaces. A record without
    // a lab snapshot has no owner to compare and drops out as soon as an owner is given.
    for (FundRecord& r : found)
        if (r.lab && r.lab->owner.trimmed().compare(owner, Qt::CaseInsensitive) == 0)
            owned.append(std::move(r));
    return owned;
}

IssuedDocuments IssueDocuments(QSqlDatabase& db, QList<FundRecord> records, const Issuer& issuer,
                               const QDate& issued, const QString& by, qint64 atUtcMs,
                               const NumberSeries& series,
                               const std::function<void(const IssuedDocuments&)>& write) {
    IssuedDocuments out;
    QList<FundRecord*> certificates;
    QList<FundRecord*> notices;
    QList<FundRecord*> issuedOnes;
    // The three lists hold pointers into records, so that list must not grow or shrink from here
    // on. It is the function's own copy: the new numbers set in it show in the documents, not in
    // the caller's list.
    for (FundRecord& r : records) {
        const QString name = QStringLiteral("запись %1%2, ЭБ %3").arg(No()).arg(r.seq).arg(r.deviceNumber);
        // An annulled record gets no page at all, whereas an incomplete one is listed as not
        // issued and also gets its explanatory page.
        if (r.annulment) {
            out.notIssued << name + QStringLiteral(": аннулирована");
            continue;
        }
        if (const QString missing = MissingForDocument(r); !missing.isEmpty()) {
            out.notIssued << name + QStringLiteral(": ") + missing;
            issuedOnes << &r;  // its page says what is missing
            continue;
        }
        (r.fit ? certificates : notices) << &r;
        issuedOnes << &r;
    }
    // One transaction covers both kinds, so a failure among the notices also takes back the
    // certificates' numbers.
    Numbering(db, DocumentKind::Certificate, [&](QList<FundRecord*>& given) {
        const QList<bool> certificateDuplicates = GiveNumbers(
            db, certificates, DocumentKind::Certificate, issued, by, atUtcMs, series, given);
        const QList<bool> noticeDuplicates =
            GiveNumbers(db, notices, DocumentKind::Notice, issued, by, atUtcMs, series, given);
        // Walks issuedOnes rather than the two lists so that the pages keep the order of the
        // records, with fit, unfit and incomplete ones mixed.
        for (FundRecord* r : issuedOnes) {
            DocumentIssue issue{issuer, issued, false};
            // The position in the list is also the index of its duplicate flag. An incomplete
            // record is found in neither list, so it adds to no count and its page carries no
            // duplicate mark.
            if (const qsizetype c = certificates.indexOf(r); c >= 0) {
                issue.duplicate = certificateDuplicates[c];
                ++out.certificates;
            } else if (const qsizetype n = notices.indexOf(r); n >= 0) {
                issue.duplicate = noticeDuplicates[n];
                ++out.notices;
            }
            if (issue.duplicate) ++out.duplicates;
            out.documents << Certificate(*r, issue);
        }
        // Runs once, with all pages and counts ready and the transaction still open, so a failed
        // write leaves no number used up.
        if (write) write(out);
    });
    return out;
}

}  // namespace poverka::fund
