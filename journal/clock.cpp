/*
 * Supplies the current time and converts between UTC milliseconds and local wall-clock fields. Now
 * calls the clock that SetClock installed, or SystemMoment when there is none; one lock guards the
 * shared Clock for both. The conversions rest on the day arithmetic of DaysSince1970 and on each
 * Moment carrying its own offset.
 */
#include "clock.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

#include "journal_files.h"

namespace poverka::journal {

namespace {

std::mutex& ClockLock() {
    static std::mutex lock;
    return lock;
}

Clock& Installed() {
    static Clock clock;
    return clock;
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
std::int64_t DaysSince1970(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // The year counts from March, which puts the leap day last: March 1 gives 0, April 1 gives
    // (153 + 2) / 5 = 31.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::int64_t SecondsAsUtc(const Stamp& s) {
    return DaysSince1970(s.year, s.month, s.day) * 86400 + s.hour * 3600 + s.minute * 60 +
           s.second;
}

// Division alone rounds toward zero; this rounds down, so -1 ms falls in second -1, not 0.
std::int64_t FloorSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

}  // namespace

Moment Now() {
    Clock clock;
    {
        // Only the copy is made under the lock. The clock runs outside it, so one that itself
        // calls Now or SetClock does not deadlock.
        const std::lock_guard<std::mutex> hold(ClockLock());
        clock = Installed();
    }
    return clock ? clock() : SystemMoment();
}

Clock SetClock(Clock clock) {
    const std::lock_guard<std::mutex> hold(ClockLock());
    std::swap(Installed(), clock);
    return clock;
}

Moment MomentAt(std::int64_t utcMs) {
    const std::int64_t seconds = FloorSeconds(utcMs);
    const std::tm local = files::LocalTime(static_cast<std::time_t>(seconds));
    // The local fields read as UTC, less the moment: the offset, as tm_gmtoff
    // holds it where the C library has it.
    const Stamp s{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour,        local.tm_min,     local.tm_sec};
    return Moment{utcMs, static_cast<int>(SecondsAsUtc(s) - seconds)};
}

Moment SystemMoment() {
    const auto now = std::chrono::system_clock::now();
    return MomentAt(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::int64_t UtcMsOfLocal(const Stamp& local) {
    const std::int64_t asUtc = SecondsAsUtc(local) * 1000;
    // The offset of a guess an offset early, then again: right on both sides
    // of a change of the zone's offset.
    const int first = MomentAt(asUtc).utcOffsetSeconds;
    // If the zone goes from +1 h to +2 h at 01:00 UTC, local 01:30 first gives +2 h; the second
    // look, at 23:30 UTC, gives +1 h, and the result is 00:30 UTC.
    const int second = MomentAt(asUtc - std::int64_t{first} * 1000).utcOffsetSeconds;
    return asUtc - std::int64_t{second} * 1000;
}

Stamp LocalStampOf(const Moment& moment) {
    // Shifts by the offset stored in the moment, so the process's zone plays no part here.
    const std::int64_t ms = moment.utcMs + std::int64_t{moment.utcOffsetSeconds} * 1000;
    const std::tm tm = files::UtcTime(static_cast<std::time_t>(FloorSeconds(ms)));
    return Stamp{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Date LocalDateOf(const Moment& moment) {
    const Stamp s = LocalStampOf(moment);
    return Date{s.day, s.month, s.year};
}

}  // namespace poverka::journal
