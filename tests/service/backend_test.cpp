// Requests to the operator's backend: addresses, wire form, failures, the start-up notice, TLS.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fstream>

#include "cloud_support.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/clients.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "base/clock.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace fs = std::filesystem;
using model::backend::RequestMethod;

namespace {

// Points the backend address at a port on loopback, which may also be one where nobody listens;
// tls chooses https.
ocpp_cs::Settings local_settings(unsigned short backend_port, bool tls = false) {
  ocpp_cs::Settings s;
  s.OCPP_CS.LOCAL_INSTALLATION = true;  // no history records: nothing to publish to
  s.OCPP2HTTP.HOST = "127.0.0.1";
  s.OCPP2HTTP.PORT = backend_port;
  s.OCPP2HTTP.SSL = tls;
  return s;
}

// Runs a backend operation on a loop of its own with the given settings.
template <class T>
T run_with(const ocpp_cs::Settings& s,
           std::function<asio::awaitable<T>(ocpp_cs::RequestClient&, mqtt::MqttProxy&)> make) {
  // The coroutine made below holds references to the client and the history, so both are declared
  // outside it and live until its result has been taken. Nothing runs before run_for, which drives
  // the loop on the calling thread and returns when no work is left or after 20 seconds.
  asio::io_context ioc;
  ocpp_cs::RequestClient client(ioc.get_executor(), static_cast<std::size_t>(s.OCPP2HTTP.MAX_CONCURRENT_REQUESTS));
  mqtt::MqttProxy history;  // no broker: the records go nowhere
  auto fut = asio::co_spawn(ioc, make(client, history), asio::use_future);
  ioc.run_for(20s);
  client.close();
  // get rethrows an exception that left the coroutine, so a failed operation fails the calling
  // test.
  return fut.get();
}

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, so nobody
// listens on that number and a connection to it is refused.
unsigned short closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

TEST(BackendUrl, EachValueStaysOneSegment) {
  const ocpp_cs::Settings s = local_settings(8082);
  // The star stays as it is, while characters that would end or split the segment are escaped. The
  // percent sign becomes %25, or it would read as the start of an escape, and "." and ".." are
  // escaped because a URL parser would otherwise resolve them as steps within the path.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"CP1*"}, "/authorize/CP1*"},
      {{"CP1*", "a/b?c#d"}, "/authorize/CP1*/a%2Fb%3Fc%23d"},
      {{"CP 1*", "50%"}, "/authorize/CP%201*/50%25"},
      {{"CP1*", ".."}, "/authorize/CP1*/%2E%2E"},
      {{"CP1*", "."}, "/authorize/CP1*/%2E"},
  };
  for (const auto& [values, path] : cases) {
    // The values are written out in braces, so the table's one-value and two-value cases need a
    // call each.
    std::string url = values.size() == 1 ? ocpp_cs::backend_url(s.OCPP2HTTP, "/authorize/", {values[0]})
                                         : ocpp_cs::backend_url(s.OCPP2HTTP, "/authorize/", {values[0], values[1]});
    EXPECT_EQ(url, "http://127.0.0.1:8082" + path);
  }
}

TEST(BackendHeaders, CredentialValuesAreWrittenAsStars) {
  // The names come in mixed case and with the telling word at different places. X-Request-Id is
  // the counterexample: it shares the prefix of X-Api-Key but keeps its value.
  const json::object headers{{"content-type", "application/json"}, {"Authorization", "Bearer a"},
                             {"proxy-authorization", "b"}, {"Cookie", "c"}, {"X-Api-Key", "d"},
                             {"x-auth-token", "e"}, {"Client-Secret", "f"}, {"X-Request-Id", "g"}};
  const json::object expected{{"content-type", "application/json"}, {"Authorization", "***"},
                              {"proxy-authorization", "***"}, {"Cookie", "***"}, {"X-Api-Key", "***"},
                              {"x-auth-token", "***"}, {"Client-Secret", "***"}, {"X-Request-Id", "g"}};
  EXPECT_EQ(ocpp_cs::redact_headers(headers), expected);
}

