#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "loop_harness.hpp"
#include "net/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::Request;
using net::Response;
using net_test::Harness;
using net_test::url;
using tcp = asio::ip::tcp;

// A backend stand-in: echoes what it received, and a route that answers late.
void declare_backend(net::Router& r) {
  std::vector<net::Route> routes;
  // One route per method on the same path; the answer repeats the method, so a test can tell which
  // one was hit.
  for (const char* method : {"GET", "POST"}) {
    // Returns the values after the server has decoded them, with an empty string for a missing
    // query parameter or header.
    routes.push_back({.method = method, .path = "/echo/{what}", .handler = [](Request& req) -> asio::awaitable<Response> {
                        co_return Response::json_body(json::object{
                            {"method", req.method},
                            {"what", req.path_param("what")},
                            {"query", std::string(req.query_param("a").value_or(""))},
                            {"x_token", std::string(req.header("X-Token").value_or(""))},
                            {"body", req.body}});
                      }});
  }
  routes.push_back({.method = "GET", .path = "/late", .handler = [](Request&) -> asio::awaitable<Response> {
                      // Longer than the 200 ms limit used in the time-out test, so the client has
                      // to give up first.
                      co_await net_test::pause(1s);
                      co_return Response::json_body(true);
                    }});
  // Answers with whatever status the path names and a body that is not JSON, which shows that the
  // client hands both through unchanged.
  routes.push_back({.method = "POST", .path = "/status/{code}",
                    .params = {{"code", net::ParamType::integer}},
                    .handler = [](Request& req) -> asio::awaitable<Response> {
                      co_return Response::raw_body("<html>no</html>", "text/html",
                                                   static_cast<unsigned>(req.path_param_int("code")));
                    }});
  r.add_group("Backend", "", std::move(routes));
}


// Binding to port 0 lets the system choose a free port. The acceptor closes on return, so nothing
// listens there afterwards and a connection attempt is refused.
std::uint16_t unused_port(asio::io_context& ioc) {
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(HttpClient, SendsRequestsAndReusesConnections) {
  Harness h;
  declare_backend(*h.router);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    // The escaped slash must stay inside one path segment: a%2Fb* arrives as "a/b*" and 1%202 as
    // "1 2". The body is passed as text, so 1.0 keeps its form.
    net::ClientRequest req{.method = "POST", .url = url(port, "/echo/a%2Fb*?a=1%202"), .body = R"({"k":1.0})"};
    req.headers.emplace_back("content-type", "application/json");
    req.headers.emplace_back("X-Token", "t1");
    auto post = co_await client.request(req);
    EXPECT_EQ(post.status, 200u);
    EXPECT_EQ(post.body, R"({"method":"POST","what":"a/b*","query":"1 2","x_token":"t1","body":"{\"k\":1.0}"})");

    auto get = co_await net_test::fetch(client, "GET", url(port, "/echo/x"));
    EXPECT_EQ(json::parse(get.body).at("method"), "GET");

    // Error statuses are answers like any other.
    auto err = co_await net_test::fetch(client, "POST", url(port, "/status/503"));
    EXPECT_EQ(err.status, 503u);
    EXPECT_EQ(err.body, "<html>no</html>");
    EXPECT_EQ(err.header("Content-Type").value_or(""), "text/html");

    // Three exchanges, one of them a 503, share one connection, which is back in the idle pool
    // once the last body has been read.
    EXPECT_EQ(client.connections_opened(), 1u);
    EXPECT_EQ(client.idle_connections(), 1u);
  });
  // The server's own count confirms the client's figure from the other side.
  EXPECT_EQ(h.server->connections_accepted(), 1u);
}

TEST(HttpClient, ReplacesAKeptConnectionTheServerClosed) {
  Harness h;
  // Much shorter than the 400 ms pause below, so the server has closed the kept connection before
  // the second request.
  h.options.idle_timeout = 100ms;
  declare_backend(*h.router);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    EXPECT_EQ((co_await net_test::fetch(client, "GET", url(port, "/echo/1"))).status, 200u);
    co_await net_test::pause(400ms);  // the server drops the idle connection meanwhile
    // A POST with a body, so the replacement connection must carry the complete request and the
    // caller must not notice the stale one.
    auto again = co_await net_test::fetch(client, "POST", url(port, "/echo/2"), "x");
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(json::parse(again.body).at("body"), "x");
    // One connection for the first request and one as the replacement.
    EXPECT_EQ(client.connections_opened(), 2u);
  });
}

