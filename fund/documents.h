// The documents a lab issues for its records: the protocol of a verified
// block, and on the owner's request a certificate of verification for a fit
// record or a notice of unfitness for an unfit one. What each states, in the
// conventions of official documents (decimal comma, DD.MM.YYYY, a label never
// parted from its value, "не указано" instead of a blank), and their numbers:
// "12/2027-С2", unique in the lab and the year of issue (each bench of a lab
// numbers in the series of its mark), given once and kept with the record as
// an amendment, so that a second request prints the same number as a
// duplicate; given in the transaction the file's writing ends, so that a
// document not written leaves no number used. Qt Core and Qt SQL only; the painting is the
// window's.
#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "fund_export.h"

class QSqlDatabase;

namespace poverka::fund {

// The lab as it issues a document now.
struct Issuer {
    QString name;
    QString address;
    QString accreditation;
    QString head;  // the head of the lab, who approves and signs
};
Issuer IssuerOf(const LabData& lab);

struct DocumentIssue {
    Issuer issuer;
    QDate date;              // of issue; invalid: today on the program's clock
    bool duplicate = false;  // the number was given by an earlier request
};

// A document as text, in the order it is laid out: the issuer's lines, the
// title and the marks under it, sections of label and value pairs (or plain
// lines), the table of results, closing paragraphs and signature lines.
struct DocumentText {
    QString title;       // "Протокол поверки № 12/2027", also the PDF's title
    QStringList issuer;  // above the title
    QStringList marks;   // under the title: "ДУБЛИКАТ", "АННУЛИРОВАН: ошибка ввода"
    struct Section {
        QString heading;  // empty: the pairs follow on without one
        QList<std::pair<QString, QString>> fields;
        QStringList lines;
    };
    QList<Section> sections;
    QString tableHeading;
    QStringList columns;
    QList<QStringList> rows;
    QStringList closing;
    QList<std::pair<QString, QString>> signatures;  // {"Поверитель", "Иванов И. И."}
};
using ProtocolText = DocumentText;

// "Протокол поверки № 12/2027"; "№ б/н" before the protocol has a number.
QString ProtocolTitle(const FundRecord& record);
// The title made fit for a file name: "Протокол поверки № 12-2027".
QString ProtocolFileTitle(const FundRecord& record);

// A record's protocol: the lab, the number and the date of issue; the
// instrument, its owner, the method, the means, the conditions; the outputs
// checked by name; the simulation's inputs as typed; a row per quantity the
// block has (no current row for a block without a current output), each
// reading as typed with the reference, the error, the limit as "±0,4 %" and
// the row's verdict ("нет данных" where the record lacks the stored error);
// the conclusion with the sticker number and "Действительна до", or the
// reasons; the statement that the results relate only to the item verified;
// the verifier's and the head's signature lines. Without `issue` the issuer
// is what the record keeps.
DocumentText Protocol(const FundRecord& record, const DocumentIssue& issue = {});
// The same as plain lines (the table aligned for a fixed-pitch font), for a
// text copy and the tests. The first line is the title.
QStringList ProtocolLines(const FundRecord& record, const DocumentIssue& issue = {});

// A fit record's certificate of verification, or an unfit one's notice of
// unfitness with its reasons. A record that lacks what the document must
// state (MissingForFund) gets a page that says what is missing instead.
DocumentText Certificate(const FundRecord& record, const DocumentIssue& issue);
// What a record lacks for its certificate or notice; empty when none.
QString MissingForDocument(const FundRecord& record);

// --- Numbers ------------------------------------------------------------------

enum class DocumentKind { Protocol, Certificate, Notice };

// The series a bench gives its numbers in: the lab data's bench mark, "С2"
// of "12/2027-С2"; none ("12/2027") for a bench that works alone. A bench
// that shares a lab server with others and has no mark of its own could give
// another bench's numbers: it gives none, and `refusal` says why.
struct NumberSeries {
    QString mark;
    QString refusal;  // not empty: no new number may be given
};
NumberSeries SeriesOf(const LabData& lab);

// The number the next document of `kind` would get in `series` and the year
// of `issued`, nothing kept (the name a file is proposed under). Throws
// ELabDataError.
QString NextDocumentNumber(QSqlDatabase& db, DocumentKind kind, const NumberSeries& series,
                           const QDate& issued);

// Gives each record in `records` that has no number of `kind` the next one of
// `series` and the year of `issued` ("N/YYYY-С2", N counted over the series),
// kept as an amendment by `by` at `atUtcMs`, and sets it in the record; then
// `write` (when given) writes the documents with their numbers, all in one
// transaction: when `write` throws, no number is kept, the records are given
// back as they were, and its error goes on. Returns for each record whether
// its number was given before (its document is a duplicate). Throws
// ELabDataError (nothing kept; the series' refusal when a number was due).
using WriteNumbered = std::function<void(const QList<bool>& duplicate)>;
QList<bool> NumberDocuments(QSqlDatabase& db, const QList<FundRecord*>& records, DocumentKind kind,
                            const QDate& issued, const QString& by, qint64 atUtcMs,
                            const NumberSeries& series = {}, const WriteNumbered& write = {});

// --- A request for certificates and notices -----------------------------------

// The records chosen in the archive, or those of a period (report dates, both
// ends included) whose owner is `owner` (any owner when empty).
struct DocumentRequest {
    QStringList recordIds;  // when not empty, these and no period
    QDate from;
    QDate to;
    QString owner;
};

struct IssuedDocuments {
    QList<DocumentText> documents;  // in the order taken
    int certificates = 0;
    int notices = 0;
    int duplicates = 0;
    // Records that got no document, one line each: "запись № 3, ЭБ 1001:
    // аннулирована", "…: не указаны: владелец СИ".
    QStringList notIssued;
};

// Throws EFundExportError when the records cannot be read.
QList<FundRecord> RecordsForDocuments(QSqlDatabase& db, const DocumentRequest& request);
// The documents of `records`: none for an annulled record, a page saying
// what is missing for one that lacks data (no number is given then), a
// certificate or notice with its number for the rest. The numbers of both
// kinds are kept in one transaction with `write` (when given), as
// NumberDocuments keeps them. Throws ELabDataError when the numbers cannot be
// kept, and what `write` throws.
IssuedDocuments IssueDocuments(
    QSqlDatabase& db, QList<FundRecord> records, const Issuer& issuer, const QDate& issued,
    const QString& by, qint64 atUtcMs, const NumberSeries& series = {},
    const std::function<void(const IssuedDocuments&)>& write = {});

}  // namespace poverka::fund
