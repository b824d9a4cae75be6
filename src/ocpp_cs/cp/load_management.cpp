// Load management on the charge point: fallback profile, limits, static group limit.
#include "ocpp_cs/cp/chargepoint.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;

void ChargePoint::set_lama_config() {}
asio::awaitable<bool> ChargePoint::set_fallback_profile() { co_return false; }
asio::awaitable<bool> ChargePoint::set_static_group_limit() { co_return false; }
model::backend::lama::EvseValues ChargePoint::get_lama_values(int) const { return {}; }
asio::awaitable<bool> ChargePoint::set_lama_limit(int, double, std::string) { co_return false; }

}  // namespace ocpp_cs
