#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include "korvane_migration/platform/clock.h"

namespace korvane::platform {

LocalTime local_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(now.tv_nsec / 1000000)};
}

std::optional<double> utc_seconds_of(const LocalTime& local) {
    struct tm fields {};
    fields.tm_year = local.year - 1900;
    fields.tm_mon = local.month - 1;
    fields.tm_mday = local.day;
    fields.tm_hour = local.hour;
    fields.tm_min = local.minute;
    fields.tm_sec = local.second;
    fields.tm_isdst = -1;
    errno = 0;
    time_t seconds = ::mktime(&fields);
    if (seconds == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<double>(seconds) + local.millisecond / 1000.0;
}

ZonedTime local_time_at(double utc_seconds) {
    double whole = std::floor(utc_seconds);
    auto seconds = static_cast<time_t>(whole);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    int millisecond = static_cast<int>(std::lround((utc_seconds - whole) * 1000));
    if (millisecond > 999) millisecond = 999;
    return {{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, millisecond},
            static_cast<int>(local.tm_gmtoff / 60)};
}

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace korvane::platform
