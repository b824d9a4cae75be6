#pragma once
// The service's top level: shared clients, both servers on one event loop, and the end of the
// process on an interrupt or a stop request.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "ocpp_cs/settings.hpp"

namespace ocpp_cs {

class ChargePointRegistry;
class ServiceStop;
struct SessionServices;
namespace database {
class Store;
}

// The service's event loop. `abandon` destroys every task still suspended on it (closing its
// sockets and timers) while the shared clients those tasks use are still alive; only then may
// the service and its clients go.
class ServiceLoop : public boost::asio::io_context {
 public:
  ServiceLoop() : boost::asio::io_context(1) {}
  void abandon() { shutdown(); }
};

// How many connections each server takes at once: the settings where given (above 0), else
// sized from the open-file limit, keeping a reserve for the service's own clients (store,
// broker, backend, files) so that a flood of charge points cannot starve them.
struct ConnectionCaps {
  std::size_t websocket = 0, http = 0;
};
ConnectionCaps connection_caps(std::size_t open_files, int websocket_setting, int http_setting);

// Raises the soft open-file limit to the hard one; answers the limit now in force.
std::size_t raise_open_file_limit();

// Exit statuses of the process besides 0 (a stop by signal) and 1 (an unexpected error).
constexpr int kExitUsage = 2;           // an unknown command-line argument
constexpr int kExitGaveUp = 3;          // gave up on the MQTT broker or the backend's HTTP client
constexpr int kExitHttpStartFailed = 4;  // the HTTP server's start-up failed (cloud mode: no broker)

// The HTTP server's start-up failed; the service cannot serve its API.
struct HttpStartFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Both servers and the shared clients, startable in-process (tests use port 0).
class Service {
 public:
  // `store`, when given, replaces the transaction store the settings name (tests).
  Service(boost::asio::io_context& ioc, Settings settings, std::shared_ptr<database::Store> store = nullptr);
  ~Service();

  // Creates the shared clients and starts listening (start-up steps before the servers run).
  boost::asio::awaitable<void> start();
  // Serves until stop() or shutdown(); returns once the HTTP server has ended. Throws
  // HttpStartFailed when the HTTP server's start-up fails.
  boost::asio::awaitable<void> run();
  // Stops both servers at once; open connections are left to the caller (tests).
  void stop();
  // Reads the TLS files again (SIGHUP): connections opened from now on use them, open ones keep
  // theirs. Logs and keeps what is in use when the new files cannot be used; answers whether it
  // reloaded.
  bool reload_tls();
  // The orderly stop: no new connections or API requests, every charge point closed with 1001
  // (going away) and its closing steps awaited for at most `deadline`, API requests in progress
  // finished, then the HTTP server's shut-down steps; run() returns after that.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds deadline);

  // What the running service holds (after start()).
  const Settings& settings() const;
  ChargePointRegistry& registry() const;
  std::shared_ptr<database::Store> store() const;
  std::shared_ptr<const SessionServices> sessions() const;
  // The stop the service asks of itself when a client gives up; the top level hears of it here.
  ServiceStop& stop_state() const;

  unsigned short ws_port() const;
  unsigned short http_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs until SIGINT, SIGTERM or a stop request; returns the process exit status.
int run_service(Settings settings);

}  // namespace ocpp_cs
