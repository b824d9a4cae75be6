#include "ocpp_cs/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "mqtt/mosquitto_client.hpp"
#include "mqtt/proxy.hpp"
#include "net/addresses.hpp"
#include "net/http_server.hpp"
#include "net/ws_server.hpp"
#include "ocpp_cs/api/routes.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/database/sql_store.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/handshake_auth.hpp"
#include "ocpp_cs/lama_groups.hpp"
#include "ocpp_cs/loggers.hpp"
#include "net/overload.hpp"
#include "ocpp_cs/schedules/tasks.hpp"
#include "ocpp_cs/service_metrics.hpp"
#include "ocpp_cs/session_services.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/event.hpp"
#include "base/logging.hpp"
#include "base/loop_lag.hpp"
#include "base/secret_digest.hpp"
#include "base/service_stop.hpp"
#include "base/task.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

net::TlsFiles tls_files(const SecuritySettings& s) {
  return {s.TLS_CERT_FILE, s.TLS_KEY_FILE, s.SECURITY_PROFILE == 3 ? s.TLS_CLIENT_CA_FILE : std::string()};
}

database::PoolOptions store_options(const TransactionDbSettings& tdb, ServiceMetrics& metrics) {
  auto ms = [](double seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  };
  database::PoolOptions o;
  o.timeout = ms(tdb.TIMEOUT);
  o.pool_timeout = ms(tdb.POOL_TIMEOUT);
  o.sqlite_full_sync = tdb.SQLITE_SYNC == "FULL";
  // A MariaDB operation holds its worker thread for a network round trip and the server's commit:
  // with four threads the charge points' operations queued for a thread, not for the database.
  // SQLite writes one at a time whatever the thread count.
  if (tdb.ENGINE.starts_with("mysql") || tdb.ENGINE.starts_with("mariadb")) o.worker_threads = 16;
  o.metrics = metrics.store_metrics();
  return o;
}

// Presence is written once per admission and disconnection and read per forwarded request.
database::PoolOptions cluster_store_options(const TransactionDbSettings& tdb, ServiceMetrics& metrics) {
  auto o = store_options(tdb, metrics);
  o.size = 8;
  o.worker_threads = 2;
  return o;
}

// Passwords are read once per handshake and written by the API now and then.
database::PoolOptions password_store_options(const TransactionDbSettings& tdb, ServiceMetrics& metrics) {
  auto o = store_options(tdb, metrics);
  o.size = 4;
  o.worker_threads = 2;
  return o;
}

}  // namespace

struct Service::Impl {
  Impl(asio::io_context& c, Settings s)
      : ioc(c),
        settings(std::move(s)),
        mqtt_scope_end(c.get_executor()),
        mqtt_scope_done(c.get_executor()),
        ws_closed(c.get_executor()) {}
  asio::io_context& ioc;
  const Settings settings;
  const std::shared_ptr<ServiceStop> stop = std::make_shared<ServiceStop>();
  // What this service counts, served by its own /metrics.
  const std::shared_ptr<ServiceMetrics> metrics = std::make_shared<ServiceMetrics>();
  std::unique_ptr<net::WsServer> ws;
  std::unique_ptr<net::HttpServer> http;
  std::shared_ptr<database::Store> given_store;
  std::shared_ptr<const SessionServices> sessions;  // what every charge point session works with
  Event mqtt_scope_end;   // the HTTP server is shutting down: leave the MQTT connection
  Event mqtt_scope_done;  // the MQTT connection's scope has ended
  // The charge points' connections have ended (or were given up on): the clients their closing
  // steps use (broker, backend) may go.
  Event ws_closed;
  std::unique_ptr<LoopLagProbe> lag_probe;
  std::shared_ptr<HandshakeAuthenticator> authenticator;  // with a security profile above 0
  unsigned short http_port = 0;
  bool stopping = false;
  net::RateLimitedLog store_probe_failures{std::chrono::seconds(60)};
  schedules::PeriodicJobs jobs;

