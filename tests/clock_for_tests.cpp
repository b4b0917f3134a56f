// Every test program runs on a clock of its own, never the system's: from
// the local time that POVERKA_TEST_NOW names ("2026-12-31T23:59:50", in the
// zone of TZ), or 16.12.2026 10:00:00, it moves on at the pace of the steady
// clock. A child that a test starts keeps its parent's time line: the steady
// clock's origin passes to it in POVERKA_TEST_CLOCK_ORIGIN. Linked into
// every test program; it installs itself before main.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.h"

namespace {

using poverka::journal::Moment;
using poverka::journal::Stamp;

constexpr const char* kNowVariable = "POVERKA_TEST_NOW";
constexpr const char* kOriginVariable = "POVERKA_TEST_CLOCK_ORIGIN";

#ifdef _WIN32
void SetEnvironment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}
#else
void SetEnvironment(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}
#endif

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Stamp StartStamp() {
    Stamp s{2026, 12, 16, 10, 0, 0};
    const char* named = std::getenv(kNowVariable);
    if (named == nullptr || *named == '\0') return s;
    if (std::sscanf(named, "%d-%d-%dT%d:%d:%d", &s.year, &s.month, &s.day, &s.hour, &s.minute,
                    &s.second) != 6) {
        std::fprintf(stderr, "%s: not YYYY-MM-DDTHH:MM:SS: %s\n", kNowVariable, named);
        std::exit(2);
    }
    return s;
}

std::int64_t Origin() {
    if (const char* inherited = std::getenv(kOriginVariable); inherited && *inherited)
        return std::strtoll(inherited, nullptr, 10);
    const std::int64_t origin = SteadyMs();
    SetEnvironment(kOriginVariable, std::to_string(origin));
    return origin;
}

const bool kInstalled = [] {
    const std::int64_t startUtcMs = poverka::journal::UtcMsOfLocal(StartStamp());
    const std::int64_t origin = Origin();
    poverka::journal::SetClock([startUtcMs, origin] {
        return poverka::journal::MomentAt(startUtcMs + (SteadyMs() - origin));
    });
    return true;
}();

}  // namespace
