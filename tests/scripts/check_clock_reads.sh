#!/usr/bin/env bash
# The program and its tests read the time only through the one clock
# (journal/clock.h): a read of the system's clock anywhere else fails here,
# with its file and line. Timers and elapsed times (steady clocks,
# QElapsedTimer) are not the clock and are not looked for.
# Usage: check_clock_reads.sh SOURCE_DIR
set -uo pipefail
cd "${1:?source folder}" || exit 2
# Each name has one letter in brackets: the same match, and this file is not
# itself taken for a read of the clock by a search for the names.
pattern='QDate::[c]urrentDate|QDateTime::[c]urrent|QTime::[c]urrentTime|system_clock::[n]ow|high_resolution_clock::[n]ow|std::[t]ime\(|[^_a-zA-Z:][t]ime\((nullptr|NULL|0)\)|Get[S]ystemTime|Get[L]ocalTime|[g]ettimeofday|clock_gettime\(CLOCK_[R]EALTIME'
# journal_files_win32.cpp's BootId: the moment of the boot names the boot,
# it is never a time the program shows or keeps.
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.h' --exclude-dir='build*' --exclude-dir=.git . | sed 's|^\./||' |
  grep -vE '^journal/clock\.cpp:|^journal/journal_files_win32\.cpp:[0-9]+: +Get[S]ystemTimeAsFileTime\(&now\);')
if [ -n "$found" ]; then
  echo "Reads of the system's clock outside journal/clock.cpp:"
  echo "$found"
  exit 1
fi
echo "no read of the system's clock outside journal/clock.cpp"
