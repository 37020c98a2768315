// Wall-clock and monotonic time.
#pragma once

#include <optional>

namespace korvane::platform {

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

// The current local date and time, to the millisecond.
LocalTime local_now();

// Seconds since 1970-01-01 UTC of a local date and time such as local_now() gives, by the
// system's time-zone rules (in the hour that a change to winter time repeats, the first of
// the two readings). nullopt when the system cannot convert it.
std::optional<double> utc_seconds_of(const LocalTime& local);

// The local date and time at utc_seconds (seconds since 1970-01-01 UTC), to the
// millisecond, and how far local time was then ahead of UTC, in minutes.
struct ZonedTime {
    LocalTime local;
    int utc_offset_minutes;
};
ZonedTime local_time_at(double utc_seconds);

// Seconds from an arbitrary origin on a monotonic high-resolution clock; only differences
// of two readings have a meaning.
double monotonic_seconds();

}  // namespace korvane::platform
