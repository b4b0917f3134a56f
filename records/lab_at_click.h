// The lab data as a click sees it (record_sink.h's LabAtClick), read from
// the records database: the snapshot a record keeps, the verifier, the
// means in use and each roll's place.
#pragma once

#include <QSqlDatabase>

#include "record_sink.h"

namespace poverka::records {

// Throws fund::ELabDataError when the database cannot be read.
LabAtClick ReadLabAtClick(QSqlDatabase& db);

}  // namespace poverka::records
