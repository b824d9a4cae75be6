// Exchanges of the session with the operator's backend: admission and presence signals.
#include "ocpp_cs/cp/chargepoint.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;

asio::awaitable<bool> ChargePoint::try_cp_connect_cloud() { co_return false; }
asio::awaitable<void> ChargePoint::try_send_online_signal(std::optional<std::string>) { co_return; }
asio::awaitable<void> ChargePoint::try_send_offline_signal() { co_return; }
asio::awaitable<void> ChargePoint::try_send_meterpubkey(model::backend::requests::CpSetMeterPubKey) { co_return; }

}  // namespace ocpp_cs