// A backend that answers the first request of each connection and, from the second on, reads
// the request, records it and drops the connection without answering.
struct DroppingBackend {
  // Bound in the constructor, so port() is valid before serve_one has started to run.
  tcp::acceptor acceptor;
  // Counts fully read requests across all connections, so a repeated request shows up wherever it
  // lands.
  int received = 0;
  explicit DroppingBackend(asio::io_context& ioc)
      : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Serves a single connection and then ends; a test spawns it once for each connection it wants
  // accepted.
  asio::awaitable<void> serve_one() {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    // Lives outside the loop because a read may take in bytes beyond the current message, and
    // those belong to the next one.
    beast::flat_buffer buf;
    for (int on_this_connection = 1;; ++on_this_connection) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++received;
      if (on_this_connection > 1) co_return;  // closes the socket: the request was taken, no answer
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "true";
      // Tells the client to keep the connection, so that its second request travels on it and
      // meets the drop. prepare_payload then sets the length by which the client finds the end of
      // the body.
      res.keep_alive(true);
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::use_awaitable);
    }
  }
};

TEST(HttpClient, ARequestTheServerTookIsNeverSentTwice) {
  asio::io_context ioc{1};
  DroppingBackend backend(ioc);
  bool done = false;
  asio::co_spawn(ioc, backend.serve_one(), asio::detached);
  asio::co_spawn(ioc, backend.serve_one(), asio::detached);  // where a re-sent copy would land
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        net::HttpClient client(co_await asio::this_coro::executor);
        EXPECT_EQ((co_await net_test::fetch(client, "POST", url(backend.port(), "/d/1"), "a")).status, 200u);
        // This request goes out on the kept connection and is read before the socket closes. The
        // client cannot know whether it took effect, so it must report a TransportError instead of
        // trying again.
        try {
          co_await net_test::fetch(client, "POST", url(backend.port(), "/d/1"), "b", 2s);
          ADD_FAILURE() << "a dropped request was answered";
        } catch (const net::TransportError&) {
        }
        // Leaves a repeated copy time to arrive before the count is checked.
        co_await net_test::pause(100ms);
        // One for "a" and one for "b"; a repeat of "b" would make it 3.
        EXPECT_EQ(backend.received, 2);
        // Reached only if nothing else was thrown: detached discards an exception that leaves the
        // coroutine, so the flag is what reveals it.
        done = true;
      },
      asio::detached);
  // The second serve_one keeps waiting for a connection that should not come, so a plain run()
  // would not return.
  ioc.run_for(10s);
  EXPECT_TRUE(done);
}

TEST(HttpClient, ReportsTransportFailuresAndTimeouts) {
  Harness h;
  declare_backend(*h.router);
  // Picked before the server starts; the listener used to find it is already closed again.
  const auto refused_port = unused_port(h.ioc);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    try {
      co_await net_test::fetch(client, "GET", url(port, "/late"), std::nullopt, 200ms);
      ADD_FAILURE() << "no time-out";
    } catch (const net::TransportError& e) {
      // The flag separates an expired limit from other transport failures, which share the
      // exception type.
      EXPECT_TRUE(e.timed_out) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    try {
      co_await net_test::fetch(client, "GET", url(refused_port, "/"), std::nullopt, 2s);
      ADD_FAILURE() << "connection to a closed port succeeded";
    } catch (const net::TransportError& e) {
      EXPECT_FALSE(e.timed_out);
      // The system's reason has to survive in the message, so that a refused connection can be
      // recognised from the text.
      EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }

    // An unsupported scheme and an unparsable URL are reported as the same exception type as
    // network failures, so callers need only one handler.
    for (auto bad : {"ftp://127.0.0.1/x", "not a url"}) {
      EXPECT_THROW(co_await net_test::fetch(client, "GET", bad), net::TransportError);
    }

    // The client still works after failures.
    EXPECT_EQ((co_await net_test::fetch(client, "GET", url(port, "/echo/ok"))).status, 200u);
  });
}

TEST(HttpClient, ClosedClientRefusesRequests) {
  Harness h;
  declare_backend(*h.router);
  h.serve([&](std::uint16_t port) -> asio::awaitable<void> {
    net::HttpClient client(co_await asio::this_coro::executor);
    EXPECT_EQ((co_await net_test::fetch(client, "GET", url(port, "/echo/1"))).status, 200u);
    // Closing also drops the connection kept from the first request. Later requests fail with an
    // error type of their own instead of opening a new connection.
    client.close();
    EXPECT_TRUE(client.is_closed());
    EXPECT_EQ(client.idle_connections(), 0u);
    EXPECT_THROW(co_await net_test::fetch(client, "GET", url(port, "/echo/2")), net::ClientClosedError);
  });
}

// ---- TLS -----------------------------------------------------------------------------------

