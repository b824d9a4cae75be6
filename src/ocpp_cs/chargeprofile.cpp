#include "ocpp_cs/chargeprofile.hpp"

#include <chrono>
#include <optional>

#include "base/datetime.hpp"

namespace ocpp_cs {

namespace json = boost::json;

namespace {

struct ProfileParams {
  int id;
  int stack_level;
  DateTime start;
  std::optional<int> duration;
  double limit;
  std::string unit;
};

ChargingProfile build(const ProfileParams& s) {
  // The start is the host's wall-clock time; the charge point reads the text as UTC.
  const std::string start = utc_ocpp_form(s.start);

  json::object schedule;
  if (s.duration) schedule["duration"] = *s.duration;
  schedule["start_schedule"] = start;
  schedule["charging_rate_unit"] = s.unit;
  schedule["charging_schedule_period"] = json::array{json::object{{"start_period", 0}, {"limit", s.limit}}};

  ChargingProfile p;
  p.payload["charging_profile_id"] = s.id;
  p.payload["stack_level"] = s.stack_level;
  p.payload["charging_profile_purpose"] = "TxDefaultProfile";
  p.payload["charging_profile_kind"] = "Absolute";
  p.payload["charging_schedule"] = std::move(schedule);

  // Every field of the message layer's objects, in their order, unset ones as None.
  TextObject period{"ChargingSchedulePeriod", {{"start_period", 0}, {"limit", s.limit}, {"number_phases", nullptr}}};
  TextObject sched{"ChargingSchedule",
                {{"charging_rate_unit", s.unit},
                 {"charging_schedule_period", TextList{TextValue(std::move(period))}},
                 {"duration", s.duration},
                 {"start_schedule", start},
                 {"min_charging_rate", nullptr}}};
  p.record = TextObject{"ChargingProfile",
                     {{"charging_profile_id", s.id},
                      {"stack_level", s.stack_level},
                      {"charging_profile_purpose", "TxDefaultProfile"},
                      {"charging_profile_kind", "Absolute"},
                      {"charging_schedule", TextValue(std::move(sched))},
                      {"transaction_id", nullptr},
                      {"recurrency_kind", nullptr},
                      {"valid_from", nullptr},
                      {"valid_to", nullptr}}};
  return p;
}

}  // namespace

json::object ChargingProfile::request(int connector_id) const {
  return json::object{{"connector_id", connector_id}, {"cs_charging_profiles", payload}};
}

TextValue ChargingProfile::record_request(int connector_id) const {
  return TextMap{{"connector_id", connector_id}, {"cs_charging_profiles", record}};
}

ChargingProfile ChargeProfileFactory::generate_fallback_profile(DateTime now, double limit, const std::string& unit) {
  DateTime midnight = now;
  midnight.hour = midnight.minute = midnight.second = midnight.microsecond = 0;
  return build({1, 1, midnight, std::nullopt, limit, unit});
}

ChargingProfile ChargeProfileFactory::generate_chargingslot_profile(DateTime now, int duration_seconds, double limit,
                                                                    const std::string& unit) {
  const DateTime start = now.with_microsecond(0).plus(std::chrono::seconds(-15));
  return build({2, 2, start, duration_seconds, limit, unit});
}

}  // namespace ocpp_cs
