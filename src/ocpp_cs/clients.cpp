#include "ocpp_cs/clients.hpp"

#include <algorithm>
#include <optional>


namespace ocpp_cs {

namespace {
struct Holder {
  std::optional<boost::asio::any_io_executor> ex;
  std::shared_ptr<net::HttpClient> client;
  std::size_t max_in_flight = 1;
};
Holder& holder() {
  static Holder h;
  return h;
}

// Every request that may be in flight at once can go back to a kept-alive connection: with fewer
// kept, each burst closes connections only to open new ones a moment later.
net::HttpClientOptions client_options() {
  net::HttpClientOptions o;
  o.max_idle_per_host = std::max(o.max_idle_per_host, holder().max_in_flight);
  return o;
}
}  // namespace

void set_request_client_executor(boost::asio::any_io_executor ex, std::size_t max_in_flight) {
  holder().ex = ex;
  holder().max_in_flight = std::max<std::size_t>(1, max_in_flight);
}

boost::asio::any_io_executor service_executor() { return holder().ex.value(); }

net::HttpClient& request_client() {
  auto& h = holder();
  if (!h.client) h.client = std::make_shared<net::HttpClient>(*h.ex, client_options());
  return *h.client;
}

net::HttpClient& replace_request_client() {
  auto& h = holder();
  h.client = std::make_shared<net::HttpClient>(*h.ex, client_options());
  return *h.client;
}

void reset_request_client() {
  auto& h = holder();
  if (h.client) h.client->close();
  h.client.reset();
}

}  // namespace ocpp_cs
