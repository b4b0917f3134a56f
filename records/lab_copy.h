// The copy of the lab data kept beside the records database
// (records-labdata.json in its folder), so that a database set aside as
// damaged takes neither the lab data nor the order of sticker numbers with
// it. Written whenever the lab data is saved and whenever a record takes a
// sticker number: the lab data as kept, and for each roll the highest number
// known to be given from it (never lowered). Read only by a salvage.
#pragma once

#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <optional>
#include <string>

#include "labdata.h"

namespace poverka::records {

std::string LabCopyPath(const std::string& databasePath);

struct LabCopy {
    fund::LabData lab;
    QMap<QString, QString> given;  // a roll's first number -> the highest given from it
};

// The copy as kept; nothing when there is none or it cannot be read.
std::optional<LabCopy> ReadLabCopy(const std::string& databasePath);

// Writes the copy from the lab data in `db` (atomically). The marks are the
// larger of what `db` shows and what the copy held. False when it could not
// be read or written; the database is never changed.
bool KeepLabCopy(const std::string& databasePath, QSqlDatabase& db);

// After a salvage into `db`: what its lab data lacks (settings, verifiers,
// means, rolls, each as a whole) comes from the copy, and the copy's marks
// go into lab_settings so that no number given is given again. True when
// there was a copy to take from.
bool RestoreLabCopy(const std::string& databasePath, QSqlDatabase& db);

}  // namespace poverka::records
