#pragma once
// Charge point timestamps as the service keeps them: the host's wall-clock time, no zone.
#include <functional>
#include <string_view>

#include "base/datetime.hpp"

namespace ocpp_cs {

// Reads "%Y-%m-%dT%H:%M:%S.%fZ" directly, other common forms through the general reader (parts it
// leaves out come from `now`), into the host's wall clock: a zone or offset the text names is
// applied, a text without one is kept as written. Throws ValueError for a text neither can read.
DateTime convert_timestamp(std::string_view text, const std::function<DateTime()>& now);

}  // namespace ocpp_cs
