// The program's one clock (journal/clock.h) in Qt's types, for the records,
// the lab data and the window: none of them asks Qt for the time.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include "clock.h"

namespace poverka::records {

// Now with the local offset then.
inline QDateTime ClockNow() {
    const journal::Moment m = journal::Now();
    return QDateTime::fromMSecsSinceEpoch(m.utcMs, QTimeZone(m.utcOffsetSeconds));
}

inline qint64 ClockUtcMs() { return journal::Now().utcMs; }

// Today's local date.
inline QDate ClockToday() {
    const Date d = journal::LocalDateOf(journal::Now());
    return QDate(d.year, d.month, d.day);
}

}  // namespace poverka::records
