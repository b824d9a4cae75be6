#pragma once
// A charge point's exchanges with the operator's backend outside its requests: the admission of
// the connection, the presence signals and the meter keys.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "model/backend/requests.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

class BackendSignals {
 public:
  BackendSignals(const SessionServices& services, ChargePointState& state, const std::string& ocpp_id)
      : services_(services), state_(state), ocpp_id_(ocpp_id) {}

  // Admits the connection: a local installation at once, in cloud mode as the backend's
  // /cp_connect/ answers, which sets the infrastructure id and the load-management settings.
  boost::asio::awaitable<bool> try_cp_connect();

  boost::asio::awaitable<void> try_send_online_signal(std::optional<std::string> attributes = std::nullopt);
  boost::asio::awaitable<void> try_send_offline_signal();
  boost::asio::awaitable<void> try_send_meterpubkey(model::backend::requests::CpSetMeterPubKey payload);

 private:
  boost::asio::awaitable<bool> try_cp_connect_cloud();

  const SessionServices& services_;
  ChargePointState& state_;
  const std::string& ocpp_id_;
};

}  // namespace ocpp_cs
