#include "ocpp_cs/clients.hpp"

#include <algorithm>

namespace ocpp_cs {

RequestClient::RequestClient(boost::asio::any_io_executor ex, std::size_t max_in_flight,
                             std::shared_ptr<ServiceStop> stop, std::shared_ptr<ServiceMetrics> metrics)
    : ex_(std::move(ex)),
      max_in_flight_(std::max<std::size_t>(1, max_in_flight)),
      slots_(max_in_flight_),
      stop_(std::move(stop)),
      metrics_(std::move(metrics)) {}

// Every request that may be in flight at once can go back to a kept-alive connection: with fewer
// kept, each burst closes connections only to open new ones a moment later.
net::HttpClientOptions RequestClient::options() const {
  net::HttpClientOptions o;
  o.max_idle_per_host = std::max(o.max_idle_per_host, max_in_flight_);
  return o;
}

net::HttpClient& RequestClient::get() {
  if (!client_) client_ = std::make_shared<net::HttpClient>(ex_, options());
  return *client_;
}

net::HttpClient& RequestClient::replace() {
  client_ = std::make_shared<net::HttpClient>(ex_, options());
  return *client_;
}

void RequestClient::close() {
  if (client_) client_->close();
  client_.reset();
}

}  // namespace ocpp_cs
