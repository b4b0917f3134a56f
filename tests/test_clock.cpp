// The program's clock in zones set through TZ: the local offset of a moment,
// summer time on both sides of its changes, and a local time turned back
// into its moment. Each zone in the POSIX TZ form, so no zone database is
// needed; TZ is restored after each case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "clock.h"
#include "journal.h"

using namespace poverka::journal;

namespace {

class Zone {
  public:
    explicit Zone(const char* tz) {
        if (const char* was = std::getenv("TZ")) was_ = was;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (was_)
            setenv("TZ", was_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

  private:
    std::optional<std::string> was_;
};

// Berlin's rules: CET, CEST from the last Sunday of March 02:00 to the last
// Sunday of October 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Clock, LocalTimeOfAMomentInEachZone) {
    struct Case {
        const char* tz;
        std::int64_t utcMs;
        int offset;
        Stamp local;
    } cases[] = {
        // New Year's Eve, ten seconds before midnight in Moscow.
        {"MSK-3", 1798750790000, 10800, {2026, 12, 31, 23, 59, 50}},
        {"MSK-3", 1798750800000, 10800, {2027, 1, 1, 0, 0, 0}},
        // 14 hours ahead and 12 behind: 26 hours apart, two dates.
        {"UTC-14", 1798750800000, 14 * 3600, {2027, 1, 1, 11, 0, 0}},
        {"UTC+12", 1798750800000, -12 * 3600, {2026, 12, 31, 9, 0, 0}},
        // 29 February 2028 at noon UTC.
        {"UTC0", 1835438400000, 0, {2028, 2, 29, 12, 0, 0}},
        // Berlin on 28 March 2027: 01:59:59 CET, then 03:00:00 CEST.
        {kBerlin, 1806195599000, 3600, {2027, 3, 28, 1, 59, 59}},
        {kBerlin, 1806195600000, 7200, {2027, 3, 28, 3, 0, 0}},
        // and on 31 October 2027: 02:59:59 CEST, then 02:00:00 CET again.
        {kBerlin, 1824944399000, 7200, {2027, 10, 31, 2, 59, 59}},
        {kBerlin, 1824944400000, 3600, {2027, 10, 31, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        const Zone zone(c.tz);
        const Moment m = MomentAt(c.utcMs);
        EXPECT_EQ(m.utcMs, c.utcMs) << c.tz;
        EXPECT_EQ(m.utcOffsetSeconds, c.offset) << c.tz << " " << c.utcMs;
        EXPECT_EQ(LocalStampOf(m), c.local) << c.tz << " " << c.utcMs;
        const poverka::Date d = LocalDateOf(m);
        EXPECT_TRUE(d.day == c.local.day && d.month == c.local.month && d.year == c.local.year);
    }
}

TEST(Clock, LocalTimeBackToItsMoment) {
    const Zone zone(kBerlin);
    // Winter, summer, and the hour that summer time skips (02:30 does not
    // exist on 28 March 2027: it is taken an hour later, 03:30 CEST).
    EXPECT_EQ(UtcMsOfLocal({2026, 12, 31, 23, 59, 50}), 1798757990000);
    EXPECT_EQ(UtcMsOfLocal({2027, 7, 1, 12, 0, 0}), 1814436000000);
    EXPECT_EQ(LocalStampOf(MomentAt(UtcMsOfLocal({2027, 3, 28, 2, 30, 0}))),
              (Stamp{2027, 3, 28, 3, 30, 0}));
}

TEST(Clock, ASetClockIsTheOneEveryoneReads) {
    const Moment fixed{1798750790000, 10800};
    Clock before = SetClock([fixed] { return fixed; });
    EXPECT_EQ(Now(), fixed);
    EXPECT_EQ(LocalTimeNow(), (Stamp{2026, 12, 31, 23, 59, 50}));
    SetClock(std::move(before));
    EXPECT_NE(Now(), fixed);
}

}  // namespace
