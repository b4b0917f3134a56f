#!/usr/bin/env bash
# The program and its tests read the time only through the one clock
# (journal/clock.h): a read of the system's clock anywhere else fails here,
# with its file and line. Timers and elapsed times (steady clocks,
# QElapsedTimer) are not the clock and are not looked for.
# Usage: check_clock_reads.sh SOURCE_DIR
set -uo pipefail
cd "${1:?source folder}" || exit 2
pattern='QDate::currentDate|QDateTime::current|QTime::currentTime|system_clock::now|high_resolution_clock::now|std::time\(|[^_a-zA-Z:]time\((nullptr|NULL|0)\)|GetSystemTime|GetLocalTime|gettimeofday|clock_gettime\(CLOCK_REALTIME'
# journal_files_win32.cpp's BootId: the moment of the boot names the boot,
# it is never a time the program shows or keeps.
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.h' --exclude-dir='build*' --exclude-dir=.git . | sed 's|^\./||' |
  grep -vE '^journal/clock\.cpp:|^journal/journal_files_win32\.cpp:[0-9]+: +GetSystemTimeAsFileTime\(&now\);')
if [ -n "$found" ]; then
  echo "Reads of the system's clock outside journal/clock.cpp:"
  echo "$found"
  exit 1
fi
echo "no read of the system's clock outside journal/clock.cpp"
