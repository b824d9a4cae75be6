#pragma once
// The sessions' services of the running process: the process's store, the MQTT history records,
// the backend over the shared HTTP client, the service clock and the registry of sessions.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "ocpp_cs/cp/services.hpp"

namespace ocpp_cs {

// Reads the settings and the store in place now; call once the store is installed.
std::shared_ptr<const SessionServices> make_session_services(const Settings& settings,
                                                             boost::asio::any_io_executor executor);

}  // namespace ocpp_cs
