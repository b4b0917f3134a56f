// The lab data as a click sees it (record_sink.h's LabAtClick), read from
// the records database: the snapshot a record keeps, the verifier, the
// means in use and each roll's place.
#pragma once

#include <QDate>
#include <QSqlDatabase>
#include <QString>

#include "record_sink.h"

namespace poverka::records {

// Throws fund::ELabDataError when the database cannot be read.
LabAtClick ReadLabAtClick(QSqlDatabase& db);

// What the window says of the lab data at start, empty when nothing: that it
// is not filled in (blocks are taken all the same and completed afterwards),
// and each means in use that runs out within 30 days of `today`.
QString LabNotice(const LabAtClick& lab, const QDate& today);

}  // namespace poverka::records
