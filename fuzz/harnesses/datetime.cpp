// Date-time texts through every reader of the service. Whatever a reader accepts is a valid
// date-time, and each written form of it reads back as the same value.
#include "harnesses/support.hpp"
#include "model/json_mapping.hpp"
#include "ocpp_cs/cp/timestamp.hpp"
#include "base/clock.hpp"
#include "base/datetime.hpp"
#include "base/errors.hpp"

namespace ocpp_fuzz {

namespace {

using ocpp_cs::DateTime;

std::string shown(const DateTime& d) {
  return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + " " +
         std::to_string(d.hour) + ":" + std::to_string(d.minute) + ":" + std::to_string(d.second) + "." +
         std::to_string(d.microsecond);
}

void require_same(const std::optional<DateTime>& back, const DateTime& d, std::string_view written,
                  std::string_view reader) {
  if (!back) violation(std::string(reader) + " refuses its own written form " + std::string(written));
  if (*back != d)
    violation(std::string(reader) + " reads " + std::string(written) + " as " + shown(*back) + ", not " + shown(d));
}

std::optional<DateTime> converted(std::string_view text) {
  try {
    return ocpp_cs::convert_timestamp(text, ocpp_cs::clock::now);
  } catch (const ocpp_cs::ValueError&) {
    return std::nullopt;
  }
}

// A value some reader produced: valid, and the same after each written form is read again.
void check_value(const DateTime& d, std::string_view input, std::string_view reader) {
  if (!ocpp_cs::is_valid_date(d.year, d.month, d.day) || d.hour < 0 || d.hour > 23 || d.minute < 0 ||
      d.minute > 59 || d.second < 0 || d.second > 59 || d.microsecond < 0 || d.microsecond > 999999)
    violation(std::string(reader) + " reads " + std::string(input) + " as the impossible " + shown(d));
  require(DateTime::from_timeline(d.timeline()) == d, "the timeline does not map back to " + shown(d));

  const std::string iso = d.iso_form(), space = d.space_form(), ocpp = d.ocpp_form();
  require_same(ocpp_cs::parse_datetime(iso), d, iso, "parse_datetime");
  require_same(ocpp_cs::parse_datetime(space), d, space, "parse_datetime");
  require_same(ocpp_cs::parse_datetime(ocpp), d.with_microsecond(0), ocpp, "parse_datetime");
  require_same(converted(iso + "Z"), d, iso + "Z", "convert_timestamp");
  require_same(converted(ocpp), d.with_microsecond(0), ocpp, "convert_timestamp");
  // The written forms of a date-time in UTC, as the models write it.
  require_same(model::parse_datetime_as_utc(iso + "Z"), d, iso + "Z", "parse_datetime_as_utc");
  require_same(model::parse_datetime_as_utc(space + "+00:00"), d, space + "+00:00", "parse_datetime_as_utc");
}

}  // namespace

int datetime(const std::uint8_t* data, std::size_t size) {
  init_service_environment();
  const std::string_view text = as_text(data, size);
  if (auto d = ocpp_cs::parse_datetime(text)) check_value(*d, text, "parse_datetime");
  if (auto d = converted(text)) check_value(*d, text, "convert_timestamp");
  if (auto d = model::parse_datetime_as_utc(text)) check_value(*d, text, "parse_datetime_as_utc");
  return 0;
}

}  // namespace ocpp_fuzz
