// The end of a cloud-mode connection: last meter values to open transactions, offline signal.
#include <string>
#include <utility>
#include <vector>

#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/loggers.hpp"
#include "base/logging.hpp"

namespace ocpp_cs {

boost::asio::awaitable<void> ChargePoint::run_closing_steps() {
  struct Last {
    int connector_id;
    double raw;
    std::string signed_value;
  };
  // Taken first: the store calls below suspend, and the records are what the connection left.
  std::vector<Last> last_values;
  for (const auto& [c, meter] : state_.cp_meters) last_values.push_back({c, meter.get_last_raw_data(), meter.get_last_signed_data()});

  auto& store = *services_->store;
  const std::string infra = state_.infra_id.value_or("");
  for (auto& last : last_values) {
    // One connector's failed store write must not cost the others their values, nor the offline signal.
    try {
      const auto transaction_id =
          co_await store.get_incomplete_transaction_by_cp_and_connector_id(infra, last.connector_id);
      if (!transaction_id) continue;
      co_await store.add_meter_stop(last.raw, std::move(last.signed_value), infra, last.connector_id, *transaction_id);
      LOG_DEBUG(cp_log(), "Saved last meter values to corresponding transaction %d", *transaction_id);
    } catch (const std::exception& e) {
      LOG_ERROR(cp_log(), "Saving last meter values of %s connector %d failed: %s", infra,
                last.connector_id, e.what());
    }
  }
  co_await signals_.try_send_offline_signal();
}

}  // namespace ocpp_cs