  asio::awaitable<std::vector<std::string>> readiness() {
    std::vector<std::string> reasons;
    if (stopping) reasons.emplace_back("stopping");
    else if (http_port == 0) reasons.emplace_back("starting");  // set once the API listens
    if (settings.OCPP_CS.LOCAL_INSTALLATION || !sessions) co_return reasons;
    if (!sessions->mqtt->is_connected()) reasons.emplace_back("MQTT broker not connected");
    if (sessions->fleet && !sessions->fleet->is_connected()) reasons.emplace_back("cluster link not connected");
    // A probe must answer quickly even when the database does not.
    asio::steady_timer limit(ioc.get_executor(), std::chrono::seconds(2));
    try {
      auto r = co_await (sessions->store->ping() || limit.async_wait(asio::use_awaitable));
      if (r.index() == 1) reasons.emplace_back("transaction store: no answer within 2 s");
    } catch (const std::exception& e) {
      // The probe's answer reaches whoever can reach the port: the database's words stay in the log.
      if (std::size_t held; store_probe_failures.due(held))
        LOG_WARNING(main_log(), "Readiness: the transaction store does not answer: %s (%d more since the last report)",
                    e.what(), held);
      reasons.emplace_back("transaction store: unreachable");
    }
    co_return reasons;
  }

  // HTTP start-up steps: the MQTT connection opens and stays open while the API serves.
  asio::awaitable<void> http_startup() {
    co_await schedules::run_local_startup_tasks(jobs, sessions);
    if (settings.OCPP_CS.LOCAL_INSTALLATION) co_return;
    // Shared with the connection's completion, which runs when the MQTT scope ends, long after
    // these start-up steps have returned.
    struct StartState {
      explicit StartState(asio::any_io_executor ex) : connected(std::move(ex)) {}
      Event connected;
      std::exception_ptr failure;
    };
    auto state = std::make_shared<StartState>(ioc.get_executor());
    asio::co_spawn(
        ioc,
        sessions->mqtt->connect([this, state]() -> asio::awaitable<void> {
          state->connected.set();
          co_await schedules::run_cloud_startup_tasks(jobs, sessions);
          co_await mqtt_scope_end.wait();
        }),
        [this, state](std::exception_ptr e) {
          if (!state->connected.is_set()) {
            state->failure = e;
            state->connected.set();
          }
          mqtt_scope_done.set();
        });
    co_await state->connected.wait();
    if (state->failure) std::rethrow_exception(state->failure);
  }

  asio::awaitable<void> http_shutdown() {
    jobs.stop();
    co_await ws_closed.wait();
    if (sessions && sessions->fleet) sessions->fleet->stop();
    if (!settings.OCPP_CS.LOCAL_INSTALLATION) {
      mqtt_scope_end.set();
      co_await mqtt_scope_done.wait();
    }
    if (sessions) sessions->backend->close();
  }
};

ConnectionCaps connection_caps(std::size_t open_files, int websocket_setting, int http_setting) {
  constexpr std::size_t kReserve = 256;
  const std::size_t usable = open_files > 2 * kReserve ? open_files - kReserve : open_files / 2;
  ConnectionCaps caps;
  caps.http = http_setting > 0 ? static_cast<std::size_t>(http_setting) : std::max<std::size_t>(16, usable / 16);
  caps.websocket = websocket_setting > 0 ? static_cast<std::size_t>(websocket_setting)
                                         : (usable > caps.http ? usable - caps.http : 1);
  return caps;
}

std::size_t raise_open_file_limit() {
  auto& lg = main_log();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const rlim_t before = lim.rlim_cur;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  if (lim.rlim_cur != before)
    LOG_INFO(lg, "Open-file limit raised from %s to the hard limit %s", shown(before), shown(lim.rlim_max));
  else
    LOG_INFO(lg, "Open-file limit %s (hard limit %s)", shown(lim.rlim_cur), shown(lim.rlim_max));
  constexpr rlim_t kCeiling = 1u << 24;  // "unlimited" still means a finite table
  return static_cast<std::size_t>(lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > kCeiling ? kCeiling : lim.rlim_cur);
}

