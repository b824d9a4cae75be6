// The floor of the load figures: a bare WebSocket server on one thread, the same transport as the
// service (Boost.Beast over Asio coroutines), that answers every CALL with a fixed CALLRESULT
// carrying the request's message id and does nothing else. What the service spends beyond this
// is its OCPP work.
//
//   ocpp-floor <port>      (listens on 127.0.0.1)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One answer for every action: it has what the load generator reads from a BootNotification,
// Authorize and StartTransaction answer, so every scenario runs against it.
constexpr std::string_view kPayload =
    R"({"status":"Accepted","currentTime":"2026-01-01T00:00:00Z","interval":60,)"
    R"("idTagInfo":{"status":"Accepted"},"transactionId":1})";

// The message id of [2, "<id>", ...]: the text of the second element, found without parsing
// the rest. Empty when the frame is no CALL of that shape.
std::string_view call_id(std::string_view frame) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < frame.size() && (frame[i] == ' ' || frame[i] == '\t' || frame[i] == '\n' || frame[i] == '\r')) ++i;
  };
  skip();
  if (i >= frame.size() || frame[i++] != '[') return {};
  skip();
  if (i >= frame.size() || frame[i++] != '2') return {};
  skip();
  if (i >= frame.size() || frame[i++] != ',') return {};
  skip();
  if (i >= frame.size() || frame[i++] != '"') return {};
  const std::size_t start = i;
  while (i < frame.size() && frame[i] != '"') i += frame[i] == '\\' ? 2 : 1;
  if (i >= frame.size()) return {};
  return frame.substr(start, i - start);
}

asio::awaitable<void> serve(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, "ocpp1.6");
  }));
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Like the service, an idle connection keeps no read or write buffer of its own.
  for (;;) {
    std::string in, out;
    auto buffer = asio::dynamic_buffer(in);
    auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    const auto id = call_id(in);
    if (id.empty()) continue;
    out.reserve(id.size() + kPayload.size() + 8);
    out.assign("[3,\"").append(id).append("\",").append(kPayload).append("]");
    ws.text(true);
    auto [wec, m] = co_await ws.async_write(asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) {
    acceptor.close();
    io.stop();
  });
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
  return 0;
}
