/*
 * Writes the profile into the process environment, replacing values already set, so it must run
 * before the settings are read.
 */
#include "startup_profile.hpp"

#include <cstdlib>

namespace startup_profile {

void apply_startup_profile() {
  ::setenv("OCPP_CS_LOCAL_INSTALLATION", "True", 1);
  ::setenv("OCPP_CS_METER_VALUES_INTERVAL", "5", 1);
  ::setenv("OCPP_CS_METER_VALUES_CHARGING_INTERVAL", "5", 1);
  ::setenv("OCPP_CS_HTTP_HOST", "127.0.0.1", 1);
}

}  // namespace startup_profile
