#include <gtest/gtest.h>

#include <future>

#include "api_helpers.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

TEST(HttpApi, HealthUnknownPathsAndDescription) {
  ServiceRunner svc;
  auto health = http_request(svc.http_port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), "OK");
  EXPECT_EQ(http_request(svc.http_port(), "GET", "/nope").status, 404);
  EXPECT_EQ(http_request(svc.http_port(), "POST", "/health").status, 405);
  auto description = http_request(svc.http_port(), "GET", "/openapi.json");
  ASSERT_EQ(description.status, 200);
  auto doc = description.json().as_object();
  EXPECT_TRUE(doc.at("paths").as_object().contains("/health"));
  EXPECT_EQ(doc.at("info").at("version"), "0.1.0");
}

namespace {

// A POST to the service while the charge point answers the one CALL it causes.
HttpAnswer post_served(ServiceRunner& svc, WsClient& c, const std::string& target, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  auto fut = std::async(std::launch::async, [&] { return http_request(svc.http_port(), "POST", target, body, headers); });
  const auto before = c.server_calls.size();
  api_test::serve_until(c, {}, [&] { return c.server_calls.size() > before; }, 10s);
  return fut.get();
}

}  // namespace

// A web page that the operator's browser opens on the API's host must not run commands: a body
// that is not declared JSON is refused, and so is any page of an origin that is not allowed.
TEST(HttpApi, CommandsRunOnlyForJsonBodiesFromAllowedOrigins) {
  ServiceRunner svc([](ocpp_cs::Settings& s) {
    s.HTTP.ALLOWED_ORIGINS = {"https://hems.example"};
    s.OCPP_CS.RESPONSE_TIMEOUT = 1;  // a command the charge point never answers ends soon
  });
  WsClient c;
  api_test::connect_and_boot(svc, c, "CP1");
  const auto setup_calls = c.server_calls.size();
  const std::string reset = "/reset/CP1*", body = R"({"type":"Soft"})";
  const std::string dict_refusal = R"({"detail":[{"loc":["body"],"msg":"Input should be a valid dictionary","type":"dict_type"}]})";
  const std::string model_refusal =
      R"({"detail":[{"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}]})";
  struct Refused {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  const Refused refused[] = {
      {reset, {{"Content-Type", "text/plain"}}, 422, dict_refusal},
      {reset, {{"Content-Type", "application/x-www-form-urlencoded"}}, 422, dict_refusal},
      {"/set_profile_charge_power_limit/CP1*1", {{"Content-Type", "text/plain;charset=UTF-8"}}, 422, model_refusal},
      {reset, {{"Origin", "https://evil.example"}}, 403, R"({"detail":"Origin not allowed"})"},
      {reset, {{"Origin", "null"}, {"Content-Type", "application/json"}}, 403, R"({"detail":"Origin not allowed"})"},
  };
  for (const auto& r : refused) {
    auto a = http_request(svc.http_port(), "POST", r.target, r.target == reset ? body : R"({"limit":6})", r.headers);
    EXPECT_EQ(a.status, r.status) << r.target << " " << r.headers[0].second;
    EXPECT_EQ(a.body, r.answer) << r.target << " " << r.headers[0].second;
  }
  const std::string own = "http://127.0.0.1:" + std::to_string(svc.http_port());
  const std::vector<std::pair<std::string, std::string>> allowed[] = {
      {}, {{"Origin", own}}, {{"Origin", "https://hems.example"}}, {{"Content-Type", "application/json; charset=utf-8"}}};
  for (const auto& headers : allowed) {
    auto a = post_served(svc, c, reset, body, headers);
    EXPECT_EQ(a.status, 200) << a.body;
  }
  // Had a refused request reached the charge point, its CALL would have come first.
  std::vector<std::string> actions;
  for (auto i = setup_calls; i < c.server_calls.size(); ++i) actions.emplace_back(c.server_calls[i][2].as_string());
  EXPECT_EQ(actions, std::vector<std::string>(std::size(allowed), "Reset"));
}

