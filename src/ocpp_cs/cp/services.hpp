#pragma once
// What a charge point session works with besides its connection: the settings, the transaction
// store, the history records, the operator's backend, the clock, the registry of sessions and the
// event loop of its detached tasks. Built once at start-up and shared by every session, so that a
// session can be run against stand-ins.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.hpp"
#include "base/datetime.hpp"
#include "base/text_form.hpp"
#include "model/backend/enums.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_cs::database {
class PasswordStore;
}
namespace mqtt {
class MqttProxy;
}
namespace ocpp_cs::cluster {
class Fleet;
}

namespace ocpp_cs {

class SignalRetry;
class LamaGroups;
class ServiceStop;
class DigestWorkers;
class ServiceMetrics;

// Where the history records of the exchanges go.
class HistoryPublisher {
 public:
  virtual ~HistoryPublisher() = default;
  // Whether records go anywhere: building one costs more than most handlers, so callers ask
  // first and skip it.
  virtual bool enabled() const = 0;
  virtual boost::asio::awaitable<void> record(std::optional<std::string> infra_id, std::string action,
                                              TextValue request, TextValue response) = 0;
};

// The operator's backend service.
class BackendClient {
 public:
  virtual ~BackendClient() = default;
  // The backend's base address, a fixed path, then the values, each one path segment.
  virtual std::string url(std::string_view fixed_path, std::initializer_list<std::string_view> values = {}) const = 0;
  // One request; never fails in transport (see make_request), the exchange is recorded.
  virtual boost::asio::awaitable<BackendResponse> request(model::backend::RequestMethod method, std::string url,
                                                          std::optional<std::string> data,
                                                          RequestOptions options) = 0;
  // Closes the connections kept alive for later requests (the end of the service).
  virtual void close() {}
};

struct SessionServices {
  Settings settings;  // as read at start-up
  std::shared_ptr<database::Store> store;
  std::shared_ptr<HistoryPublisher> history;
  // The MQTT connection of the history records (none in a local installation).
  std::shared_ptr<mqtt::MqttProxy> mqtt;
  // Asked for when a client gives up (the broker, the backend's HTTP client).
  std::shared_ptr<ServiceStop> stop;
  std::shared_ptr<BackendClient> backend;
  // Charge point passwords; absent unless the security profile uses them.
  std::shared_ptr<database::PasswordStore> passwords;
  std::function<DateTime()> now;
  // The sessions this node holds, and the lock held while one is added or removed.
  std::shared_ptr<ChargePointRegistry> registry = std::make_shared<ChargePointRegistry>();
  std::shared_ptr<AsyncMutex> registry_lock = std::make_shared<AsyncMutex>();
  // Admissions in progress at once (OCPP_CS.MAX_CONCURRENT_ADMISSIONS); more wait in arrival order.
  std::shared_ptr<AsyncSemaphore> admissions;
  // The other nodes of a cluster; absent on a single node.
  std::shared_ptr<cluster::Fleet> fleet;
  boost::asio::any_io_executor executor;  // of the tasks a session leaves running
  // Status and presence signals the backend refused, sent again by a periodic job (cloud mode).
  std::shared_ptr<SignalRetry> signals;
  // The threads that check and make the digests of group secrets and passwords.
  std::shared_ptr<DigestWorkers> digests;
  // This node's LAMA group table, fetched from the backend.
  std::shared_ptr<LamaGroups> lama_groups;
  // The service's metrics; never null.
  std::shared_ptr<ServiceMetrics> metrics;
};

}  // namespace ocpp_cs
