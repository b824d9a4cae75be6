#include "ocpp_cs/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "mqtt/ocpp2mqtt.hpp"
#include "mqtt/proxy.hpp"
#include "net/ws_server.hpp"
#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/globals.hpp"
#include "ocpp_cs/settings.hpp"
#include "ocpp_cs/utils/logging.hpp"
#include "ocpp_cs/utils/service_stop.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;

struct Service::Impl {
  asio::io_context& ioc;
  std::unique_ptr<net::WsServer> ws;
};

Service::Service(asio::io_context& ioc) : impl_(std::make_unique<Impl>(Impl{ioc, nullptr})) {}

Service::~Service() {
  stop();
  chargepoints().clear();
  mqtt::install_ocpp2mqtt(nullptr);
}

asio::awaitable<void> Service::start() {
  auto& lg = log::get("ocpp_cs.main");
  const auto& cfg = SETTINGS;
  if (cfg.OCPP_CS.LOCAL_INSTALLATION) {
    mqtt::install_ocpp2mqtt(nullptr);
  } else {
    mqtt::init_mosquitto_library();
    mqtt::install_ocpp2mqtt(std::make_unique<mqtt::Ocpp2Mqtt>(impl_->ioc.get_executor(), cfg.MQTT));
  }
  if (cfg.OCPP_CS.LOCAL_INSTALLATION) LOG_INFO(lg, "RUNNING LOCAL INSTALLATION - STANDALONE CS!");

  net::WsServerOptions wo;
  wo.host = cfg.OCPP_CS.WEBSOCKETS_HOST;
  wo.port = static_cast<unsigned short>(cfg.OCPP_CS.WEBSOCKETS_PORT);
  wo.ping_interval = std::chrono::seconds(cfg.OCPP_CS.WEBSOCKETS_PING_INTERVAL);
  wo.ping_timeout = std::chrono::seconds(cfg.OCPP_CS.WEBSOCKETS_PING_TIMEOUT);
  impl_->ws = std::make_unique<net::WsServer>(impl_->ioc.get_executor(), wo, check_handshake, on_connect);
  impl_->ws->listen();

  LOG_INFO(lg, "WebSocket server listening on %s:%s", cfg.OCPP_CS.WEBSOCKETS_HOST, ws_port());
  LOG_INFO(lg, "HTTP server listening on %s:%s", cfg.HTTP.HOST, http_port());
  co_return;
}

asio::awaitable<void> Service::run() { co_await impl_->ws->run(); }

void Service::stop() {
  if (impl_->ws) impl_->ws->stop();
}

unsigned short Service::ws_port() const { return impl_->ws ? impl_->ws->port() : 0; }
unsigned short Service::http_port() const { return 0; }

int run_service() {
  asio::io_context ioc(1);
  int status = 0;
  {
    Service service(ioc);
    asio::signal_set signals(ioc, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) record_stop({"", "KeyboardInterrupt", "()", 0});
    });
    set_stop_handler([&](const StopRequest&) {
      service.stop();
      ioc.stop();
    });
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await service.start();
          co_await service.run();
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const ServiceStopped&) {
          } catch (const std::exception& ex) {
            std::fprintf(stderr, "%s\n", log::current_exception_trace().c_str());
            status = 1;
            ioc.stop();
          }
        });
    ioc.run();
  }
  if (auto r = stop_requested()) {
    std::printf("%s\n%s\n%s\nExit\n", r->text.c_str(), r->kind.c_str(), r->args.c_str());
    std::fflush(stdout);
  }
  return status;
}

}  // namespace ocpp_cs