TEST(MakeRequest, SendsTheSameObjectAndKeepsSecretsOutOfTheLog) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  FakeBackend backend;
  backend.answer("/x/", {200, R"({"success": true, "n": 2})"});
  LogLines log;
  auto s = local_settings(backend.port());
  // The header set is replaced as a whole, so the content type is given again next to the
  // credential.
  s.OCPP2HTTP.HEADERS = {{"content-type", "application/json"}, {"Authorization", "Bearer s3cr3t"}};
  const std::string data = R"({"a": 1.0, "b": "x*", "c": null, "d": [1, 2]})";
  auto res = run_with<ocpp_cs::BackendResponse>(s, [&](ocpp_cs::RequestClient& client, mqtt::MqttProxy& history) {
    return ocpp_cs::make_request(client, history, s.OCPP2HTTP, RequestMethod::post,
                                 ocpp_cs::backend_url(s.OCPP2HTTP, "/x/", {"CP1*"}),
                                 data);
  });
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.json, json::parse(R"({"success": true, "n": 2})"));
  auto sent = backend.requests_to("/x/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/x/CP1*");
  // Compared as parsed JSON, so spacing does not matter but types do: Boost.JSON treats 1.0 and 1
  // as unequal, and the null member must arrive as well.
  EXPECT_EQ(sent[0].json(), json::parse(data));
  // The backend gets the real credential, while the log lines checked next show only stars. Both
  // sides are needed, since masking the headers before sending would break the login.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer s3cr3t");
  EXPECT_TRUE(log.contains("'Authorization': '***'"));
  EXPECT_EQ(log.count("s3cr3t"), 0u);

  // Without data: no body; a body that is not JSON reads as the empty mapping.
  backend.answer("/y", {200, "<html></html>", "text/html"});
  res = run_with<ocpp_cs::BackendResponse>(
      s, [&](ocpp_cs::RequestClient& client, mqtt::MqttProxy& history) {
        return ocpp_cs::make_request(client, history, s.OCPP2HTTP, RequestMethod::post, ocpp_cs::backend_url(s.OCPP2HTTP, "/y"));
      });
  // The raw text stays available in body even when it cannot be read as JSON.
  EXPECT_EQ(res.body, "<html></html>");
  EXPECT_EQ(res.json, json::object{});
  ASSERT_EQ(backend.requests_to("/y").size(), 1u);
  EXPECT_EQ(backend.requests_to("/y")[0].body, "");
}

TEST(MakeRequest, BackendDownGives500AfterThreeAttemptsAndOneRecord) {
  CLOUD_TEST_NEEDS_BROKER();
  FakeBackend backend;
  const auto prefix = cloud_test::unique_history_prefix("down");
  cloud_test::HistorySubscriber history(prefix);
  LogLines log;
  // Only the request under test goes to the closed port. The service keeps the working FakeBackend
  // for its own start-up, so the failures counted below belong to this one request.
  const auto down = closed_port();
  ServiceRunner svc([&](ocpp_cs::Settings& s) { cloud_test::cloud_settings(s, backend, prefix); });
  const std::string url = "http://127.0.0.1:" + std::to_string(down) + "/cp_offline/CP1*";
  // The lambda is called on the spot and its coroutine reads url through the closure. That closure
  // is a temporary which lives to the end of this statement, so run_awaitable has to finish the
  // coroutine before it returns.
  auto res = cloud_test::run_awaitable(svc, [&]() -> asio::awaitable<ocpp_cs::BackendResponse> {
    ocpp_cs::RequestOptions o;
    // The id ends up in the history record: as the last part of its topic and as its
    // infrastructure id.
    o.infra_id = "CP1*";
    co_return co_await svc.service().sessions()->backend->request(RequestMethod::post, url,
                                                                  std::string(R"({"session_id": "ab"})"), o);
  }());
  // No server sent this status. It is how the client reports that no attempt got an answer, with
  // an empty body.
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "");
  // One line is logged for each failed attempt, but the exchange as a whole leaves a single
  // record, whose response reads "{}".
  EXPECT_EQ(log.count("Request failed for " + url + " with data: {\"session_id\": \"ab\"}."), 3u);
  auto records = history.wait_for("cp_offline/CP1*");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].topic, prefix + "/CP1*");
  EXPECT_EQ(records[0].infra_id(), "CP1*");
  EXPECT_EQ(records[0].request(), R"({"session_id": "ab"})");
  EXPECT_EQ(records[0].response(), "{}");
}

