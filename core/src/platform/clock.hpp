// The local wall-clock time.
#pragma once

namespace tovmira {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// Now, in the system's local time zone, 24-hour clock, whole seconds.
LocalTime local_time_now();

}  // namespace tovmira
