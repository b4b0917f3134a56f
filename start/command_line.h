// The command line that runs without a window: the Fund export of the lab's
// scheduled job.
#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

namespace poverka::start {

// Whether `arguments` (after the program's name) ask for the command-line
// export.
bool IsFundExportCommand(const QStringList& arguments);

// `--export-fund DIR [--from YYYY-MM-DD] [--to YYYY-MM-DD]` (the arguments
// after the program's name) against the records database at `databasePath`.
// The files' names go to `out`; a refusal and the records left out to `err`.
// Returns the exit status: 0 every selected record written (or nothing to
// write), 1 refused or failed, 2 a usage error, 3 written but some records
// left out.
int RunFundExportCommand(const QStringList& arguments, const QString& databasePath,
                         QTextStream& out, QTextStream& err);

// RunFundExportCommand on the records the window writes (records_path.h),
// on standard output and standard error.
int RunFundExportCommand(const QStringList& arguments);

}  // namespace poverka::start