TEST(StartupNotice, OnlyTheBareJsonTrueCounts) {
  // The lines are those the log must hold. The first one also decides whether the notice counts as
  // sent, so the success line has to stand first in its case.
  struct Case {
    std::optional<CannedAnswer> answer;  // none: backend down
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {CannedAnswer{200, "true"}, {"Sent bootnotification..."}},
      {CannedAnswer{200, R"({"success": true})"}, {"Could not send bootnotification..."}},
      {CannedAnswer{200, "false"}, {"Could not send bootnotification..."}},
      {CannedAnswer{200, "<html><body>hi</body></html>", "text/html"},
       {"Error parsing response JSON: ", "Could not send bootnotification..."}},
      {std::nullopt, {"Could not send bootnotification to CPO-Frontend: "}},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    if (c.answer) backend.answer("/boot_notification", *c.answer);
    LogLines log;
    // Without a canned answer the notice goes to a port where nobody listens, although a
    // FakeBackend exists in that round too.
    const auto s = local_settings(c.answer ? backend.port() : closed_port());
    // send_bootnotification takes neither the client nor the history and its result is not used,
    // so the log is the only witness. The bool merely gives run_with a type to return.
    run_with<bool>(s, [&](ocpp_cs::RequestClient&, mqtt::MqttProxy&) -> asio::awaitable<bool> {
      co_await ocpp_cs::send_bootnotification(s.OCPP2HTTP);
      co_return true;
    });
    for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
    // Checks the other direction as well: the success line must be missing whenever the answer is
    // anything but the bare true. The failure text has "send" in lower case, so it cannot match by
    // accident.
    EXPECT_EQ(log.contains("Sent bootnotification..."), c.lines[0] == "Sent bootnotification...");
    if (c.answer) {
      auto sent = backend.requests_to("/boot_notification");
      ASSERT_EQ(sent.size(), 1u);  // no retry
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].body, "");
    }
  }
}

// ---- TLS -------------------------------------------------------------------------------------

