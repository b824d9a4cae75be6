// Out of descriptors, a pending connection stays ready and every accept fails at once: the
// server must pause between attempts instead of spinning, and serve the connection once
// descriptors are free again.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "loop_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(AcceptBackoff, OutOfDescriptorsTheServerPausesAndRecovers) {
  net_test::Harness h;
  h.router->add_group("Test", "", {{.method = "GET", .path = "/ping", .handler = [](net::Request&) -> asio::awaitable<net::Response> {
                                      co_return net::Response::json_body(true);
                                    }}});
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket client(ex);
    co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // Every free descriptor taken: the server cannot accept the client's connection.
    std::vector<int> taken;
    for (int fd; taken.size() < 1'000'000 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    const double before = process_cpu_seconds();
    co_await net_test::pause(1000ms);
    const double busy = process_cpu_seconds() - before;
    for (int fd : taken) ::close(fd);
    // A spinning accept loop burns the whole second; pausing costs a few milliseconds.
    EXPECT_LT(busy, 0.5) << "the accept loop spins";

    const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(req), asio::use_awaitable);
    std::string answer;
    char buf[512];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      answer.append(buf, n);
      if (ec) break;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  });
}

}  // namespace
