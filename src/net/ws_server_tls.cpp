// The TLS side of the WebSocket server: everything instantiated for a TLS stream is compiled here.
#include "net/ws_server_impl.hpp"

namespace transport {

asio::awaitable<std::shared_ptr<WsConnectionBase>> WsServer::Impl::open_tls(tcp::socket socket, HandshakeRequest hs,
                                                                             std::shared_ptr<const ServerTls> config) {
  TlsStream stream(std::move(socket), config->context());
  {
    asio::steady_timer timer(executor, options.handshake_timeout);
    timer.async_wait([&stream](boost::system::error_code ec) {
      if (!ec) stream.lowest_layer().close(ec);
    });
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    timer.cancel();
    if (ec) {
      LOG_WARNING(ocpp_cs::log::get("net.ws_server"), "TLS handshake with %s failed: %s", hs.peer_ip,
                  describe_tls_error(ec));
      ocpp_cs::metrics::count_handshake(ocpp_cs::metrics::Handshake::tls_failed);
      co_return nullptr;
    }
  }
  hs.tls = true;
  hs.client_certificate_cn = verified_peer_common_name(stream.native_handle());
  co_return co_await upgrade(std::move(stream), std::move(hs), std::move(config));
}

}  // namespace transport