namespace {

// Creates throwaway certificates with the openssl command: an authority, a server certificate
// signed by it, and a second authority that signed nothing but itself. The process id in the
// directory name keeps test processes that run at the same time apart.
struct TestPki {
  fs::path dir = fs::temp_directory_path() / ("ocpp-backend-pki-" + std::to_string(::getpid()));
  TestPki() {
    fs::create_directories(dir);
    run("openssl ecparam -name prime256v1 -genkey -noout -out ca.key");
    run("openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj /CN=Backend-Test-CA");
    run("openssl ecparam -name prime256v1 -genkey -noout -out other.key");
    run("openssl req -x509 -new -key other.key -out other.crt -days 2 -subj /CN=Other-CA");
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    run("openssl ecparam -name prime256v1 -genkey -noout -out server.key");
    run("openssl req -new -key server.key -out server.csr -subj /CN=backend");
    run("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile server.ext");
  }
  ~TestPki() {
    // With an error code remove_all reports failure without throwing, which would end the program
    // if it happened in a destructor during unwinding.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs the command inside the directory, so the file names can stay relative. Its output is
  // discarded, and an exit status other than 0 throws, so a test never goes on with half a set of
  // files.
  void run(const std::string& cmd) const {
    const auto full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
};

// An https backend on loopback that answers every request with the JSON value true.
struct TlsBackend {
  // The order of the members matters: the acceptor is built on ioc and must be destroyed before
  // it, and the thread comes last because it uses the others.
  asio::io_context ioc;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::string> targets;
  // Guards targets, which the server thread fills and the test reads.
  std::mutex mutex;
  std::thread thread;

  // The acceptor already listens when this body runs, so port() is valid and an early client waits
  // in the queue. serve is spawned before the thread starts, since run would return at once on a
  // loop without work.
  explicit TlsBackend(const TestPki& pki) {
    ctx.use_certificate_chain_file((pki.dir / "server.crt").string());
    ctx.use_private_key_file((pki.dir / "server.key").string(), asio::ssl::context::pem);
    asio::co_spawn(ioc, serve(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~TlsBackend() {
    asio::post(ioc, [this] { acceptor.close(); });
    // stop makes run return whatever is still pending, and join then waits for the thread. Without
    // the join the members would be destroyed under a running loop, and a joinable std::thread
    // ends the program when destroyed.
    ioc.stop();
    thread.join();
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  // Serves up to 16 connections one after the other, with one request each. Errors come back as
  // values instead of exceptions, so a failed handshake or read ends only that connection and the
  // loop takes the next.
  asio::awaitable<void> serve() {
    namespace http = beast::http;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (int i = 0; i < 16; ++i) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), ctx);
      // The limit covers the handshake, the read and the write together. As connections are served
      // in turn, a silent client would otherwise block those behind it.
      beast::get_lowest_layer(stream).expires_after(5s);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
      // A client that rejects the certificate breaks off here, before any request is read, so
      // nothing is added to targets.
      if (hec) continue;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [rec, rn] = co_await http::async_read(stream, buf, req, tuple);
      if (rec) continue;
      {
        // The block releases the lock before the next co_await; a coroutine should not be
        // suspended while it holds a mutex.
        std::lock_guard lock(mutex);
        targets.emplace_back(req.target());
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "true";
      // One answer per connection, so the client is told that it will be closed. prepare_payload
      // takes the length from the body and therefore comes after it.
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, tuple);
    }
  }
};

}  // namespace

TEST(BackendTls, HttpsBackendIsCheckedAgainstTheTrustStore) {
  // The key files must exist before TlsBackend loads them, hence this order.
  TestPki pki;
  TlsBackend backend(pki);
  const auto s = local_settings(backend.port(), true);
  auto notice = [&](ocpp_cs::RequestClient&, mqtt::MqttProxy&) -> asio::awaitable<bool> {
    co_await ocpp_cs::send_bootnotification(s.OCPP2HTTP);
    co_return true;
  };
  {
    ::setenv("SSL_CERT_FILE", (pki.dir / "ca.crt").c_str(), 1);
    // OpenSSL takes its default trust store from SSL_CERT_FILE. With the test's own authority in
    // it, the server's certificate can be verified, and both ways of sending get through: the
    // start-up notice and make_request.
    LogLines log;
    run_with<bool>(s, notice);
    EXPECT_TRUE(log.contains("Sent bootnotification...")) << testing::PrintToString(log.lines());
    auto res = run_with<ocpp_cs::BackendResponse>(s, [&](ocpp_cs::RequestClient& client, mqtt::MqttProxy& history) {
      return ocpp_cs::make_request(client, history, s.OCPP2HTTP, RequestMethod::post,
                                   ocpp_cs::backend_url(s.OCPP2HTTP, "/cp_online/", {"CP1*"}),
                                   std::string(R"({"firmware_version": "1"})"));
    });
    EXPECT_EQ(res.status, 200u);
    // A bare JSON true is kept as the response value; it does not have to be an object.
    EXPECT_EQ(res.json, json::value(true));
  }
  {
    // A backend whose certificate no trusted authority signed is never talked to.
    ::setenv("SSL_CERT_FILE", (pki.dir / "other.crt").c_str(), 1);
    // The store now holds a well-formed authority that did not sign the server's certificate, so
    // only the signature check can explain the failure.
    LogLines log;
    run_with<bool>(s, notice);
    EXPECT_TRUE(log.contains("Could not send bootnotification to CPO-Frontend: ")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("certificate verify failed"));
  }
  ::unsetenv("SSL_CERT_FILE");
  // The server thread is still running, so reading targets needs the lock. Only the two requests
  // of the trusted part are there: the refused connection never got as far as sending one.
  std::lock_guard lock(backend.mutex);
  EXPECT_EQ(backend.targets, (std::vector<std::string>{"/boot_notification", "/cp_online/CP1*"}));
}

// ---- cloud mode, end to end ---------------------------------------------------------------------

TEST(CloudFlow, AdmissionSignalsStatusAndHistory) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  CLOUD_TEST_NEEDS_BROKER();
  FakeBackend backend;
  backend.answer("/boot_notification", {200, "<html><body>maintenance</body></html>", "text/html"});
  // This entry refuses whoever has no entry of their own. The two with a longer path admit KNOWN
  // and the simulator, and their first argument is the infrastructure id under which the session
  // is then found: CP-SIMULATOR-CON-7 becomes "SIM*".
  backend.answer("/cp_connect/", {200, R"({"success": false, "message": "unknown"})"});
  backend.answer("/cp_connect/KNOWN",
                 cloud_test::admitted("KNOWN*", R"("is_lama": true, "static_group_limit": 32, )"
                                                R"("ocpp_limit_name": "grp", "evse_lama_fallback": 10.0)"));
  backend.answer("/cp_connect/CP-SIMULATOR-CON-7",
                 cloud_test::admitted("SIM*", R"("is_lama": false, "evse_lama_fallback": 16.0)"));
  const auto prefix = cloud_test::unique_history_prefix("flow");
  cloud_test::HistorySubscriber history(prefix);
  // Set up before the service so that the lines of its start are captured.
  LogLines log;
  ServiceRunner svc([&](ocpp_cs::Settings& s) {
    cloud_test::cloud_settings(s, backend, prefix);
    // The two intervals differ so that the value sent later shows which of them was chosen.
    s.OCPP_CS.METER_VALUES_INTERVAL = 61;
    s.OCPP_CS.METER_VALUES_CHARGING_INTERVAL = 7;
    s.OCPP_CS.SIMULATOR_ID_MARKER = "CP-SIMULATOR-CON-";
    s.LAMA.PROFILE_FALLBACK = 6.5;
  });
  // An unreadable start-up notice does not stop the start.
  EXPECT_TRUE(log.contains("Error parsing response JSON: "));
  EXPECT_TRUE(log.contains("Could not send bootnotification..."));
  EXPECT_EQ(http_request(svc.http_port(), "GET", "/health").status, 200);

  // Unknown charge point: refused, the exchange recorded without infrastructure id.
  {
    WsClient unknown;
    ASSERT_TRUE(unknown.connect(svc.ws_port(), "/ocpp/UNKNOWN"));
    // The WebSocket connection itself succeeds; the refusal shows only when the service closes it
    // after asking the backend.
    EXPECT_TRUE(unknown.wait_closed());
    EXPECT_TRUE(log.wait_for("Infra UNKNOWN not authorized to connect. Closing..."));
    auto sent = backend.requests_to("/cp_connect/UNKNOWN");
    ASSERT_EQ(sent.size(), 1u);
    const auto body = sent[0].json().as_object();
    EXPECT_EQ(body.at("ocpp_id"), "UNKNOWN");
    EXPECT_EQ(body.at("session_id").as_string().size(), 32u);
    auto records = history.wait_for("cp_connect/UNKNOWN");
    ASSERT_EQ(records.size(), 1u);
    // Without an infrastructure id the topic is the bare prefix, with no last part.
    EXPECT_EQ(records[0].topic, prefix);
    EXPECT_TRUE(records[0].infra_id().is_null());
  }

  // A simulator is load-managed with the configured fallback whatever the answer says.
  {
    WsClient sim;
    ASSERT_TRUE(sim.connect(svc.ws_port(), "/ocpp/CP-SIMULATOR-CON-7"));
    // An answered Heartbeat shows that the session is up before it is looked up.
    sim.call("Heartbeat", {});
    auto [lama, fallback] = svc.on_loop([&] {
      auto cp = svc.registry().find("SIM*");
      return std::pair{cp->state().is_lama, cp->state().evse_lama_fallback};
    });
    // The answer said false and 16.0, but the marker in the id overrides both: load management is
    // on, with the 6.5 from the settings.
    EXPECT_EQ(lama, std::optional<bool>(true));
    EXPECT_EQ(fallback, 6.5);
    EXPECT_TRUE(cloud_test::close_and_wait(svc, sim, "SIM*"));
  }

  // A known charge point: admitted with the answer's values.
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/KNOWN"));
  // The service sends its calls in its own time. The Heartbeats keep the client reading, so the
  // calls gather in server_calls, and 20 rounds bound the wait.
  for (int i = 0; i < 20 && c.server_calls.size() < 4; ++i) c.call("Heartbeat", {});
  auto cp = svc.on_loop([&] { return svc.registry().find("KNOWN*"); });
  ASSERT_TRUE(cp);
  // Kept because the online and offline signals must both carry this id.
  const std::string sid = cp->state().session_id;
  svc.on_loop([&] {
    EXPECT_EQ(cp->state().is_lama, std::optional<bool>(true));
    EXPECT_EQ(cp->state().static_group_limit, std::optional<std::int64_t>(32));
    EXPECT_EQ(cp->state().ocpp_limit_name, std::optional<std::string>("grp"));
    EXPECT_EQ(cp->state().evse_lama_fallback, 10.0);
    return 0;
  });
  // The default configuration, in order.
  ASSERT_GE(c.server_calls.size(), 4u);
  const std::pair<const char*, const char*> defaults[] = {{"MeterValueSampleInterval", "61"},
                                                          {"MeterValuesSampledData", "Energy.Active.Import.Register"},
                                                          {"StopTxnAlignedData", ""},
                                                          {"StopTxnSampledData", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.server_calls[i][2], "ChangeConfiguration");
    EXPECT_EQ(c.server_calls[i][3], (json::object{{"key", defaults[i].first}, {"value", defaults[i].second}}));
  }

  // Online signal with the boot's attributes.
  auto boot = c.call("BootNotification",
                     {{"chargePointVendor", "V"}, {"chargePointModel", "M"}, {"firmwareVersion", "1.2.3"}});
  ASSERT_EQ(boot.size(), 3u);
  // Looked up without waiting, so the signal must have reached the backend by the time the boot is
  // answered.
  auto online = backend.requests_to("/cp_online/");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].target, "/cp_online/KNOWN*");
  // The attributes travel as one string in single-quoted notation, not as a nested JSON object, so
  // a change of quotes or order would show here.
  EXPECT_EQ(online[0].json(),
            (json::object{{"firmware_version", "1.2.3"},
                          {"attributes", "{'firmware_version': '1.2.3', 'charge_point_vendor': 'V', "
                                         "'charge_point_model': 'M'}"},
                          {"session_id", sid}}));
  EXPECT_TRUE(log.wait_for("Successfully sent online signal for KNOWN*"));

