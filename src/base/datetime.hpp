#pragma once
// Local wall-clock date-times without zone: the only time kind the service works with.
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace ocpp_cs {

struct DateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;

  auto operator<=>(const DateTime&) const = default;

  // Naive arithmetic: the wall-clock fields are mapped onto a zone-free timeline.
  std::chrono::sys_time<std::chrono::microseconds> timeline() const;
  static DateTime from_timeline(std::chrono::sys_time<std::chrono::microseconds> t);
  DateTime plus(std::chrono::microseconds d) const { return from_timeline(timeline() + d); }
  DateTime with_microsecond(int us) const { auto c = *this; c.microsecond = us; return c; }

  // "YYYY-MM-DD HH:MM:SS" plus ".ffffff" when the microseconds are not zero.
  std::string space_form() const;
  // "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" when the microseconds are not zero.
  std::string iso_form() const;
  // OCPP time sent by the system: microseconds dropped, literal "Z" appended.
  std::string ocpp_form() const;
};

// Seconds from a to b (b - a), as a fraction.
double seconds_between(const DateTime& a, const DateTime& b);

// Reads ISO 8601 and the other common written forms ("2024-05-01T10:00:00.123Z",
// "2024-05-01 10:00:00+02:00", "2024-05-01"). A zone or offset is dropped, never applied:
// the written wall-clock time is kept. Absent when the text is not a date-time.
std::optional<DateTime> parse_datetime(std::string_view text);

// Reads the same forms as parse_datetime and keeps what the text says of its zone: the offset
// from UTC in minutes ("Z", "UTC": 0), absent when the text names none.
struct ZonedText {
  DateTime wall;                      // as written
  std::optional<int> offset_minutes;  // east of UTC
};
std::optional<ZonedText> parse_zoned_datetime(std::string_view text);

// The host's wall clock (the TZ of the process) and UTC, converted both ways. A local time that
// a clock change skips or repeats is taken as the zone library takes it.
DateTime local_to_utc(const DateTime& local);
DateTime utc_to_local(const DateTime& utc);

// The OCPP form ("...Z") of a host wall-clock time, converted to UTC. Remembers the last second
// it converted (per thread): every answer to a Heartbeat asks for the current one.
std::string utc_ocpp_form(const DateTime& local);

bool is_valid_date(int year, int month, int day);

}  // namespace ocpp_cs
