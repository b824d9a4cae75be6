#include "ocpp_cs/schedules/tasks.hpp"

namespace ocpp_cs::schedules {

boost::asio::awaitable<void> run_local_startup_tasks() { co_return; }
boost::asio::awaitable<void> run_cloud_startup_tasks() { co_return; }
void stop_periodic_tasks() {}

}  // namespace ocpp_cs::schedules
