#pragma once
// The shared HTTP client of the backend requests.
#include <memory>

#include "net/http_client.hpp"

namespace ocpp_cs {

// The shared client; created on first use on the service's loop.
net::HttpClient& request_client();
// Replaces the shared client with a new one (the old one could not be used).
net::HttpClient& replace_request_client();
// `max_in_flight`: the backend requests that may be in flight at once (each may go back to a
// kept-alive connection).
void set_request_client_executor(boost::asio::any_io_executor ex, std::size_t max_in_flight);
// The service's event loop (the executor given above), for tasks started outside a coroutine.
boost::asio::any_io_executor service_executor();
void reset_request_client();  // drops the client (end of the service)

}  // namespace ocpp_cs
