/*
 * Builds the two charging profiles as OCPP messages and wraps a finished one into a request. Both
 * factory methods only choose the numbers and hand them to one builder, which makes a schedule
 * with a single period, so one constant limit applies throughout. A profile does not know its
 * connector; that is chosen when a request is made from it.
 */
#include "ocpp_cs/chargeprofile.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/datetime.hpp"
#include "ocpp_cs/cp/records.hpp"

namespace ocpp_cs {

namespace messages = ocpp::messages;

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
  messages::ChargingSchedule schedule;
  schedule.duration = s.duration;
  // The start is the host's wall-clock time; the charge point reads the text as UTC.
  schedule.start_schedule = utc_ocpp_form(s.start);
  // A unit text that from_wire_text() does not accept throws here, so no profile without a unit is
  // returned.
  if (!messages::from_wire_text(s.unit, schedule.charging_rate_unit))
    throw std::invalid_argument("no charging rate unit: " + s.unit);
  messages::ChargingSchedulePeriod period;
  period.start_period = 0;
  period.limit = s.limit;
  schedule.charging_schedule_period.push_back(std::move(period));

  ChargingProfile p;
  p.profile.charging_profile_id = s.id;
  p.profile.stack_level = s.stack_level;
  p.profile.charging_profile_purpose = messages::ChargingProfilePurpose::TxDefaultProfile;
  p.profile.charging_profile_kind = messages::ChargingProfileKind::Absolute;
  p.profile.charging_schedule = std::move(schedule);
  return p;
}

}  // namespace

messages::SetChargingProfileRequest ChargingProfile::request(int connector_id) const {
  messages::SetChargingProfileRequest request;
  request.connector_id = connector_id;
  request.cs_charging_profiles = profile;
  return request;
}

TextValue ChargingProfile::record_request(int connector_id) const {
  return TextMap{{"connector_id", connector_id}, {"cs_charging_profiles", record_object(profile)}};
}

ChargingProfile ChargeProfileFactory::generate_fallback_profile(DateTime now, double limit, const std::string& unit) {
  DateTime midnight = now;
  // Only the time of day is cleared: a call at 14:37:05 gives 00:00:00 of the same date.
  midnight.hour = midnight.minute = midnight.second = midnight.microsecond = 0;
  return build({1, 1, midnight, std::nullopt, limit, unit});
}

ChargingProfile ChargeProfileFactory::generate_chargingslot_profile(DateTime now, int duration_seconds, double limit,
                                                                    const std::string& unit) {
  // The duration counts from the earlier start: 60 s asked for at 12:00:00.4 run from 11:59:45 to
  // 12:00:45.
  const DateTime start = now.with_microsecond(0).plus(std::chrono::seconds(-15));
  return build({2, 2, start, duration_seconds, limit, unit});
}

}  // namespace ocpp_cs
