// The local date in zones set through TZ, each in a child process: fork and
// the POSIX TZ form make it a test of the POSIX build.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "numtext.h"

using namespace poverka;

namespace {

// The date of the local clock, not of UTC: in a child whose zone is 14 hours
// ahead of UTC and in one 12 hours behind (26 hours apart, so the two dates
// always differ) CurrentDate must give the civil date of that zone. The
// expected date comes from the system clock and the calendar arithmetic of
// std::chrono, not from localtime.
Date ZoneDate(std::chrono::system_clock::time_point at, std::chrono::hours offset) {
    const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(at + offset)};
    return Date{static_cast<int>(static_cast<unsigned>(d.day())),
                static_cast<int>(static_cast<unsigned>(d.month())), static_cast<int>(d.year())};
}

TEST(NumberText, CurrentDateIsTheDateOfTheLocalZone) {
    struct Zone {
        const char* tz;  // POSIX form: the sign is west of UTC
        int hoursAhead;
    } zones[] = {{"UTC-14", 14}, {"UTC+12", -12}};
    for (const Zone& zone : zones) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            close(fds[0]);
            setenv("TZ", zone.tz, 1);
            tzset();
            // The dates before and after the call: midnight may pass between.
            Date seen[3];
            const auto before = std::chrono::system_clock::now();
            seen[0] = CurrentDate();
            const auto after = std::chrono::system_clock::now();
            seen[1] = ZoneDate(before, std::chrono::hours{zone.hoursAhead});
            seen[2] = ZoneDate(after, std::chrono::hours{zone.hoursAhead});
            const bool written = write(fds[1], seen, sizeof seen) == sizeof seen;
            _exit(written ? 0 : 1);
        }
        close(fds[1]);
        Date seen[3];
        const bool readAll = read(fds[0], seen, sizeof seen) == sizeof seen;
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(readAll && WIFEXITED(status) && WEXITSTATUS(status) == 0) << zone.tz;
        const Date& got = seen[0];
        EXPECT_TRUE(got == seen[1] || got == seen[2])
            << zone.tz << ": " << got.day << "." << got.month << "." << got.year << ", expected "
            << seen[1].day << "." << seen[1].month << "." << seen[1].year;
    }
}

}  // namespace
