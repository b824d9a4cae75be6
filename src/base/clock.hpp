#pragma once
// The one source of "now" for the whole service, replaceable in tests.
#include <functional>

#include "base/datetime.hpp"

namespace ocpp_cs::clock {

// The host's local wall-clock time, without zone.
DateTime now();

// Replaces "now" (tests pin or shift time); an empty function restores the real clock.
void set_override(std::function<DateTime()> f);

}  // namespace ocpp_cs::clock
