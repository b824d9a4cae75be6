// Charge point passwords: where the service keeps them, and the API that sets and removes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "api_helpers.hpp"
#include "database/store_fixture.hpp"
#include "ocpp_cs/database/passwords.hpp"
#include "ocpp_cs/session_services.hpp"
#include "base/secret_digest.hpp"

using namespace testing_support;
using namespace api_test;
namespace fs = std::filesystem;

namespace {

using ocpp_cs::database::testing::sync;

class Folder {
 public:
  Folder() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("ocpp-cs-passwords-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What the store of a running service holds for an id, read beside it.
std::optional<std::string> stored_digest(const std::string& url, const std::string& id) {
  ocpp_cs::database::PasswordStore store(url);
  return sync(store.digest(id));
}

std::string hex_of(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace

// Only profiles 1 and 2 have a store: a local installation's own file (made with its folder when
// the store starts), a cloud installation's transaction database.
TEST(ChargePointPasswords, StoreOnlyForProfilesWithPasswords) {
  struct Case {
    int profile;
    bool local;
    bool store;
  };
  const Case cases[] = {{0, true, false}, {3, true, false}, {0, false, false},
                        {1, true, true},  {2, true, true},  {2, false, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE("profile " + std::to_string(k.profile) + (k.local ? " local" : " cloud"));
    Folder dir;
    ocpp_cs::Settings s;
    s.SECURITY.SECURITY_PROFILE = k.profile;
    s.OCPP_CS.LOCAL_INSTALLATION = k.local;
    s.SECURITY.PASSWORDS_PATH = "///" + (dir.path() / "own" / "passwords.db").string();
    s.TDB.PATH = "///" + (dir.path() / "tdb" / "transactions.db").string();
    auto store = ocpp_cs::make_password_store(s);
    ASSERT_EQ(store != nullptr, k.store);
    if (!store) {
      EXPECT_FALSE(fs::exists(dir.path()));
      continue;
    }
    sync(store->initialize());
    sync(store->set_digest("CP1", "d"));
    const auto url = k.local ? "sqlite:" + s.SECURITY.PASSWORDS_PATH : s.TDB.url();
    EXPECT_EQ(stored_digest(url, "CP1"), "d");
    EXPECT_EQ(fs::exists(dir.path() / "own"), k.local);
    EXPECT_EQ(fs::exists(dir.path() / "tdb"), !k.local);
  }
}

class PasswordApi : public ::testing::Test {
 protected:
  void start(int profile) {
    url_ = "sqlite:///" + (dir_.path() / "passwords.db").string();
    svc_.emplace([&](ocpp_cs::Settings& s) {
      s.SECURITY.SECURITY_PROFILE = profile;
      s.SECURITY.PASSWORDS_PATH = "///" + (dir_.path() / "passwords.db").string();
    });
  }
  HttpAnswer request(const std::string& target, const std::string& body = {}) {
    return http_request(svc_->http_port(), "POST", target, body, {{"Content-Type", "application/json"}});
  }

  Folder dir_;
  std::string url_;
  std::optional<ServiceRunner> svc_;
};

// Given passwords of 16 to 20 UTF-8 bytes (the white paper's bounds, whatever the character count)
// are taken, others refused as the API refuses any body; without one the service makes one of 20
// letters and digits and shows it only in the answer. The store holds a digest that the password
// (and nothing else) passes; the logs hold neither.
TEST_F(PasswordApi, SetChecksLengthsAndStoresDigests) {
  LogLines log;
  start(1);
  auto umlauts = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xbc";
    return s;
  };
  struct Case {
    std::string password;
    int status;
    const char* error_type;
  };
  const Case cases[] = {
      {std::string(16, 'a'), 200, nullptr},
      {std::string(20, 'b'), 200, nullptr},
      {umlauts(8), 200, nullptr},                      // 8 characters, 16 bytes
      {umlauts(10), 200, nullptr},                     // 20 bytes
      {"\xf0\x9f\x94\x91" + std::string(16, 'k'), 200, nullptr},  // a 4-byte character: 20 bytes
      {std::string(15, 'c'), 422, "string_too_short"},
      {std::string(21, 'd'), 422, "string_too_long"},
      {std::string(40, 'e'), 422, "string_too_long"},  // 40 characters, as was allowed before
      {umlauts(11), 422, "string_too_long"},           // 11 characters, 22 bytes
      {umlauts(7) + "x", 422, "string_too_short"},     // 15 bytes
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.password);
    const auto a = request("/set_charge_point_password/CP1", json::serialize(json::object{{"password", k.password}}));
    ASSERT_EQ(a.status, k.status) << a.body;
    const auto digest = stored_digest(url_, "CP1");
    ASSERT_TRUE(digest);
    if (k.error_type) {
      EXPECT_EQ(a.json().at("detail").at(0).at("type"), k.error_type);
      EXPECT_EQ(a.json().at("detail").at(0).at("loc"), json::parse(R"(["body","password"])"));
      EXPECT_FALSE(ocpp_cs::verify_secret_digest(*digest, k.password));
      continue;
    }
    EXPECT_EQ(a.json().at("success"), true);
    EXPECT_EQ(a.json().at("password"), nullptr);
    EXPECT_EQ(a.json().at("message"),
              "Password stored; the charge point is not connected, so it was not sent the AuthorizationKey.");
    EXPECT_TRUE(ocpp_cs::verify_secret_digest(*digest, k.password));
    EXPECT_FALSE(ocpp_cs::verify_secret_digest(*digest, k.password + "x"));
    EXPECT_FALSE(log.contains(k.password));
    EXPECT_FALSE(log.contains(*digest));
  }

  std::string shown[2];
  for (auto& password : shown) {
    const auto a = request("/set_charge_point_password/CP2", "{}");
    ASSERT_EQ(a.status, 200) << a.body;
    password = std::string(a.json().at("password").as_string());
    EXPECT_EQ(password.size(), 20u);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << password;
    EXPECT_TRUE(ocpp_cs::verify_secret_digest(*stored_digest(url_, "CP2"), password));
    EXPECT_FALSE(log.contains(password));
  }
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_EQ(stored_digest(url_, "CP1").has_value(), true);  // other ids untouched
  EXPECT_TRUE(log.contains("Password of charge point CP2 generated"));

  EXPECT_EQ(request("/delete_charge_point_password/CP2").json(),
            json::parse(R"({"success": true, "message": "Password removed.", "code": null})"));
  EXPECT_EQ(stored_digest(url_, "CP2"), std::nullopt);
  const auto again = request("/delete_charge_point_password/CP2");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), json::parse(R"({"detail": "Charge point 'CP2' has no password."})"));
  EXPECT_TRUE(stored_digest(url_, "CP1"));
}

// A connected charge point is sent its new password as AuthorizationKey (hex of the UTF-8 bytes);
// the answer says how it took it, and no log line holds the password in either form, not even
// at debug level.
TEST_F(PasswordApi, ConnectedChargePointGetsItsNewKey) {
  DebugLevel debug_lines;  // the secrets must stay out of the debug lines too
  LogLines log;
  start(1);
  const std::string first = "first-password-0001";
  ASSERT_EQ(request("/set_charge_point_password/CP1", json::serialize(json::object{{"password", first}})).status, 200);
  WsClient c;
  // Basic authentication as profile 1 asks: the charge point logs in with its password.
  const std::string basic = "Q1AxOmZpcnN0LXBhc3N3b3JkLTAwMDE=";  // "CP1:first-password-0001"
  ASSERT_TRUE(c.connect(svc_->ws_port(), "/ocpp/CP1", {"ocpp1.6"}, {{"Authorization", "Basic " + basic}}));
  auto boot = c.call("BootNotification", {{"chargePointVendor", "ABL"}, {"chargePointModel", "eMH3"}});
  ASSERT_EQ(boot.size(), 3u);
  serve_connection_setup(c);

  struct Case {
    std::string password;
    const char* status;
    std::string message;
    std::string stored;  // the password the current digest is of afterwards
  };
  const Case cases[] = {
      {"Grüße-aus-Köln", "Accepted", "Password stored and sent to the charge point as AuthorizationKey and accepted.",
       "Grüße-aus-Köln"},
      {"second-password-0002", "Rejected",
       "Password not changed: sent to the charge point as AuthorizationKey, which answered Rejected. The old password "
       "stays valid.",
       "Grüße-aus-Köln"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.password);
    const Responder respond = [&](const std::string& action, const json::object&) {
      return action == "ChangeConfiguration" ? Reply{{{"status", k.status}}} : Reply{};
    };
    const auto a = post(*svc_, c, "/set_charge_point_password/CP1",
                        json::serialize(json::object{{"password", k.password}}), respond, 1);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().at("message"), json::value(k.message));
    const auto* call = last_call(c, "ChangeConfiguration");
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)[3], json::value(json::object{{"key", "AuthorizationKey"}, {"value", hex_of(k.password)}}));
    EXPECT_TRUE(ocpp_cs::verify_secret_digest(*stored_digest(url_, "CP1"), k.stored));
    EXPECT_TRUE(log.contains("AuthorizationKey"));
    EXPECT_FALSE(log.contains(k.password));
    EXPECT_FALSE(log.contains(hex_of(k.password)));
  }
}

// Without passwords in use (profile 0 here) nothing is stored and no file made.
TEST_F(PasswordApi, WithoutPasswordsInUseBothAreRefused) {
  start(0);
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/set_charge_point_password/CP1", "{}"},
                                     {"/delete_charge_point_password/CP1", ""}}) {
    SCOPED_TRACE(target);
    const auto a = request(target, body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json().at("detail"),
              "Charge point passwords are used only with security profile 1 or 2; this service runs profile 0.");
  }
  EXPECT_FALSE(fs::exists(dir_.path()));
}
