#include "ocpp_cs/clients.hpp"

#include <optional>

namespace ocpp_cs {

namespace {
struct Holder {
  std::optional<boost::asio::any_io_executor> ex;
  std::shared_ptr<transport::HttpClient> client;
};
Holder& holder() {
  static Holder h;
  return h;
}
}  // namespace

void set_request_client_executor(boost::asio::any_io_executor ex) { holder().ex = ex; }

boost::asio::any_io_executor service_executor() { return holder().ex.value(); }

transport::HttpClient& request_client() {
  auto& h = holder();
  if (!h.client) h.client = std::make_shared<transport::HttpClient>(*h.ex);
  return *h.client;
}

transport::HttpClient& replace_request_client() {
  auto& h = holder();
  h.client = std::make_shared<transport::HttpClient>(*h.ex);
  return *h.client;
}

void reset_request_client() {
  auto& h = holder();
  if (h.client) h.client->close();
  h.client.reset();
}

}  // namespace ocpp_cs
