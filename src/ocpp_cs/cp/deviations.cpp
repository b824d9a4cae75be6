#include "ocpp_cs/cp/deviations.hpp"

#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"
#include "ocpp_cs/service_metrics.hpp"

namespace ocpp_cs {

void DeviationCounts::tolerated(std::string_view action, std::span<const ocpp::Deviation> deviations) {
  for (const auto& d : deviations) {
    auto& count = counts_[{std::string(action), d.field, std::string(d.kind)}];
    // A charger repeats its deviation in every message: the log says it once per session.
    if (count++ == 0)
      LOG_WARNING(cp_log(), "%s: tolerated %s in %s field %s (logged once per session, counted always)", ocpp_id_,
                  d.kind, action, d.field);
    if (services_.metrics)
      services_.metrics->tolerated_deviations().Add({{"action", std::string(action)}, {"kind", std::string(d.kind)}}).Increment();
  }
}

}  // namespace ocpp_cs
