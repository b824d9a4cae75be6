#include "ocpp_cs/cp/timestamp.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace {
// Exactly date "T" time "." 1-6 digits "Z".
bool strict_form(std::string_view t) {
  if (t.size() < 22 || t.size() > 27 || t.back() != 'Z') return false;
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
  };
  return digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) && t[10] == 'T' &&
         digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2) && t[19] == '.' &&
         digits(20, t.size() - 21);
}

// The general reader needs a whole date; parts the text leaves out come from today.
std::optional<ZonedText> read_general(std::string_view text, const std::function<DateTime()>& now) {
  if (auto d = parse_zoned_datetime(text)) return d;
  const DateTime today = now();
  // A time of day alone ("10:00:00", "10:00:00.5+02:00").
  if (text.size() >= 5 && std::isdigit(static_cast<unsigned char>(text[0])) &&
      std::isdigit(static_cast<unsigned char>(text[1])) && text[2] == ':')
    return parse_zoned_datetime(fmt::format("{:04}-{:02}-{:02}T{}", today.year, today.month, today.day, text));
  // A year and month alone ("2024-05").
  if (text.size() == 7 && text[4] == '-')
    return parse_zoned_datetime(fmt::format("{}-{:02}", text, today.day));
  return std::nullopt;
}

// The host's wall-clock time of what the charge point wrote: a time with a zone ("Z", "+02:00")
// is that instant on the host's clock; one without is kept as written.
// Absent when the instant falls outside the years 1 to 9999 on that clock.
std::optional<DateTime> on_host_clock(const ZonedText& t) {
  if (!t.offset_minutes) return t.wall;
  const DateTime utc = t.wall.plus(-std::chrono::minutes(*t.offset_minutes));
  if (!is_valid_date(utc.year, utc.month, utc.day)) return std::nullopt;
  const DateTime local = utc_to_local(utc);
  if (!is_valid_date(local.year, local.month, local.day)) return std::nullopt;
  return local;
}
}  // namespace

DateTime convert_timestamp(std::string_view text, const std::function<DateTime()>& now) {
  LOG_DEBUG(cp_log(), "Check timestamp format...");
  if (strict_form(text))
    if (auto d = parse_zoned_datetime(text))
      if (auto local = on_host_clock(*d)) return *local;
  LOG_DEBUG(cp_log(), "%s", "Timestamp has incorrect format: " + std::string(text));
  LOG_DEBUG(cp_log(), "Trying to convert into correct format...");
  if (auto d = read_general(text, now))
    if (auto local = on_host_clock(*d)) return *local;
  throw ValueError("Unreadable timestamp: " + std::string(text));
}

}  // namespace ocpp_cs