  // Status changes: wire form of the time with and without microseconds, and the interval switch.
  struct StatusCase {
    const char* status;
    std::optional<std::string> timestamp;
    std::string sent_time;
  };
  // The fraction .5 is padded to six digits, and a whole second gets none. 12:00 at +02:00 becomes
  // 10:00.
  const StatusCase statuses[] = {
      {"Charging", "2024-05-01T10:00:00.5Z", "2024-05-01 10:00:00.500000"},
      {"Finishing", "2024-05-01T12:00:00+02:00", "2024-05-01 10:00:00"},  // the offset applied (a UTC host)
      {"Available", std::nullopt, "2024-06-02 08:00:00"},
  };
  // Supplies the time for the last case, which has no timestamp of its own.
  ocpp_cs::clock::set_override([] { return ocpp_cs::DateTime{2024, 6, 2, 8, 0, 0, 0}; });
  for (const auto& s : statuses) {
    json::object req{{"connectorId", 1}, {"status", s.status}, {"errorCode", "NoError"}};
    if (s.timestamp) req["timestamp"] = *s.timestamp;
    ASSERT_EQ(c.call("StatusNotification", req).size(), 3u);
  }
  ocpp_cs::clock::set_override({});
  auto updates = backend.requests_to("/update_cp_status/");
  ASSERT_EQ(updates.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i].target, "/update_cp_status/KNOWN*");
    EXPECT_EQ(updates[i].json(), (json::object{{"status", statuses[i].status},
                                               {"connector_id", 1},
                                               {"error_code", "NoError"},
                                               {"service_provider", 1},
                                               {"timestamp", statuses[i].sent_time}}));
  }
  EXPECT_TRUE(log.contains("REQUEST Url http://127.0.0.1:" + std::to_string(backend.port()) +
                           "/update_cp_status/KNOWN*"));
  EXPECT_TRUE(log.contains("REQUEST Headers {'content-type': 'application/json'}"));
  EXPECT_TRUE(log.contains("REQUEST Body {\"status\": \"Charging\", \"connector_id\": 1"));
  EXPECT_TRUE(log.contains("RESPONSE {'success': True}"));
  std::vector<std::string> intervals;
  // The list is built anew in each round, starting after the four default settings, whose first
  // entry would otherwise count as a switch.
  for (int i = 0; i < 20 && intervals.size() < 2; ++i) {
    c.call("Heartbeat", {});
    intervals.clear();
    for (std::size_t k = 4; k < c.server_calls.size(); ++k)
      if (c.server_calls[k][2] == "ChangeConfiguration" && c.server_calls[k][3].at("key") == "MeterValueSampleInterval")
        intervals.emplace_back(c.server_calls[k][3].at("value").as_string());
  }
  intervals.clear();
  for (std::size_t i = 4; i < c.server_calls.size(); ++i)
    if (c.server_calls[i][2] == "ChangeConfiguration" && c.server_calls[i][3].at("key") == "MeterValueSampleInterval")
      intervals.emplace_back(c.server_calls[i][3].at("value").as_string());
  // Three status changes give only two switches: 7 when charging starts and 61 once it is over.
  // The third status changes nothing.
  EXPECT_EQ(intervals, (std::vector<std::string>{"7", "61"}));

  // Records travel through the broker, so they are waited for.
  auto status_records = history.wait_for("StatusNotification", 3);
  ASSERT_EQ(status_records.size(), 3u);
  EXPECT_EQ(status_records[0].topic, prefix + "/KNOWN*");
  // The record keeps the timestamp as the charge point wrote it, with the connector as text,
  // whereas the backend got the converted time and a number.
  EXPECT_EQ(status_records[0].request(),
            "{'status': 'Charging', 'connector_id': '1', 'error_code': 'NoError', 'timestamp': "
            "'2024-05-01T10:00:00.5Z'}");
  EXPECT_EQ(history.wait_for("update_cp_status/KNOWN*", 3).size(), 3u);
  EXPECT_EQ(history.wait_for("cp_online/KNOWN*").size(), 1u);

  // Offline signal when the connection ends.
  EXPECT_TRUE(cloud_test::close_and_wait(svc, c, "KNOWN*"));
  // The signal follows the end of the connection, so its arrival has to be awaited.
  ASSERT_TRUE(backend.wait_for("/cp_offline/KNOWN", 1));
  auto offline = backend.requests_to("/cp_offline/KNOWN");
  EXPECT_EQ(offline[0].target, "/cp_offline/KNOWN*");
  EXPECT_EQ(offline[0].json(), (json::object{{"session_id", sid}}));
  EXPECT_TRUE(log.wait_for("Successfully sent offline signal for KNOWN*"));
  EXPECT_EQ(history.wait_for("cp_offline/KNOWN*").size(), 1u);
}

