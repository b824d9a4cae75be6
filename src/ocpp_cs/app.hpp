#pragma once
// The service's top level: shared clients, both servers on one event loop, and the end of the
// process on an interrupt or a stop request.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

namespace ocpp_cs {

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

// Both servers and the shared clients, startable in-process (tests use port 0).
class Service {
 public:
  explicit Service(boost::asio::io_context& ioc);
  ~Service();

  // Creates the shared clients and starts listening (start-up steps before the servers run).
  boost::asio::awaitable<void> start();
  // Serves until stop(); returns once both servers have ended.
  boost::asio::awaitable<void> run();
  void stop();

  unsigned short ws_port() const;
  unsigned short http_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs until SIGINT or a stop request; returns the process exit status.
int run_service();

}  // namespace ocpp_cs
