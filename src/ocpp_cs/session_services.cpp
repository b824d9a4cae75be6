/*
 * Assembles what a node's charge point sessions share, and builds the optional cluster part and
 * password store that a caller can pass in. Two adapters put the MQTT proxy and the HTTP client
 * behind the interfaces the sessions call, and both hold the same proxy. The assembly runs in
 * dependency order: metrics and stop first, then the proxy, then the history and backend built on
 * them, and last the helpers that need the backend or the digest workers. The two optional
 * builders return null when their feature is off, and that null can be handed on as it is.
 */
#include "ocpp_cs/session_services.hpp"

#include "ocpp_cs/cp/signal_retry.hpp"

#include "base/clock.hpp"
#include "mqtt/proxy.hpp"
#include "ocpp_cs/clients.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/cluster/link.hpp"
#include "ocpp_cs/lama_groups.hpp"
#include "ocpp_cs/service_metrics.hpp"

namespace ocpp_cs {

namespace {

class MqttHistory final : public HistoryPublisher {
 public:
  // Needs a non-null proxy, since each method dereferences it unchecked; the assembly below makes
  // one even when there is no broker.
  explicit MqttHistory(std::shared_ptr<mqtt::MqttProxy> proxy) : proxy_(std::move(proxy)) {}
  bool enabled() const override { return mqtt::history_enabled(*proxy_); }
  boost::asio::awaitable<void> record(std::optional<std::string> infra_id, std::string action, TextValue request,
                                      TextValue response) override {
    // The awaitable gets the proxy itself, not the shared pointer, so this object has to stay
    // alive until the record is done.
    return mqtt::record_exchange(*proxy_, std::move(infra_id), std::move(action), std::move(request),
                                 std::move(response));
  }

 private:
  std::shared_ptr<mqtt::MqttProxy> proxy_;
};

class HttpBackend final : public BackendClient {
 public:
  // The client's limit is read from settings_, because the parameter has been moved from by then.
  // That works only while settings_ is declared before client_. A limit of 0 or -5 becomes 1.
  HttpBackend(Ocpp2HttpServiceSettings settings, boost::asio::any_io_executor executor,
              std::shared_ptr<mqtt::MqttProxy> history, std::shared_ptr<ServiceStop> stop,
              std::shared_ptr<ServiceMetrics> metrics)
      : settings_(std::move(settings)),
        history_(std::move(history)),
        client_(std::move(executor), static_cast<std::size_t>(std::max(1, settings_.MAX_CONCURRENT_REQUESTS)),
                std::move(stop), std::move(metrics)) {}
  std::string url(std::string_view fixed_path, std::initializer_list<std::string_view> values) const override {
    return backend_url(settings_, fixed_path, values);
  }
  boost::asio::awaitable<BackendResponse> request(model::backend::RequestMethod method, std::string url,
                                                  std::optional<std::string> data, RequestOptions options) override {
    // The request works on this object's own client, so the backend must outlive the awaitable it
    // returns.
    return make_request(client_, *history_, settings_, method, std::move(url), std::move(data), std::move(options));
  }
  void close() override { client_.close(); }