TEST(CloudFlow, InvalidRequestEndsTheSessionWithTheOfflineSignal) {
  CLOUD_TEST_NEEDS_BROKER();
  FakeBackend backend;
  backend.answer("/cp_connect/L3", cloud_test::admitted("L3*"));
  const auto prefix = cloud_test::unique_history_prefix("invalid");
  LogLines log;
  ServiceRunner svc([&](ocpp_cs::Settings& s) { cloud_test::cloud_settings(s, backend, prefix); });
  {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/L3"));
    // The vendor is a number where a string is required. The frame is sent raw, without waiting
    // for an answer, because the service closes the connection instead.
    c.send_text(R"([2,"1","BootNotification",{"chargePointVendor":5,"chargePointModel":"M"}])");
    EXPECT_TRUE(c.wait_closed());
  }
  ASSERT_TRUE(backend.wait_for("/cp_offline/L3", 1));
  // The old session has to be gone before the same id connects again; the Heartbeat below then
  // shows that the failure left nothing behind that blocks it.
  EXPECT_TRUE(log.wait_for("Removed Infrastructure L3* (session="));
  WsClient again;
  ASSERT_TRUE(again.connect(svc.ws_port(), "/ocpp/L3"));
  EXPECT_EQ(again.call("Heartbeat", {}).size(), 3u);
  EXPECT_TRUE(cloud_test::close_and_wait(svc, again, "L3*"));
}

