#pragma once
// The two charging profiles of load management: a long-lived fallback on connector 0 and a short
// charging slot on one connector that overrides it while it runs.
#include <string>

#include "base/datetime.hpp"
#include "base/text_form.hpp"
#include "ocpp/messages.hpp"

namespace ocpp_cs {

struct ChargingProfile {
  ocpp::messages::ChargingProfile profile;

  // The SetChargingProfile request placing this profile on `connector_id`, and the same request
  // as the history record shows it.
  ocpp::messages::SetChargingProfileRequest request(int connector_id) const;
  TextValue record_request(int connector_id) const;
};

class ChargeProfileFactory {
 public:
  // Id 1, stack level 1, TxDefaultProfile, Absolute, from today (of `now`) 00:00:00, no duration.
  static ChargingProfile generate_fallback_profile(DateTime now, double limit, const std::string& unit = "A");
  // Id 2, stack level 2, TxDefaultProfile, Absolute, from `now` (whole seconds) minus 15 s, lasting
  // `duration_seconds` (the charging-slot setting).
  static ChargingProfile generate_chargingslot_profile(DateTime now, int duration_seconds, double limit,
                                                       const std::string& unit = "A");
};

}  // namespace ocpp_cs
