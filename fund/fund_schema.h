// The upload file's schema, carried by the program, and the check of a whole
// document against it in memory with libxml2's schema validator.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace poverka::fund {

// The schema's text (fund/fund-import.xsd, compiled in).
QByteArray ImportSchema();

struct SchemaViolation {
    int line = 0;     // of the document, from 1; 0 when unknown
    QString message;  // the validator's words, one line
};

// Nothing when `document` is well-formed and valid against ImportSchema;
// otherwise the first violation. Safe to call from several threads.
std::optional<SchemaViolation> CheckAgainstSchema(const QByteArray& document);

}  // namespace poverka::fund