Service::Service(asio::io_context& ioc, Settings settings, std::shared_ptr<database::Store> store)
    : impl_(std::make_unique<Impl>(ioc, std::move(settings))) {
  impl_->given_store = std::move(store);
}

Service::~Service() {
  stop();
  // The sessions hold the services that hold the sessions.
  if (impl_->sessions) impl_->sessions->registry->clear();
}

asio::awaitable<void> Service::start() {
  auto& lg = main_log();
  const auto& cfg = impl_->settings;
  auto broker = std::make_shared<mqtt::MqttProxy>(nullptr, impl_->stop);
  if (!cfg.OCPP_CS.LOCAL_INSTALLATION) {
    mqtt::init_mosquitto_library();
    broker->use_client(std::make_unique<mqtt::MosquittoClient>(impl_->ioc.get_executor(), cfg.MQTT, impl_->metrics->mqtt_counters()));
  }
  auto store = impl_->given_store ? impl_->given_store
                                  : database::open_store(cfg.OCPP_CS.LOCAL_INSTALLATION, cfg.TDB.url(),
                                                         store_options(cfg.TDB, *impl_->metrics));
  // Before the charge points' port opens: the first handshake may need a password.
  auto passwords = make_password_store(cfg, password_store_options(cfg.TDB, *impl_->metrics));
  if (passwords) co_await passwords->initialize();
  auto fleet = make_fleet(cfg, impl_->ioc.get_executor(), cluster_store_options(cfg.TDB, *impl_->metrics),
                          impl_->metrics);
  impl_->sessions =
      make_session_services(cfg, impl_->ioc.get_executor(), store, std::move(passwords), fleet, std::move(broker),
                            impl_->stop, impl_->metrics);
  auto router = api::build_router({impl_->sessions, [this] { return impl_->readiness(); }});
  if (fleet) {
    // Before the charge points' port opens: what an earlier run of this node held is forgotten
    // first, not after the first new charge point was recorded.
    fleet->attach(impl_->sessions, router);
    router->set_forwarder([w = std::weak_ptr<cluster::Fleet>(fleet)](
                              std::string key, net::Request& req) -> asio::awaitable<std::optional<net::Response>> {
      auto f = w.lock();
      if (!f) co_return std::nullopt;
      co_return co_await f->forward(std::move(key), req);
    });
    co_await fleet->start();
    std::function<asio::awaitable<void>()> refresh = [w = std::weak_ptr<cluster::Fleet>(fleet)]() -> asio::awaitable<void> {
      if (auto f = w.lock()) co_await f->refresh_presence();
    };
    const auto period = fleet->presence_period();
    co_await impl_->jobs.start("cluster_presence", std::move(refresh), period, period);
  }
  if (cfg.OCPP_CS.LOCAL_INSTALLATION) LOG_INFO(lg, "RUNNING LOCAL INSTALLATION - STANDALONE CS!");
  if (cfg.HTTP.API_TOKEN.empty() && !net::is_loopback_host(cfg.HTTP.HOST))
    LOG_WARNING(lg, "The HTTP API listens on %s without an API token: anyone who reaches it can command the "
                "charge points. Set OCPP_CS_HTTP_API_TOKEN (or OCPP_CS_HTTP_API_TOKEN_FILE).", cfg.HTTP.HOST);

  const auto caps = connection_caps(raise_open_file_limit(), cfg.OCPP_CS.WEBSOCKETS_MAX_CONNECTIONS,
                                    cfg.HTTP.MAX_CONNECTIONS);
  LOG_INFO(lg, "Connection limits: %d WebSocket, %d HTTP", caps.websocket, caps.http);
  net::WsServerOptions wo;
  wo.max_connections = caps.websocket;
  wo.host = cfg.OCPP_CS.WEBSOCKETS_HOST;
  wo.port = static_cast<unsigned short>(cfg.OCPP_CS.WEBSOCKETS_PORT);
  wo.ping_interval = std::chrono::seconds(cfg.OCPP_CS.WEBSOCKETS_PING_INTERVAL);
  wo.ping_timeout = std::chrono::seconds(cfg.OCPP_CS.WEBSOCKETS_PING_TIMEOUT);
  wo.send_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(cfg.OCPP_CS.RESPONSE_TIMEOUT));
  wo.counters = impl_->metrics->websocket_counters();
  impl_->ws = std::make_unique<net::WsServer>(
      impl_->ioc.get_executor(), wo,
      [metrics = impl_->metrics](const net::HandshakeRequest& request) { return check_handshake(*metrics, request); },
      [services = impl_->sessions](std::shared_ptr<net::WsConnection> connection) {
        return on_connect(services, std::move(connection));
      });
  const auto& security = cfg.SECURITY;
  if (security.SECURITY_PROFILE > 0) {
    LOG_INFO(lg, "Charge points connect under security profile %d", security.SECURITY_PROFILE);
    impl_->authenticator = std::make_shared<HandshakeAuthenticator>(
        security, impl_->sessions->passwords, impl_->sessions->digests, impl_->ioc.get_executor(), impl_->metrics);
    impl_->ws->set_authenticator(authentication_step(impl_->authenticator));
  }
  if (security.serves_tls()) impl_->ws->use_tls(tls_files(security));
  impl_->ws->listen();
  spawn_detached(impl_->ioc.get_executor(), impl_->ws->run(), "websocket_server");
  impl_->lag_probe = std::make_unique<LoopLagProbe>(impl_->ioc.get_executor(), std::chrono::seconds(1),
                                                     impl_->metrics->event_loop_lag());

  net::HttpServerOptions ho;
  ho.max_connections = caps.http;
  ho.host = cfg.HTTP.HOST;
  ho.port = static_cast<std::uint16_t>(cfg.HTTP.PORT);
  impl_->http = std::make_unique<net::HttpServer>(impl_->ioc.get_executor(), router, ho);
  impl_->http->on_startup([this] { return impl_->http_startup(); });
  impl_->http->on_shutdown([this] { return impl_->http_shutdown(); });
  impl_->http->on_listening([this](std::uint16_t p) { impl_->http_port = p; });

  if (!cfg.OCPP_CS.LOCAL_INSTALLATION) {
    co_await impl_->sessions->store->initialize();
    co_await send_bootnotification(cfg.OCPP2HTTP, impl_->metrics.get());
  }
  LOG_INFO(lg, "WebSocket server (charge points) on %s://%s:%s", security.serves_tls() ? "wss" : "ws",
           cfg.OCPP_CS.WEBSOCKETS_HOST, ws_port());
  LOG_INFO(lg, "HTTP server (control API) on http://%s:%s", cfg.HTTP.HOST, cfg.HTTP.PORT);
}

