#pragma once
// Jobs that run at start-up and then periodically.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>

#include "base/datetime.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/schedules/periodic.hpp"

namespace ocpp_cs::schedules {

// Started by the HTTP server's start-up steps, in both modes: the static group limit job.
// Jobs keep `services` alive for as long as they run; `jobs` ends them.
boost::asio::awaitable<void> run_local_startup_tasks(PeriodicJobs& jobs, std::shared_ptr<const SessionServices> services);
// Started inside the MQTT connection, cloud mode only (checked here): the three daily jobs.
boost::asio::awaitable<void> run_cloud_startup_tasks(PeriodicJobs& jobs, std::shared_ptr<const SessionServices> services);

// One run of each job.
boost::asio::awaitable<void> set_lama_settings(const SessionServices& s);
boost::asio::awaitable<void> fetch_lama_groups_task(const SessionServices& s);
boost::asio::awaitable<void> process_open_transactions(const SessionServices& s);
boost::asio::awaitable<void> delete_old_transactions(const SessionServices& s);
// Sends complete transactions the backend has not accepted yet again, the earliest ended first,
// a bounded batch per run; sets the gauge of those left.
boost::asio::awaitable<void> redispatch_transactions(const SessionServices& s);
// The same, on the node of a cluster that holds the daily jobs' lease only.
boost::asio::awaitable<void> redispatch_on_lease_holder(const SessionServices& s);

// Completes one stale transaction and dispatches it to the backend; true when the backend took it.
boost::asio::awaitable<bool> process_transaction(const SessionServices& s, std::int64_t t_id, std::string infra_id,
                                                 DateTime end_time, double meter_stop);

}  // namespace ocpp_cs::schedules