 private:
  Ocpp2HttpServiceSettings settings_;
  std::shared_ptr<mqtt::MqttProxy> history_;
  RequestClient client_;
};

}  // namespace

std::shared_ptr<const SessionServices> make_session_services(const Settings& settings,
                                                             boost::asio::any_io_executor executor,
                                                             std::shared_ptr<database::Store> store,
                                                             std::shared_ptr<database::PasswordStore> passwords,
                                                             std::shared_ptr<cluster::Fleet> fleet,
                                                             std::shared_ptr<mqtt::MqttProxy> broker,
                                                             std::shared_ptr<ServiceStop> stop,
                                                             std::shared_ptr<ServiceMetrics> metrics) {
  // Filled through a mutable pointer and returned as pointer to const, so sessions cannot exchange
  // a service later.
  auto s = std::make_shared<SessionServices>();
  s->metrics = metrics ? std::move(metrics) : std::make_shared<ServiceMetrics>();
  s->settings = settings;
  s->store = std::move(store);
  // The proxy and the backend must get the same stop object. From here on use s->stop: the
  // parameter may have been moved from.
  s->stop = stop ? std::move(stop) : std::make_shared<ServiceStop>();
  s->mqtt = broker ? std::move(broker) : std::make_shared<mqtt::MqttProxy>(nullptr, s->stop);
  s->history = std::make_shared<MqttHistory>(s->mqtt);
  // The executor is copied here because it is moved into the result further down.
  s->backend = std::make_shared<HttpBackend>(settings.OCPP2HTTP, executor, s->mqtt, s->stop, s->metrics);
  s->passwords = std::move(passwords);
  s->now = [] { return clock::now(); };
  // At least one permit: with 0 no admission could ever begin, and a negative number would turn
  // into a huge one when cast to size_t.
  s->admissions = std::make_shared<AsyncSemaphore>(
      static_cast<std::size_t>(std::max(1, settings.OCPP_CS.MAX_CONCURRENT_ADMISSIONS)));
  s->fleet = std::move(fleet);
  s->executor = std::move(executor);
  s->signals = std::make_shared<SignalRetry>(s->backend);
  // Must exist before the LamaGroups below, which share these workers.
  s->digests = std::make_shared<DigestWorkers>(static_cast<std::size_t>(std::max(1, settings.LAMA.DIGEST_THREADS)));
  s->lama_groups = std::make_shared<LamaGroups>(s->digests);
  return s;
}

std::shared_ptr<cluster::Fleet> make_fleet(const Settings& settings, boost::asio::any_io_executor executor,
                                           database::PoolOptions options, std::shared_ptr<ServiceMetrics> metrics) {
  const auto& c = settings.CLUSTER;
  if (!c.ENABLED) return nullptr;
  auto store = std::make_shared<database::ClusterStore>(settings.TDB.url(), options);
  // The probe wait is ASK_TIMEOUT capped at two seconds: 0.5 gives 500 ms, 10 gives 2000 ms.
  cluster::LinkOptions link;
  link.node_id = c.NODE_ID;
  link.topic_prefix = c.TOPIC_PREFIX;
  link.secret = c.SECRET;
  // A live node on the same broker answers within milliseconds; the wait delays every start.
  link.probe_timeout = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(c.ASK_TIMEOUT)),
                                std::chrono::milliseconds(2000));
  // Without the link no request reaches another node: retry sooner than the history records do.
  link.metrics = std::move(metrics);
  // A configured delay of 30 s becomes 5 s here, while 1 s stays 1 s.
  link.retry_delay = std::min(settings.MQTT.RECONNECT_RETRY_DELAY, std::chrono::milliseconds(5000));
  // Changed in a copy, so NO_DELAY applies to the cluster link and not to the service's other
  // broker settings.
  auto broker = settings.MQTT;
  broker.NO_DELAY = true;  // a forwarded command waits for each message of the exchange
  return std::make_shared<cluster::Fleet>(settings, std::move(store),
                                          std::make_unique<cluster::Link>(executor, std::move(broker), std::move(link)),
                                          executor);
}

std::shared_ptr<database::PasswordStore> make_password_store(const Settings& settings,
                                                             database::PoolOptions options) {
  if (!settings.SECURITY.uses_passwords()) return nullptr;
  // The path follows the scheme directly: /data/pw.db gives sqlite:/data/pw.db.
  const std::string url = settings.OCPP_CS.LOCAL_INSTALLATION ? "sqlite:" + settings.SECURITY.PASSWORDS_PATH
                                                              : settings.TDB.url();
  return std::make_shared<database::PasswordStore>(url, options);
}

}  // namespace ocpp_cs