struct TestPki {
  fs::path dir;
  TestPki() {
    // The process id keeps test runs that execute at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("ocpp-net-pki-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Two independent authorities: clients are told to trust ca, while other-ca stays unknown to
    // them.
    run("openssl ecparam -name prime256v1 -genkey -noout -out ca.key");
    run("openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj /CN=Test-CA");
    run("openssl ecparam -name prime256v1 -genkey -noout -out other-ca.key");
    run("openssl req -x509 -new -key other-ca.key -out other-ca.crt -days 2 -subj /CN=Other-CA");
    // Each rejected certificate has exactly one defect: wrong-name has the right issuer but
    // another host, untrusted has the right address but the unknown issuer. A refusal can
    // therefore be traced to one check.
    issue("good", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    issue("wrong-name", "ca", "subjectAltName=DNS:backend.example");
    issue("untrusted", "other-ca", "subjectAltName=IP:127.0.0.1");
  }
  ~TestPki() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor, where an escaping exception would end the process.
    fs::remove_all(dir, ec);
  }
  // Runs a command inside the directory, which is why the callers use bare file names. Output is
  // discarded, so the exception names the command that failed.
  void run(const std::string& cmd) const {
    const auto full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  // Creates the key, a signing request and the certificate, in that order. The files of the given
  // authority must exist already.
  void issue(const std::string& name, const std::string& ca, const std::string& san) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(dir / (name + ".ext")) << san << "\n";
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key");
    run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj /CN=test-server");
    // The request carries only a subject, so the host names the client checks have to be added
    // here through the extension file.
    run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -out " +
        name + ".crt -days 2 -extfile " + name + ".ext");
  }
};

// A minimal TLS server answering every request with "tls ok"; failed handshakes are counted.
struct TlsServer {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor;
  int handshake_failures = 0;

  TlsServer(asio::io_context& ioc, const fs::path& cert, const fs::path& key)
      : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx.use_certificate_chain_file(cert.string());
    ctx.use_private_key_file(key.string(), asio::ssl::context::pem);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Handles connections one after another. Closing the acceptor makes the pending accept fail, and
  // that ends the coroutine.
  asio::awaitable<void> serve() {
    // Errors come back as values, so a refused handshake moves the loop on to the next connection
    // instead of ending it with an exception.
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (int i = 0; i < 16; ++i) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), ctx);
      // One deadline for handshake, read and write together, so a stalled client cannot hold up
      // the loop.
      beast::get_lowest_layer(stream).expires_after(5s);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
      if (hec) {
        ++handshake_failures;
        continue;
      }
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [rec, rn] = co_await http::async_read(stream, buf, req, tuple);
      if (rec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      // Repeats the Host header, which lets the test see the address and port the client sent.
      res.body() = "tls ok " + std::string(req[http::field::host]);
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, tuple);
    }
  }
};

class HttpClientTls : public ::testing::Test {
 protected:
  // Creating keys and certificates starts many openssl processes, so the tests of this suite share
  // one set.
  static void SetUpTestSuite() { pki = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  void SetUp() override {
    // The system trust store is replaced by the test CA for clients made from now on.
    ::setenv("SSL_CERT_FILE", (pki->dir / "ca.crt").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // The outcome of one GET against a TLS server presenting `cert`: the body, or the error text.
  std::string fetch(const std::string& cert) {
    asio::io_context ioc;
    TlsServer server(ioc, pki->dir / (cert + ".crt"), pki->dir / (cert + ".key"));
    asio::co_spawn(ioc, server.serve(), asio::detached);
    std::string outcome;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      // Created here, after SetUp has set the variable, so it picks up the test authority.
      net::HttpClient client(ioc.get_executor());
      try {
        auto res = co_await net_test::fetch(client, "GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/x", std::nullopt, 5s);
        outcome = res.body;
      } catch (const net::TransportError& e) {
        outcome = std::string("error: ") + e.what();
      }
      // Ends the server's accept loop. With no work left, run_for returns at once instead of using
      // up its ten seconds.
      server.acceptor.close();
    }, asio::detached);
    ioc.run_for(10s);
    return outcome;
  }

  static TestPki* pki;
};
TestPki* HttpClientTls::pki = nullptr;

TEST_F(HttpClientTls, TrustsServerCertifiedByTrustedCa) {
  // Only the prefix is compared, because the port differs from run to run. The second fetch runs
  // only if the check fails, to show the outcome.
  EXPECT_TRUE(fetch("good").starts_with("tls ok 127.0.0.1:")) << fetch("good");
}

TEST_F(HttpClientTls, RefusesUntrustedOrMisnamedCertificates) {
  for (const char* cert : {"untrusted", "wrong-name"}) {
    const auto outcome = fetch(cert);
    // The prefix shows that the attempt ended in the handshake, before a request was sent.
    EXPECT_TRUE(outcome.starts_with("error: TLS handshake")) << cert << ": " << outcome;
    // OpenSSL's own wording rules out a handshake that broke for some other reason.
    EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << cert << ": " << outcome;
  }
}

}  // namespace
