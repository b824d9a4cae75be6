// Connector status and the meter-value configuration of a session.
#include "ocpp_cs/cp/chargepoint.hpp"

namespace ocpp_cs {

void ChargePoint::set_ocpp_config_default_values() {}
void ChargePoint::set_meter_values_interval(int) {}
void ChargePoint::adjust_meter_values_config(const std::string&, int) {}

}  // namespace ocpp_cs