asio::awaitable<void> Service::run() {
  // The WebSocket server runs on by itself; the process lives while it does.
  try {
    co_await impl_->http->run();
  } catch (const ServiceStopped&) {
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR(main_log(), "HTTP server failed to start: %s", e.what());
    throw HttpStartFailed(e.what());
  }
}

void Service::stop() {
  if (impl_->lag_probe) impl_->lag_probe->stop();
  if (impl_->ws) impl_->ws->stop();
  impl_->ws_closed.set();
  if (impl_->http) impl_->http->stop();
}

asio::awaitable<void> Service::shutdown(std::chrono::milliseconds deadline) {
  auto& lg = main_log();
  impl_->stopping = true;
  // No new API requests; those in progress finish while the charge points close.
  if (impl_->http) impl_->http->stop();
  if (impl_->ws) {
    LOG_INFO(lg, "Stopping: closing %d charge point connections (at most %.1f s for their closing steps)",
             impl_->ws->open_connections(), std::chrono::duration<double>(deadline).count());
    std::string reason;  // a named object: see the note on co_await temporaries in the periodic jobs
    co_await impl_->ws->close_all(deadline, 1001, std::move(reason));
    if (const auto left = impl_->ws->open_connections())
      LOG_WARNING(lg, "Stopping: %d charge point connections did not finish their closing steps in time", left);
  }
  impl_->ws_closed.set();
}

