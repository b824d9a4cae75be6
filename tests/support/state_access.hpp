#pragma once
// A charge point's state as a test sets it up: the service changes it only through the handlers'
// operations, a test may start from a state those would take long to reach.
#include "ocpp_cs/cp/chargepoint.hpp"

namespace ocpp_cs::testing {

struct StateAccess {
  static ChargePointState& of(ChargePoint& cp) { return cp.state_; }
};

inline ChargePointState& state_of(ChargePoint& cp) { return StateAccess::of(cp); }

}  // namespace ocpp_cs::testing
