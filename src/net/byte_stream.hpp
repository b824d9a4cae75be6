#pragma once
// One stream type below every WebSocket connection, plain or over TLS. Beast's websocket and
// HTTP operations are templates over the stream they run on; over this one they are compiled
// once instead of once per stream type, which was a third of the service's build. What differs
// between the two (TLS records, the end of a TLS session) sits behind a small interface.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

namespace net {

// The first few non-empty buffers of a sequence, by value: a read or write of "some" bytes may
// use fewer buffers than it is given, and Beast's sequences have one to three.
template <class Buffer>
class BufferPrefix {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  static constexpr std::size_t kMax = 4;

  template <class Sequence>
  explicit BufferPrefix(const Sequence& sequence) {
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count_ < kMax; ++it) {
      Buffer b(*it);
      if (b.size() != 0) items_[count_++] = b;
    }
  }
  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMax> items_{};
  std::size_t count_ = 0;
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadBuffers = BufferPrefix<boost::asio::mutable_buffer>;
  using WriteBuffers = BufferPrefix<boost::asio::const_buffer>;
  using TransferHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // What a connection's bytes travel over when it is not the bare socket: a TLS session on it.
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    virtual void read_some(ReadBuffers buffers, TransferHandler handler) = 0;
    virtual void write_some(WriteBuffers buffers, TransferHandler handler) = 0;
    // The WebSocket closing handshake's last step: the TLS and TCP ending of the connection.
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;

   protected:
    // A type-erased handler's executor is type-erased too: handed to the socket as it is, each
    // completion would take the path of a foreign executor (work counted, a dispatch through two
    // erased executors) and Beast's posted end of a teardown would not compile. Every handler of
    // a connection runs on its socket's executor.
    template <class Handler>
    auto on_socket(Handler& handler) {
      return boost::asio::bind_executor(socket().get_executor(), std::move(handler));
    }
  };

  // A plain connection reads and writes its socket directly, at no cost over the bare socket;
  // only a layered one pays for the type erasure (one indirect call and one pooled handler per
  // read or write, small beside the TLS record work).
  explicit ByteStream(boost::asio::ip::tcp::socket socket) : via_(std::move(socket)) {}
  explicit ByteStream(std::unique_ptr<Layer> layer) : via_(std::move(layer)) {}

  executor_type get_executor() { return next_layer().get_executor(); }
  // What beast::get_lowest_layer reaches: the socket, to close it or ask for its peer.
  boost::asio::ip::tcp::socket& next_layer() {
    if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&via_)) return *socket;
    return std::get<std::unique_ptr<Layer>>(via_)->socket();
  }
  Layer* layer() {
    auto* layer = std::get_if<std::unique_ptr<Layer>>(&via_);
    return layer ? layer->get() : nullptr;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&via_))
      return socket->async_read_some(buffers, std::forward<Token>(token));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Layer* layer, ReadBuffers b) { layer->read_some(b, TransferHandler(std::move(handler))); },
        token, layer(), ReadBuffers(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&via_))
      return socket->async_write_some(buffers, std::forward<Token>(token));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Layer* layer, WriteBuffers b) { layer->write_some(b, TransferHandler(std::move(handler))); },
        token, layer(), WriteBuffers(buffers));
  }

 private:
  std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<Layer>> via_;
};

// Found by Beast's websocket stream through argument-dependent lookup; defined by the server.
void async_teardown(boost::beast::role_type role, ByteStream& stream, ByteStream::DoneHandler handler);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, TeardownHandler&& handler) {
  async_teardown(role, stream, ByteStream::DoneHandler(std::forward<TeardownHandler>(handler)));
}

// The blocking form, which only Beast's blocking operations use; the server has none.
inline void teardown(boost::beast::role_type, ByteStream& stream, boost::system::error_code& ec) {
  stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

}  // namespace net
