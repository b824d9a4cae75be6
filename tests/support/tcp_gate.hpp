#pragma once
// A TCP forwarder on a loopback port in front of a server, which a test can cut (every open
// connection is reset and new ones are closed as soon as they arrive, as when the server's host is
// away) and open again. Runs on a thread of its own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

class TcpGate {
 public:
  TcpGate(std::string target_host, unsigned short target_port)
      : target_({boost::asio::ip::make_address(target_host), target_port}),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpGate() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& p : pairs_) p->close();
      io_.stop();
    });
    thread_.join();
  }
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Resets every open connection and refuses new ones until `open`.
  void cut() {
    run_on_loop([this] {
      open_ = false;
      for (auto& p : pairs_) p->close();
      pairs_.clear();
    });
  }
  void open() {
    run_on_loop([this] { open_ = true; });
  }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Pair : std::enable_shared_from_this<Pair> {
    explicit Pair(boost::asio::io_context& io) : client(io), server(io) {}
    tcp::socket client, server;
    std::array<char, 16384> up{}, down{};
    void close() {
      boost::system::error_code ec;
      // An abortive close: the peer sees a reset, as with a broken network path.
      client.set_option(boost::asio::socket_base::linger(true, 0), ec);
      client.close(ec);
      server.close(ec);
    }
    void pipe(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
      from.async_read_some(boost::asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                          boost::system::error_code ec, std::size_t n) {
        if (ec) return self->close();
        boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                                 [self, &from, &to, &buf](boost::system::error_code ec, std::size_t) {
                                   if (ec) return self->close();
                                   self->pipe(from, to, buf);
                                 });
      });
    }
  };

  template <class F>
  void run_on_loop(F f) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void accept() {
    auto pair = std::make_shared<Pair>(io_);
    acceptor_.async_accept(pair->client, [this, pair](boost::system::error_code ec) {
      if (ec) return;
      accept();
      if (!open_) return pair->close();
      pair->server.async_connect(target_, [this, pair](boost::system::error_code ec) {
        if (ec || !open_) return pair->close();
        pairs_.push_back(pair);
        pair->pipe(pair->client, pair->server, pair->up);
        pair->pipe(pair->server, pair->client, pair->down);
      });
    });
  }

  boost::asio::io_context io_;
  tcp::endpoint target_;
  tcp::acceptor acceptor_;
  bool open_ = true;  // touched on the loop's thread only
  std::list<std::shared_ptr<Pair>> pairs_;
  std::thread thread_;
};

}  // namespace testing_support
