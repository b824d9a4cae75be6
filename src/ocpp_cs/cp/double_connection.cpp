/*
 * Settles what happens when a charge point connects while an older session is registered. The
 * result tells the caller whether to reject the newcomer: false when there is no old session or it
 * was stale and has been closed, true when it is still alive.
 */
#include "ocpp_cs/cp/double_connection.hpp"

#include "base/logging.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

boost::asio::awaitable<bool> handle_double_connection(const SessionServices& services, const std::string& infra_id) {
  auto& registry = *services.registry;
  auto old = registry.find(infra_id);
  if (!old) {
    LOG_WARNING(main_log(), "handle_double_connection called, but no existing CP found.");
    co_return false;
  }
  const double minutes = seconds_between(old->state().last_heartbeat, services.now()) / 60.0;
  LOG_INFO(main_log(), "Client already connected \u2013 Minutes since last heartbeat: %.1f", minutes);
  if (minutes >= services.settings.OCPP_CS.RECONNECT_THRESHOLD) {
    LOG_INFO(main_log(), "Stale connection detected \u2013 closing old connection (%.1f min old)", minutes);
    try {
      co_await old->connection()->close(1000, "");
    } catch (const std::exception& e) {
      LOG_WARNING(main_log(), "Error closing previous connection for %s: %s", infra_id, e.what());
    }
    // The close suspends, so another session may have registered under this id meanwhile;
    // comparing session ids keeps that one from being erased. A failed close also gets here.
    if (auto still = registry.find(infra_id); still && still->state().session_id == old->state().session_id)
      registry.erase(infra_id);
    co_return false;
  }
  LOG_ERROR(main_log(), "Active connection for %s still alive (%.1f min). Rejecting new connection.", infra_id, minutes);
  co_return true;
}

}  // namespace ocpp_cs
