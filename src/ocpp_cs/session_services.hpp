#pragma once
// The sessions' services of a node: its store, the MQTT history records, the backend over the
// shared HTTP client, the service clock and the registry of sessions.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/database/passwords.hpp"

namespace ocpp_cs {

// The services of this node's sessions over its transaction store; the registry is their own.
// Without `broker` the history records go nowhere, as in a local installation; the broker's proxy
// and the backend's client ask `stop` (a new one when not given) to end the service when they give
// up. They count into `metrics` (new ones when not given).
std::shared_ptr<const SessionServices> make_session_services(
    const Settings& settings, boost::asio::any_io_executor executor, std::shared_ptr<database::Store> store,
    std::shared_ptr<database::PasswordStore> passwords = nullptr, std::shared_ptr<cluster::Fleet> fleet = nullptr,
    std::shared_ptr<mqtt::MqttProxy> broker = nullptr, std::shared_ptr<ServiceStop> stop = nullptr,
    std::shared_ptr<ServiceMetrics> metrics = nullptr);

// This node's part in a cluster when the settings ask for one, else null: presence and leases in
// the transaction database, the other nodes through the broker. Not yet started. Its link counts
// into `metrics`.
std::shared_ptr<cluster::Fleet> make_fleet(const Settings& settings, boost::asio::any_io_executor executor,
                                           database::PoolOptions options = {},
                                           std::shared_ptr<ServiceMetrics> metrics = nullptr);

// The store of charge point passwords when the security profile uses them, else null: in the
// transaction database of a cloud installation, in a SQLite file of its own in a local one (made
// only then, with its folder). Not yet initialized.
std::shared_ptr<database::PasswordStore> make_password_store(const Settings& settings,
                                                             database::PoolOptions options = {});

}  // namespace ocpp_cs
