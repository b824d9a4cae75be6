#pragma once
// Jobs that run at start-up and then periodically.
#include <boost/asio/awaitable.hpp>

namespace ocpp_cs::schedules {

// Started by the HTTP server's start-up steps, in both modes.
boost::asio::awaitable<void> run_local_startup_tasks();
// Started inside the MQTT connection, cloud mode only.
boost::asio::awaitable<void> run_cloud_startup_tasks();
// Ends every periodic job (the HTTP server shuts down).
void stop_periodic_tasks();

}  // namespace ocpp_cs::schedules
