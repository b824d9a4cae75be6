// A database server that stops answering in the middle of a session: the charge point's request
// gets a CALLERROR within the store's deadline, the service answers others meanwhile, and the
// session carries on once the server is back.
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "charging_fixture.hpp"
#include "support/own_mariadb.hpp"

namespace charging_test {
namespace {

using testing_support::WsClient;

json::object start_request(const std::string& ts, int connector) {
  return {{"connectorId", connector}, {"idTag", "TAG1"}, {"meterStart", 1000}, {"timestamp", ts}};
}

class StalledDatabase : public CloudTest {
 protected:
  // A server of the test's own, so that freezing it stalls no other test; it outlives the service.
  std::unique_ptr<testing_support::OwnMariaDb> server_;
};

TEST_F(StalledDatabase, RequestGetsACallErrorInTimeAndTheSessionCarriesOn) {
  server_ = testing_support::OwnMariaDb::start();
  if (!server_) GTEST_SKIP() << "no MariaDB server could be started";
  ASSERT_TRUE(server_->admin("CREATE DATABASE ocpp"));
  const std::string url = server_->url("ocpp");
  start(Store::sqlite, [&](ocpp_cs::Settings& s) {
    s.TDB.ENGINE = "mariadb";
    s.TDB.PATH = url.substr(url.find(':') + 1);
    s.TDB.TIMEOUT = 1;
    s.TDB.POOL_TIMEOUT = 0.5;
  });
  if (IsSkipped()) return;
  backend.answer("/authorize/", {200, R"({"success": true, "service_provider": 3})"});
  testing_support::LogLines log;
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  auto first = result_of(cp.call("StartTransaction", start_request("2024-05-01T10:00:00Z", 1)));
  ASSERT_EQ(first["idTagInfo"].at("status"), "Accepted");

  {
    auto frozen = server_->freeze();
    // Asked once the card is checked: the start's next step is the store, which hangs.
    auto health = std::async(std::launch::async, [&] {
      const bool authorized = backend.wait_for("/authorize/", 2, 20s);
      auto a = testing_support::http_request(svc->http_port(), "GET", "/health");
      return std::tuple{authorized, a, std::chrono::steady_clock::now()};
    });
    const auto sent = std::chrono::steady_clock::now();
    // Bounded: without a deadline the answer would wait for as long as the server is frozen.
    auto answer = cp.call("StartTransaction", start_request("2024-05-01T10:05:00Z", 2), 6s);
    const auto answered = std::chrono::steady_clock::now();
    const auto took = answered - sent;
    ASSERT_EQ(answer.size(), 5u) << json::serialize(answer);
    EXPECT_EQ(answer[0], 4);
    EXPECT_EQ(answer[2], "InternalError");
    EXPECT_LT(took, 3s);
    ASSERT_EQ(health.wait_for(25s), std::future_status::ready);
    const auto [authorized, health_answer, health_answered] = health.get();
    ASSERT_TRUE(authorized) << "the second start's card was not checked";
    EXPECT_EQ(health_answer.status, 200);
    EXPECT_LT(health_answered, answered) << "the health check waited for the stalled store";
  }
  EXPECT_TRUE(log.contains("handler of StartTransaction failed: Database operation timed out after 1.5 s"));

  auto again = result_of(cp.call("StartTransaction", start_request("2024-05-01T10:10:00Z", 2)));
  ASSERT_EQ(again["idTagInfo"].at("status"), "Accepted");
  const auto row_again = row(again["transactionId"].as_int64());
  ASSERT_TRUE(row_again.has_value());
  EXPECT_EQ(row_again->connector_id, 2);
}

}  // namespace
}  // namespace charging_test