// A page counts as the API's own only at a name that cannot be an attacker's: after DNS rebinding a
// page at the attacker's name sends that name as both Host and Origin. Callers without an Origin
// (every non-browser client) are not affected.
TEST(HttpApi, APageAtAHostNameOfItsOwnIsNotTheApisOwn) {
  ServiceRunner svc([](ocpp_cs::Settings& s) {
    s.HTTP.ALLOWED_HOSTS = {"cs.example.lan"};
    s.HTTP.ALLOWED_ORIGINS = {"http://hems.example"};
  });
  const std::string port = std::to_string(svc.http_port());
  const std::string refusal =
      "Origin not allowed: a page is the API's own only at an IP address, localhost, OCPP_CS_HTTP_HOST or a host name "
      "in OCPP_CS_HTTP_ALLOWED_HOSTS; pages of other origins need OCPP_CS_HTTP_ALLOWED_ORIGINS";
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    int status;
    std::string detail;  // of a refusal
  };
  const Case cases[] = {
      {"rebind.attacker.test:" + port, "http://rebind.attacker.test:" + port, 403, refusal},
      {"rebind.attacker.test", "http://rebind.attacker.test", 403, refusal},
      {"REBIND.attacker.test:" + port, "https://rebind.attacker.test:" + port, 403, refusal},
      {"rebind.attacker.test:" + port, std::nullopt, 200, ""},  // not a browser
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200, ""},
      {"[::1]:" + port, "http://[::1]:" + port, 200, ""},
      {"localhost:" + port, "http://localhost:" + port, 200, ""},
      {"cs.example.lan:" + port, "http://cs.example.lan:" + port, 200, ""},
      {"0.0.0.0:" + port, "http://0.0.0.0:" + port, 200, ""},  // OCPP_CS_HTTP_HOST, an address anyway
      {"hems.example", "http://hems.example", 200, ""},        // allowed as another origin
      {"127.0.0.1:" + port, "http://rebind.attacker.test:" + port, 403, "Origin not allowed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host + " / " + k.origin.value_or("no Origin"));
    std::vector<std::pair<std::string, std::string>> headers{{"Host", k.host}};
    if (k.origin) headers.emplace_back("Origin", *k.origin);
    const auto a = http_request(svc.http_port(), "POST", "/is_evse_online_all", "", headers);
    EXPECT_EQ(a.status, k.status) << a.body;
    if (k.status == 403) {
      EXPECT_EQ(a.json().at("detail"), boost::json::value(k.detail));
    }
  }
}

// Percent-decoded path parameters can be any bytes; the answers that echo them stay UTF-8 JSON.
TEST(HttpApi, AnswersAreUtf8WhateverThePathHolds) {
  ServiceRunner svc;
  auto a = http_request(svc.http_port(), "POST", "/get_evse_status/%FF%C3");
  EXPECT_EQ(a.status, 500);
  boost::system::error_code ec;
  auto answer = boost::json::parse(a.body, ec);
  ASSERT_FALSE(ec) << "not a strict JSON text: " << a.body;
  EXPECT_EQ(answer.at("message"), "Internal Server Error: EVSE id without '*': '\xef\xbf\xbd\xef\xbf\xbd'");
}

// With a token set, every route but the liveness check and the documentation needs it; the
// description declares the scheme so that the documentation page can send it.
TEST(HttpApi, ATokenGuardsEveryRouteButHealthAndTheDocumentation) {
  ServiceRunner svc([](ocpp_cs::Settings& s) { s.HTTP.API_TOKEN = "s3cret-token"; });
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    bool open;
  };
  const Case routes[] = {
      {"GET", "/health", "", true},
      {"GET", "/docs", "", true},
      {"GET", "/openapi.json", "", true},
      {"GET", "/ready", "", true},  // load balancers and orchestrators probe without credentials
      {"POST", "/is_evse_online_all", "", false},
      {"POST", "/reset/CP9*", R"({"type":"Hard"})", false},
      {"POST", "/get_connected_infra", "", false},
      {"POST", "/set_charge_point_password/CP9", "{}", false},
  };
  const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> credentials[] = {
      {"none", {}},
      {"wrong", {{"Authorization", "Bearer s3cret-tokeN"}}},
      {"prefix", {{"Authorization", "Bearer s3cret"}}},
      {"basic", {{"Authorization", "Basic czNjcmV0LXRva2Vu"}}},
      {"right", {{"Authorization", "Bearer s3cret-token"}}},
  };
  for (const auto& r : routes) {
    for (const auto& [name, headers] : credentials) {
      auto h = headers;
      if (*r.body) h.emplace_back("Content-Type", "application/json");
      const auto answer = http_request(svc.http_port(), r.method, r.target, r.body, h);
      const bool let_in = r.open || std::string(name) == "right";
      SCOPED_TRACE(std::string(r.target) + " with " + name + " token");
      if (let_in) {
        EXPECT_NE(answer.status, 401) << answer.body;
      } else {
        EXPECT_EQ(answer.status, 401) << answer.body;
        EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(answer.json(), boost::json::parse(R"({"detail": "Not authenticated"})"));
      }
    }
  }
  const auto doc = http_request(svc.http_port(), "GET", "/openapi.json").json();
  EXPECT_EQ(doc.at("components").at("securitySchemes").at("bearerAuth"),
            boost::json::parse(R"({"type": "http", "scheme": "bearer"})"));
  EXPECT_EQ(doc.at("paths").at("/health").at("get").at("security"), boost::json::array{});
  EXPECT_EQ(doc.at("paths").at("/ready").at("get").at("security"), boost::json::array{});
  EXPECT_EQ(doc.at("paths").at("/is_evse_online_all").at("post").at("security"),
            boost::json::parse(R"([{"bearerAuth": []}])"));
}

// Without a token nothing changes, and the description declares no scheme.
TEST(HttpApi, NoTokenNoScheme) {
  ServiceRunner svc;
  EXPECT_EQ(http_request(svc.http_port(), "POST", "/is_evse_online_all").status, 200);
  const auto doc = http_request(svc.http_port(), "GET", "/openapi.json").json();
  EXPECT_FALSE(doc.at("components").as_object().contains("securitySchemes"));
  EXPECT_FALSE(doc.at("paths").at("/health").at("get").as_object().contains("security"));
}
