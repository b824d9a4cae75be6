#pragma once
// Charge point timestamps as the service keeps them: the written wall-clock time, no zone.
#include <functional>
#include <string_view>

#include "base/datetime.hpp"

namespace ocpp_cs {

// Reads "%Y-%m-%dT%H:%M:%S.%fZ" directly, other common forms through the general reader (an
// offset is dropped, not applied; parts it leaves out come from `now`). Throws ValueError for a
// text neither can read.
DateTime convert_timestamp(std::string_view text, const std::function<DateTime()>& now);

}  // namespace ocpp_cs