TEST(CloudFlow, IdWithTopicWildcardIsAdmittedAndItsRefusedTopicLoggedOncePerSession) {
  CLOUD_TEST_NEEDS_BROKER();
  FakeBackend backend;
  // "+" is a wildcard in MQTT filters and is not allowed in a topic that is published to, so
  // records for this id are refused while the session itself works.
  backend.answer("/cp_connect/", cloud_test::admitted("a+b*"));
  const auto prefix = cloud_test::unique_history_prefix("wildcard");
  LogLines log;
  ServiceRunner svc([&](ocpp_cs::Settings& s) { cloud_test::cloud_settings(s, backend, prefix); });
  for (int session = 1; session <= 2; ++session) {
    WsClient c;
    ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/a+b"));
    // Three messages per session offer several chances to log the refusal.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call("Heartbeat", {}).size(), 3u);
    EXPECT_TRUE(cloud_test::close_and_wait(svc, c, "a+b*"));
    // The count runs over both sessions: 1 after the first and 2 after the second.
    EXPECT_EQ(log.count("Failed to publish data to MQTT"), std::size_t(session));
  }
  // The refusal is the topic's alone: the broker connection stays up.
  EXPECT_FALSE(log.contains("Restart service"));
}

TEST(CloudFlow, MeterPubKeyAndRefusedSignalsAreOnlyLogged) {
  CLOUD_TEST_NEEDS_BROKER();
  FakeBackend backend;
  backend.answer("/cp_connect/", cloud_test::admitted("PK*"));
  // Two kinds of refusal: a 200 whose body says no, and below it a status of 503 with plain text.
  backend.answer("/set_meterpubkey/", {200, R"({"success": false})"});
  backend.answer("/cp_offline/", {503, "busy", "text/plain"});
  const auto prefix = cloud_test::unique_history_prefix("pk");
  LogLines log;
  ServiceRunner svc([&](ocpp_cs::Settings& s) { cloud_test::cloud_settings(s, backend, prefix); });
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/PK"));
  c.call("Heartbeat", {});
  model::backend::requests::CpSetMeterPubKey keys;
  // A connector id may be a number or a string and keeps its type on the wire; a missing serial is
  // sent as null.
  keys.pub_keys.push_back({std::int64_t{1}, std::string("M-1"), "KEY1"});
  keys.pub_keys.push_back({std::string("2"), std::nullopt, "KEY2"});
  // Both calls must return normally although the backend refuses them, since an exception would
  // end the coroutine and fail the test.
  cloud_test::run_on_session(svc, "PK*", [&](std::shared_ptr<ocpp_cs::ChargePoint> cp) -> asio::awaitable<int> {
    co_await cp->signals().try_send_meterpubkey(keys);
    co_await cp->signals().try_send_offline_signal();
    co_return 0;
  });
  auto sent = backend.requests_to("/set_meterpubkey/PK*");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), json::parse(R"({"pub_keys": [{"connector_id": 1, "meter_serial": "M-1", "sign_key": "KEY1"},
                                                         {"connector_id": "2", "meter_serial": null, "sign_key": "KEY2"}]})"));
  EXPECT_TRUE(log.contains("Error when sending meter pub key for PK*"));
  EXPECT_TRUE(log.contains("Error when sending offline signal for PK*"));

  // A 200 that is not the common answer fails the operation.
  backend.answer("/cp_offline/", {200, R"({"message": "no success field"})"});
  // Here the exception does come through: without the success field the body cannot be read as the
  // common answer, which is a different case from a refusal.
  EXPECT_THROW(cloud_test::run_on_session(svc, "PK*",
                                          [](std::shared_ptr<ocpp_cs::ChargePoint> cp) -> asio::awaitable<int> {
                                            co_await cp->signals().try_send_offline_signal();
                                            co_return 0;
                                          }),
               model::ReadError);
  // Closing the session sends an offline signal as well, so the backend gets a readable answer
  // again first.
  backend.answer("/cp_offline/", {200, R"({"success": true})"});
  EXPECT_TRUE(cloud_test::close_and_wait(svc, c, "PK*"));
}
