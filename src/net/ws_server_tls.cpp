// The TLS side of the WebSocket server: the TLS session is opened here and then travels as a
// ByteStream, so only the TLS record layer's own operations are compiled for it.
#include "net/ws_server_impl.hpp"
#include "net/loggers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace net {

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

// Owns the TLS stream from the moment the handshake is over: reads and writes pass through
// encryption, while socket() still reaches the raw TCP socket beneath it.
class TlsLayer final : public ByteStream::Layer {
 public:
  explicit TlsLayer(TlsStream stream) : stream_(std::move(stream)) {}
  tcp::socket& socket() override { return stream_.next_layer(); }
  void read_some(ByteStream::ReadBuffers buffers, ByteStream::TransferHandler handler) override {
    stream_.async_read_some(buffers, on_socket(handler));
  }
  void write_some(ByteStream::WriteBuffers buffers, ByteStream::TransferHandler handler) override {
    stream_.async_write_some(buffers, on_socket(handler));
  }
  // Picks Beast's overload for SSL streams, declared in beast/websocket/ssl.hpp; without that
  // include this call would not compile for a TlsStream.
  void teardown(boost::beast::role_type role, ByteStream::DoneHandler handler) override {
    boost::beast::async_teardown(role, stream_, on_socket(handler));
  }

 private:
  TlsStream stream_;
};

}  // namespace

asio::awaitable<std::shared_ptr<WsConnectionBase>> WsServer::Impl::open_tls(tcp::socket socket, HandshakeRequest hs,
                                                                             std::shared_ptr<const ServerTls> config) {
  TlsStream stream(std::move(socket), config->context());
  {
    asio::steady_timer timer(executor, options.handshake_timeout);
    // Closing the socket makes the pending async_handshake complete with an error, so a peer that
    // stays silent ends in the failure branch below. A cancelled timer brings an error code and
    // closes nothing.
    timer.async_wait([&stream](boost::system::error_code ec) {
      if (!ec) stream.lowest_layer().close(ec);
    });
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    timer.cancel();
    if (ec) {
      LOG_WARNING(ws_server_log(), "TLS handshake with %s failed: %s", hs.peer_ip,
                  describe_tls_error(ec));
      ocpp_cs::metrics::increment(options.counters.tls_failed);
      co_return nullptr;
    }
  }
  hs.tls = true;
  // Read while `stream` still holds the session: the next statement moves it into the layer.
  hs.client_certificate_cn = verified_peer_common_name(stream.native_handle());
  // `config` travels along as upgrade()'s `keep`, so the connection holds the ServerTls it was
  // opened with even after use_tls() installs another.
  co_return co_await upgrade(ByteStream(std::make_unique<TlsLayer>(std::move(stream))), std::move(hs),
                             std::move(config));
}

}  // namespace net
