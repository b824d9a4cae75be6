// The end of a cloud-mode connection: last meter values to open transactions, offline signal.
#include "ocpp_cs/cp/chargepoint.hpp"

namespace ocpp_cs {

boost::asio::awaitable<void> ChargePoint::run_closing_steps() { co_await try_send_offline_signal(); }

}  // namespace ocpp_cs
