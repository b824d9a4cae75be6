// Bounds that keep floods and reconnect storms from overwhelming the service or the backend:
// connection caps with a clean refusal, and admissions and backend requests taken a bounded
// number at a time, in arrival order, none dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>

#include "cloud_support.hpp"
#include "ocpp_cs/app.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

bool registered(ServiceRunner& svc, const std::string& infra) {
  return svc.on_loop([&] { return svc.registry().contains(infra); });
}

}  // namespace

TEST(ConnectionCaps, SizedFromTheOpenFileLimitUnlessSet) {
  struct Case {
    std::size_t open_files;
    int ws, http;
    std::size_t want_ws, want_http;
  };
  const Case cases[] = {
      {1024, 0, 0, 720, 48},       // a reserve of 256 for the service's own clients
      {20000, 0, 0, 18510, 1234},
      {100, 0, 0, 34, 16},         // tiny limits keep half in reserve
      {20000, 10, 5, 10, 5},       // settings win
  };
  for (const auto& k : cases) {
    const auto caps = ocpp_cs::connection_caps(k.open_files, k.ws, k.http);
    EXPECT_EQ(caps.websocket, k.want_ws) << k.open_files;
    EXPECT_EQ(caps.http, k.want_http) << k.open_files;
  }
}

TEST(ConnectionCaps, BeyondTheCapConnectionsAreRefusedWith503AndLoggedSparingly) {
  LogLines log;
  ServiceRunner svc([](ocpp_cs::Settings& s) {
    s.OCPP_CS.WEBSOCKETS_MAX_CONNECTIONS = 2;
    s.HTTP.MAX_CONNECTIONS = 2;
  });
  std::optional<WsClient> a(std::in_place), b(std::in_place);
  ASSERT_TRUE(a->connect(svc.ws_port(), "/ocpp/A"));
  ASSERT_TRUE(b->connect(svc.ws_port(), "/ocpp/B"));
  ASSERT_EQ(a->call("Heartbeat", {}).size(), 3u);
  for (int i = 0; i < 5; ++i) {
    auto refused = http_request(svc.ws_port(), "GET", "/ocpp/C", "",
                                {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Protocol", "ocpp1.6"}});
    EXPECT_EQ(refused.status, 503);
  }
  EXPECT_EQ(log.count("Connection limit of 2 WebSocket connections reached"), 1u);
  EXPECT_FALSE(registered(svc, "C*"));
  // A place that frees up is taken again.
  a.reset();
  ASSERT_TRUE(cloud_test::eventually([&] { return !registered(svc, "A*"); }));
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/C"));
  EXPECT_EQ(c.call("Heartbeat", {}).size(), 3u);

  // The API likewise: two idle keep-alive connections hold both places.
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(ioc);
    held.back().connect({asio::ip::make_address("127.0.0.1"), svc.http_port()});
  }
  ASSERT_TRUE(cloud_test::eventually([&] { return http_request(svc.http_port(), "GET", "/health").status == 503; }));
  EXPECT_TRUE(log.contains("Connection limit of 2 HTTP connections reached"));
  held.clear();
  EXPECT_TRUE(cloud_test::eventually([&] { return http_request(svc.http_port(), "GET", "/health").status == 200; }));
}

TEST(ReconnectStorm, AdmissionsAndBackendRequestsAreBoundedAndNoneIsDropped) {
  CLOUD_TEST_NEEDS_BROKER();
  struct Case {
    int backend_requests, admissions;
    std::size_t most_at_once;
  };
  for (const auto& k : {Case{2, 100, 2}, Case{100, 3, 3}}) {
    SCOPED_TRACE(std::to_string(k.backend_requests) + "/" + std::to_string(k.admissions));
    FakeBackend backend;
    backend.set_handler([](const RecordedRequest& r) {
      if (r.target.rfind("/cp_connect/", 0) != 0) return CannedAnswer{};
      const std::string id = r.target.substr(std::string("/cp_connect/").size());
      auto a = cloud_test::admitted(id + "*");
      a.delay = 100ms;
      return a;
    });
    const auto prefix = cloud_test::unique_history_prefix("storm");
    ServiceRunner svc([&](ocpp_cs::Settings& s) {
      cloud_test::cloud_settings(s, backend, prefix);
      s.OCPP2HTTP.MAX_CONCURRENT_REQUESTS = k.backend_requests;
      s.OCPP_CS.MAX_CONCURRENT_ADMISSIONS = k.admissions;
    });
    constexpr int kChargePoints = 8;
    std::vector<std::unique_ptr<WsClient>> cps;
    for (int i = 0; i < kChargePoints; ++i) {
      cps.push_back(std::make_unique<WsClient>());
      ASSERT_TRUE(cps.back()->connect(svc.ws_port(), "/ocpp/S" + std::to_string(i)));
    }
    for (int i = 0; i < kChargePoints; ++i)
      EXPECT_TRUE(cloud_test::eventually([&] { return registered(svc, "S" + std::to_string(i) + "*"); }, 10s)) << i;
    EXPECT_EQ(backend.max_in_flight(), k.most_at_once);
    // Served in the order they came: requests that are in flight together may reach the backend
    // in either order, but none is passed over by more than the bound allows.
    auto admissions = backend.requests_to("/cp_connect/");
    ASSERT_EQ(admissions.size(), std::size_t(kChargePoints));
    for (int i = 0; i < kChargePoints; ++i) {
      const auto it = std::find_if(admissions.begin(), admissions.end(), [&](const RecordedRequest& r) {
        return r.target == "/cp_connect/S" + std::to_string(i);
      });
      ASSERT_NE(it, admissions.end()) << i;
      const auto position = static_cast<int>(it - admissions.begin());
      EXPECT_LT(std::abs(position - i), static_cast<int>(k.most_at_once)) << "S" << i << " reached the backend "
                                                                          << position + 1 << ". of " << kChargePoints;
    }
    for (int i = 0; i < kChargePoints; ++i)
      EXPECT_TRUE(cloud_test::close_and_wait(svc, *cps[i], "S" + std::to_string(i) + "*"));
  }
}
