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

// A text on one line: a backslash doubled, a line feed, carriage return or
// tab as \n, \r, \t, any other control character (C0, DEL, C1, U+2028,
// U+2029) as \uXXXX.
QString EscapedLine(const QString& text);

// `--export-fund DIR [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--include-repeats]`,
// each also as `--opt=value` (the arguments after the program's name),
// against the records database at `databasePath`; `--include-repeats` writes
// an instrument verified twice on one date too. The files' names go to
// `out`, one a line (EscapedLine); a refusal, the records left out and the
// warnings to `err`. Returns
// the exit status: 0 every selected record written (or nothing to write), 1
// refused or failed, 2 a usage error (a period that ends before it starts
// too), 3 written but some records left out.
int RunFundExportCommand(const QStringList& arguments, const QString& databasePath,
                         QTextStream& out, QTextStream& err);

// RunFundExportCommand on the records the window writes (records_path.h),
// on standard output and standard error.
int RunFundExportCommand(const QStringList& arguments);

// Whether `arguments` ask for the list of deadlines.
bool IsDueCommand(const QStringList& arguments);
// `--due`: the records not yet exported whose deadline for the Fund is
// within kNearDueWorkingDays working days or past, one a line on `out`
// ("запись № 12, ЭБ 1001, 01.12.2026, сдать до 29.01.2027, просрочена"), on
// the program's clock's today. Returns 0 when none is, 3 when some are, 1
// when the records could not be read, 2 a usage error.
int RunDueCommand(const QStringList& arguments, const QString& databasePath, QTextStream& out,
                  QTextStream& err);
// RunDueCommand on the records the window writes.
int RunDueCommand(const QStringList& arguments);

}  // namespace poverka::start
