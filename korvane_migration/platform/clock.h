// Wall-clock and monotonic time.
#pragma once

namespace korvane::platform {

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

// The current local date and time, to the millisecond.
LocalTime local_now();

// Seconds from an arbitrary origin on a monotonic high-resolution clock; only differences
// of two readings have a meaning.
double monotonic_seconds();

}  // namespace korvane::platform
