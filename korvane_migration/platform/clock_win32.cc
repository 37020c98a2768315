#include <windows.h>

#include <cmath>
#include <cstdint>

#include "korvane_migration/platform/clock.h"

namespace korvane::platform {

LocalTime local_now() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    return {local.wYear,   local.wMonth,  local.wDay,         local.wHour,
            local.wMinute, local.wSecond, local.wMilliseconds};
}

namespace {

// 100-ns intervals between 1601-01-01 (FILETIME's origin) and 1970-01-01.
constexpr std::int64_t unix_origin = 116444736000000000LL;

std::int64_t intervals_of(const SYSTEMTIME& time, bool& ok) {
    FILETIME file{};
    ok = ::SystemTimeToFileTime(&time, &file) != 0;
    ULARGE_INTEGER value{};
    value.LowPart = file.dwLowDateTime;
    value.HighPart = file.dwHighDateTime;
    return static_cast<std::int64_t>(value.QuadPart);
}

}  // namespace

std::optional<double> utc_seconds_of(const LocalTime& local) {
    SYSTEMTIME local_time{};
    local_time.wYear = static_cast<WORD>(local.year);
    local_time.wMonth = static_cast<WORD>(local.month);
    local_time.wDay = static_cast<WORD>(local.day);
    local_time.wHour = static_cast<WORD>(local.hour);
    local_time.wMinute = static_cast<WORD>(local.minute);
    local_time.wSecond = static_cast<WORD>(local.second);
    local_time.wMilliseconds = static_cast<WORD>(local.millisecond);
    SYSTEMTIME utc{};
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local_time, &utc)) return std::nullopt;
    bool ok = false;
    std::int64_t intervals = intervals_of(utc, ok);
    if (!ok) return std::nullopt;
    return static_cast<double>(intervals - unix_origin) / 1e7;
}

ZonedTime local_time_at(double utc_seconds) {
    auto intervals = static_cast<std::int64_t>(std::llround(utc_seconds * 1e7)) + unix_origin;
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<ULONGLONG>(intervals);
    FILETIME file{value.LowPart, value.HighPart};
    SYSTEMTIME utc{}, local{};
    ::FileTimeToSystemTime(&file, &utc);
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    bool ok_local = false, ok_utc = false;
    std::int64_t ahead = intervals_of(local, ok_local) - intervals_of(utc, ok_utc);
    int offset = ok_local && ok_utc ? static_cast<int>(ahead / 600000000LL) : 0;
    return {{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
             local.wMilliseconds},
            offset};
}

double monotonic_seconds() {
    LARGE_INTEGER frequency{}, counter{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace korvane::platform
