// The schema of the records database as an ordered list of steps. Each step
// takes the database from the version before it to its own; a database is
// brought to the newest version by running, in one transaction each, the
// steps above the version it records. Steps are only ever appended: a step
// that has shipped is never changed, since databases out there already ran it.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <span>
#include <string_view>
#include <vector>

namespace poverka::records {

struct MigrationStep {
    int version;                               // the version the database has after this step
    std::string_view what;                     // one line for the developer who reads the list
    std::vector<std::string_view> statements;  // run in order; no bound values
    // A step that must look at the database first: run after the statements,
    // in the same transaction.
    bool (*apply)(QSqlDatabase& db, QString* error) = nullptr;
};

// Every step, versions 1, 2, ... in order. Defined in migrations.cpp; add a
// step at its end.
std::span<const MigrationStep> MigrationSteps();
int LatestSchemaVersion();

// The lab data's and the Fund's tables of steps 4 and 5, made where they are
// missing in a database of any version, which keeps its version (the
// command-line export, which must not migrate the window's database). False
// with `error` when the database refuses.
bool EnsureLabTables(QSqlDatabase& db, QString* error = nullptr);

// The version the database records; 0 for a database without the table.
// -1 when it cannot be read (`error` says why).
int SchemaVersion(QSqlDatabase& db, QString* error = nullptr);

// Runs the steps above the current version up to `target` (every step when
// target is negative), each in its own transaction. False with `error` when
// a step failed (that step is rolled back) or the database is newer than this
// program knows.
bool Migrate(QSqlDatabase& db, int target = -1, QString* error = nullptr);

}  // namespace poverka::records
