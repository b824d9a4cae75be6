#pragma once
// A booted charge point on a running service, and HTTP requests made while it answers the
// service's CALLs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/service_fixture.hpp"

namespace api_test {

namespace json = boost::json;
using namespace std::chrono_literals;

// How the charge point answers one CALL: a confirmation payload, or a CALLERROR.
struct Reply {
  json::object payload{{"status", "Accepted"}};
  std::optional<std::string> error_code{};
  std::string error_description{};
  json::object error_details{};
};
using Responder = std::function<Reply(const std::string& action, const json::object& payload)>;

inline void answer_call(testing_support::WsClient& c, const json::array& frame, const Responder& respond) {
  c.server_calls.push_back(frame);
  const Reply r = respond ? respond(std::string(frame[2].as_string()), frame[3].as_object()) : Reply{};
  if (r.error_code)
    c.send_text(json::serialize(json::array{4, frame[1], *r.error_code, r.error_description, r.error_details}));
  else
    c.send_text(json::serialize(json::array{3, frame[1], r.payload}));
}

// Answers the service's CALLs until `done` holds or the limit passes. Each wait lasts until the
// next message: an abandoned read ends the client's connection, so tests wait only for CALLs
// that are bound to come.
inline void serve_until(testing_support::WsClient& c, const Responder& respond, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    auto msg = c.recv(left);
    if (!msg) return;
    auto frame = json::parse(*msg).as_array();
    if (frame[0].as_int64() == 2) answer_call(c, frame, respond);
  }
}

// Answers the configuration a load-managed charge point gets at connection; the fallback
// profile is queued last.
inline void serve_connection_setup(testing_support::WsClient& c, const Responder& respond = {}) {
  serve_until(c, respond, [&] {
    for (const auto& f : c.server_calls)
      if (f[2].as_string() == "SetChargingProfile" && f[3].at("connectorId") == 0) return true;
    return false;
  });
}

// One HTTP request to the service; the charge point answers the `calls` CALLs it causes.
inline testing_support::HttpAnswer post(testing_support::ServiceRunner& svc, testing_support::WsClient& c,
                                        const std::string& target, const std::string& body = {},
                                        const Responder& respond = {}, int calls = 0) {
  auto fut = std::async(std::launch::async,
                        [&] { return testing_support::http_request(svc.http_port(), "POST", target, body); });
  const auto before = c.server_calls.size();
  serve_until(c, respond, [&] { return c.server_calls.size() - before >= static_cast<std::size_t>(calls); }, 10s);
  return fut.get();
}

// The last CALL of the given action that the charge point received, or null.
inline const json::array* last_call(const testing_support::WsClient& c, const std::string& action) {
  for (auto it = c.server_calls.rbegin(); it != c.server_calls.rend(); ++it)
    if ((*it)[2].as_string() == action) return &*it;
  return nullptr;
}

// Connects "/ocpp/<id>", boots, and answers the configuration sent at connection.
inline void connect_and_boot(testing_support::ServiceRunner& svc, testing_support::WsClient& c, const std::string& id,
                             const Responder& respond = {}) {
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/" + id));
  auto boot = c.call("BootNotification",
                     {{"chargePointVendor", "ABL"}, {"chargePointModel", "eMH3"}, {"firmwareVersion", "1.2.3"}});
  ASSERT_EQ(boot.size(), 3u);
  serve_connection_setup(c, respond);
}

}  // namespace api_test