bool Service::reload_tls() {
  auto& lg = main_log();
  const auto& security = impl_->settings.SECURITY;
  if (!security.serves_tls() && !security.checks_forwarded_certificates()) {
    LOG_INFO(lg, "No TLS files in use: nothing to reload");
    return true;
  }
  try {
    if (security.serves_tls() && impl_->ws) impl_->ws->use_tls(tls_files(security));
    if (impl_->authenticator) impl_->authenticator->reload();
  } catch (const std::exception& e) {
    LOG_ERROR(lg, "TLS files not reloaded, the ones in use stay: %s", e.what());
    return false;
  }
  LOG_INFO(lg, "TLS files reloaded: new connections use them");
  return true;
}

const Settings& Service::settings() const { return impl_->settings; }
ChargePointRegistry& Service::registry() const { return *impl_->sessions->registry; }
std::shared_ptr<database::Store> Service::store() const { return impl_->sessions->store; }
std::shared_ptr<const SessionServices> Service::sessions() const { return impl_->sessions; }
ServiceStop& Service::stop_state() const { return *impl_->stop; }

unsigned short Service::ws_port() const { return impl_->ws ? impl_->ws->port() : 0; }
unsigned short Service::http_port() const { return impl_->http_port; }

int run_service(Settings settings) {
  auto& lg = main_log();
  ServiceLoop ioc;
  int status = 0;
  std::optional<StopRequest> stop_request;
  {
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(settings.OCPP_CS.SHUTDOWN_TIMEOUT));
    Service service(ioc, std::move(settings));
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    asio::signal_set reload_signal(ioc);
    // Every way to end (a signal, a stop request, a failed start) goes through the one orderly
    // stop; the loop ends once both the service's run and that stop are over.
    bool stopping = false, run_over = false, stop_over = false;
    auto finish = [&] {
      if (run_over && stop_over) ioc.stop();
    };
    auto begin_stop = [&] {
      if (stopping) return;
      stopping = true;
      signals.cancel();
      reload_signal.cancel();
      asio::co_spawn(ioc, service.shutdown(deadline), [&](std::exception_ptr e) {
        report_failure(e, "shutdown");
        stop_over = true;
        finish();
      });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (signal == SIGINT) {
        service.stop_state().record({"", "KeyboardInterrupt", "()", 0});
      } else {
        LOG_INFO(lg, "SIGTERM received: stopping");
        begin_stop();
      }
    });
    // Certificates are renewed in place: SIGHUP (systemctl reload) loads them without dropping a
    // connection, and never ends the service, with or without TLS.
    std::function<void()> await_reload = [&] {
      reload_signal.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        LOG_INFO(lg, "SIGHUP received: reloading the TLS files");
        service.reload_tls();
        await_reload();
      });
    };
    reload_signal.add(SIGHUP);
    await_reload();
    service.stop_state().set_handler([&](const StopRequest& r) {
      if (r.exit_code != 0) status = kExitGaveUp;
      begin_stop();
    });
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await service.start();
          co_await service.run();
        },
        [&](std::exception_ptr e) {
          run_over = true;
          try {
            if (e) std::rethrow_exception(e);
          } catch (const ServiceStopped&) {
          } catch (const HttpStartFailed&) {
            // Without its API the service must not go on admitting charge points.
            status = kExitHttpStartFailed;
          } catch (const ConfigError& e) {
            // Found only once running (another node with this node's id): one line, as for settings.
            std::fprintf(stderr, "ocpp-cs: %s\n", e.what());
            status = 1;
            ioc.stop();
            return;
          } catch (const std::exception&) {
            std::fprintf(stderr, "%s\n", log::current_exception_trace().c_str());
            status = 1;
            ioc.stop();
            return;
          }
          begin_stop();
          finish();
        });
    ioc.run();
    service.stop_state().set_handler({});
    ioc.abandon();
    stop_request = service.stop_state().requested();
  }
  if (const auto& r = stop_request) {
    std::printf("%s\n%s\n%s\nExit\n", r->text.c_str(), r->kind.c_str(), r->args.c_str());
    std::fflush(stdout);
  }
  return status;
}

}  // namespace ocpp_cs
