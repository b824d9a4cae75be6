// A fast stand-in for the operator's backend in cloud-mode load runs (bench/storm.sh): admits
// every charge point ("/cp_connect/<id>" answers with the infrastructure id "<id>*"), answers
// every other request with {"success": true}, each after a fixed delay, and counts what a reconnect
// storm does to it: connections open at once, requests in flight, requests per path.
//
//   ocpp-fake-backend <port> [delay-ms]     (listens on 127.0.0.1; GET /__stats gives the counts)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Completion token that delivers the error code in a tuple instead of throwing it, so a closed or
// reset connection ends a coroutine through a plain branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Plain integers suffice because main alone runs the io_context; running it on a second thread
// would need atomics or a strand.
struct Counts {
  std::size_t connections = 0, max_connections = 0, total_connections = 0;
  std::size_t in_flight = 0, max_in_flight = 0;
  std::map<std::string, std::size_t> by_path;  // first path segment
};

Counts counts;
std::chrono::milliseconds delay{1};

// "/cp_connect/CP1?x=1" gives "cp_connect" and "/" gives an empty string. Without '?' or a further
// '/', find returns npos and substr takes all that is left.
std::string segment_of(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  if (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p.substr(0, p.find('/')));
}

// The last path segment, percent-decoding left aside: the ids of a load run are plain.
std::string last_segment(std::string_view target) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text comes back; a
  // trailing slash gives an empty id.
  std::string_view p = target.substr(0, target.find('?'));
  return std::string(p.substr(p.rfind('/') + 1));
}

std::string stats_body() {
  json::object by_path;
  for (const auto& [k, v] : counts.by_path) by_path[k] = v;
  return json::serialize(json::object{{"connections", counts.connections},
                                      {"max_connections", counts.max_connections},
                                      {"total_connections", counts.total_connections},
                                      {"in_flight", counts.in_flight},
                                      {"max_in_flight", counts.max_in_flight},
                                      {"requests", std::move(by_path)}});
}

asio::awaitable<void> serve(tcp::socket socket) {
  ++counts.total_connections;
  // The increment happens inside max, so the peak includes this connection.
  counts.max_connections = std::max(counts.max_connections, ++counts.connections);
  // Runs when the coroutine frame is destroyed, so no co_return below has to lower the count
  // itself.
  struct Closed {
    ~Closed() { --counts.connections; }
  } closed;
  // Kept across requests, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  asio::steady_timer wait(socket.get_executor());
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, use_tuple);
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    const std::string segment = segment_of(req.target());
    // Asking for the counts skips the delay and the request counters, so polling does not distort
    // them; its connection is still counted.
    if (segment == "__stats") {
      res.body() = stats_body();
    } else {
      ++counts.by_path[segment];
      // In flight covers the delay only: the count drops again before the answer is written.
      counts.max_in_flight = std::max(counts.max_in_flight, ++counts.in_flight);
      if (delay.count() > 0) {
        wait.expires_after(delay);
        co_await wait.async_wait(use_tuple);
      }
      --counts.in_flight;
      if (segment == "cp_connect")
        res.body() = json::serialize(json::object{{"success", true}, {"infra_id", last_segment(req.target()) + "*"}});
      else
        res.body() = R"({"success": true})";
    }
    // Sets the Content-Length from the body, so it has to follow every assignment to it.
    res.prepare_payload();
    auto [wec, m] = co_await http::async_write(socket, res, use_tuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // A closed acceptor ends the loop; other errors, such as running out of descriptors, concern
      // one accept and the loop goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Passing ec keeps a failure here from throwing and ending the accept loop.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <port> [delay-ms]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  // atoi gives 0 for text that is no number and max lifts negatives to 0; serve then answers
  // without touching the timer.
  if (argc == 3) delay = std::chrono::milliseconds(std::max(0, std::atoi(argv[2])));
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // The accept loop never runs out of work, so only this lets run() return and the final counts be
  // printed. Connections still suspended then are counted as open.
  stop.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
  std::printf("%s\n", stats_body().c_str());
  return 0;
}
