// The program's one clock. Every "now" of the program (the report's day, a
// journal's name, a record's time, today's date in a field, an export's
// stamp) is read through Now(), so that a test sets the date, the time and
// the zone for the whole process with SetClock, and nothing reads the
// system's clock behind its back. Plain C++, no Qt.
#pragma once

#include <cstdint>
#include <functional>

#include "numtext.h"

namespace poverka::journal {

// A moment on the one clock: UTC milliseconds and the local offset then.
struct Moment {
    std::int64_t utcMs = 0;
    int utcOffsetSeconds = 0;
    friend bool operator==(const Moment&, const Moment&) = default;
};

// A local wall-clock time, to the second.
struct Stamp {
    int year = 2000;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..60
    friend bool operator==(const Stamp&, const Stamp&) = default;
    friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

using Clock = std::function<Moment()>;

// Now, on the clock in force: the system's unless SetClock replaced it.
// Safe from any thread.
Moment Now();
// Replaces the clock for the whole process; an empty one gives the system's
// back. Gives the clock it replaced. Meant for the start of a test program,
// before its threads.
Clock SetClock(Clock clock);

// The system's clock and the local offset of the process's zone.
Moment SystemMoment();
// `utcMs` with the local offset that the process's zone has at that moment
// (summer time included).
Moment MomentAt(std::int64_t utcMs);
// The UTC moment of a local wall-clock time in the process's zone; in the
// hour that summer time skips, the moment an hour later.
std::int64_t UtcMsOfLocal(const Stamp& local);

// The local wall-clock time and date of a moment.
Stamp LocalStampOf(const Moment& moment);
Date LocalDateOf(const Moment& moment);

}  // namespace poverka::journal
