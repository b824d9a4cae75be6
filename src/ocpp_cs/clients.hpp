#pragma once
// The HTTP client of a service's backend requests.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "base/async_mutex.hpp"
#include "base/service_stop.hpp"
#include "net/http_client.hpp"

namespace ocpp_cs {

class ServiceMetrics;

// The client is made on first use, on the service's loop, and made anew when it could not be
// used; the requests in flight at once are bounded.
class RequestClient {
 public:
  // `max_in_flight`: the backend requests that may be in flight at once (each may go back to a
  // kept-alive connection); more wait in arrival order. `stop` is asked for when no client can be
  // made to work. The requests are counted into `metrics`; none: not counted.
  RequestClient(boost::asio::any_io_executor ex, std::size_t max_in_flight,
                std::shared_ptr<ServiceStop> stop = std::make_shared<ServiceStop>(),
                std::shared_ptr<ServiceMetrics> metrics = nullptr);
  ~RequestClient() { close(); }
  RequestClient(const RequestClient&) = delete;
  RequestClient& operator=(const RequestClient&) = delete;

  net::HttpClient& get();
  // Replaces the client with a new one (the old one could not be used).
  net::HttpClient& replace();
  // Drops the client and its kept-alive connections (end of the service); a later request makes
  // a new one.
  void close();

  // A permit for each request in flight.
  AsyncSemaphore& slots() { return slots_; }
  ServiceStop& stop() { return *stop_; }
  ServiceMetrics* metrics() { return metrics_.get(); }

 private:
  net::HttpClientOptions options() const;

  boost::asio::any_io_executor ex_;
  std::size_t max_in_flight_;
  std::shared_ptr<net::HttpClient> client_;
  AsyncSemaphore slots_;
  std::shared_ptr<ServiceStop> stop_;
  std::shared_ptr<ServiceMetrics> metrics_;
};

}  // namespace ocpp_cs
