// Configuration a session receives right after admission.
#include "ocpp_cs/cp/chargepoint.hpp"

namespace ocpp_cs {

void ChargePoint::set_ocpp_config_default_values() {}
void ChargePoint::set_lama_config() {}

}  // namespace ocpp_cs
