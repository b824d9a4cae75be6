// "Security": the passwords with which charge points log in (HTTP Basic authentication of the
// WebSocket handshake). Only salted digests are kept; a password the service generates is shown
// in the answer once and nowhere else, and no password or digest reaches a log.
#include <boost/algorithm/hex.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "model/backend/responses.hpp"
#include "ocpp/errors.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/database/passwords.hpp"
#include "base/logging.hpp"
#include "base/secret_digest.hpp"
#include "base/task.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;

// The bounds of a Basic authentication password in the OCPP security white paper, in UTF-8 bytes:
// the charge point's AuthorizationKey holds them hex-encoded, at most 40 hex digits.
inline constexpr std::size_t kPasswordMinBytes = 16;
inline constexpr std::size_t kPasswordMaxBytes = 20;
inline constexpr std::size_t kGeneratedPasswordLength = 20;

struct SetChargePointPassword {
  std::optional<std::string> password;
  static constexpr model::FieldNote field_notes[] = {
      {.name = "password",
       .description = "16 to 20 bytes of UTF-8; left out, the service generates one of 20 letters and digits "
                      "and shows it in the answer, this once"},
  };
};
OC_RECORD_NAMED(SetChargePointPassword, "SetChargePointPasswordRequest", (), (password))

struct ChargePointPasswordSet {
  bool success = false;
  std::string message;
  std::optional<std::string> password;
  static constexpr model::FieldNote field_notes[] = {
      {.name = "message", .description = "Whether the charge point was sent its new AuthorizationKey, and its answer"},
      {.name = "password", .description = "The generated password (shown only here), null for a given one"},
  };
};
OC_RECORD_NAMED(ChargePointPasswordSet, "SetChargePointPasswordResponse", (), (success, message, password))

namespace {

std::any read_password_body(const json::value& body) {
  SetChargePointPassword read;
  try {
    read = model::from_json<SetChargePointPassword>(body);
  } catch (const model::ReadError& e) {
    throw net::RequestValidationError(e.detail({"body"}));
  }
  if (read.password && read.password->size() < kPasswordMinBytes)
    throw net::RequestValidationError(
        {"body", "password"}, "String should have at least " + std::to_string(kPasswordMinBytes) + " bytes",
        "string_too_short");
  if (read.password && read.password->size() > kPasswordMaxBytes)
    throw net::RequestValidationError(
        {"body", "password"}, "String should have at most " + std::to_string(kPasswordMaxBytes) + " bytes",
        "string_too_long");
  return read;
}

// The request schema with the bounds, in characters as JSON Schema counts them: a text within them
// may still be refused for its UTF-8 length.
json::object password_body_ref(net::Router& router) {
  model::SchemaRegistry reg;
  auto ref = reg.ref<SetChargePointPassword>();
  for (const auto& kv : reg.components()) {
    json::value schema = kv.value();
    if (kv.key() == "SetChargePointPasswordRequest") {
      auto& password = schema.at("properties").at("password").as_object();
      password["minLength"] = static_cast<std::int64_t>(kPasswordMinBytes / 4);
      password["maxLength"] = static_cast<std::int64_t>(kPasswordMaxBytes);
    }
    router.add_component_schema(std::string(kv.key()), std::move(schema));
  }
  return ref;
}

net::Response no_password_store(const ApiServices& s) {
  return net::Response::json_body(
      json::object{{"detail", "Charge point passwords are used only with security profile 1 or 2; this service runs "
                              "profile " + std::to_string(s.sessions->settings.SECURITY.SECURITY_PROFILE) + "."}},
      409);
}

// The form the key takes in ChangeConfiguration: the password's UTF-8 bytes in lowercase hex.
std::string authorization_key(const std::string& password) { return boost::algorithm::hex_lower(password); }

std::shared_ptr<ChargePoint> connected_session(const ChargePointRegistry& registry, const std::string& ocpp_id) {
  for (auto& cp : registry.sessions())
    if (cp->id == ocpp_id) return cp;
  return nullptr;
}

// What came of sending a charge point its new key.
struct KeySent {
  enum Outcome { accepted, refused, unknown } outcome = unknown;
  std::string text;
};

// Sends a connected charge point its new key; says what came of it.
asio::awaitable<KeySent> send_authorization_key(std::shared_ptr<ChargePoint> cp, std::string password) {
  messages::ChangeConfigurationRequest request{"AuthorizationKey", authorization_key(password)};
  // The history record keeps that the key changed, not the key.
  TextValue recorded(json::value(json::object{{"key", "AuthorizationKey"}, {"value", "***"}}));
  const KeySent error_answer{KeySent::refused,
                             "sent to the charge point as AuthorizationKey, which answered with an error."};
  KeySent sent;
  try {
    auto sending = cp->send(std::move(request), std::move(recorded));
    const auto result = co_await std::move(sending);
    if (!is_confirmation(result)) {
      sent = error_answer;
    } else if (result_status(result) == "Accepted") {
      sent = {KeySent::accepted, "sent to the charge point as AuthorizationKey and accepted."};
    } else {
      sent = {KeySent::refused, "sent to the charge point as AuthorizationKey, which answered " +
                                    std::string(result_status(result)) + "."};
    }
  } catch (const ocpp::OcppError&) {
    // A CALLERROR: the charge point has read the key and not taken it.
    sent = error_answer;
  } catch (const std::exception& e) {
    // No answer: the charge point may have taken the key all the same.
    sent = {KeySent::unknown, "not delivered to the charge point as AuthorizationKey: " + std::string(e.what())};
  }
  co_return sent;
}

asio::awaitable<net::Response> set_password(const ApiServices& s, net::Request& req) {
  if (!s.sessions->passwords) co_return no_password_store(s);
  const std::string ocpp_id = req.path_param("ocpp_id");
  auto body = std::any_cast<SetChargePointPassword>(req.model);
  const bool generated = !body.password;
  const std::string password = generated ? random_password(kGeneratedPasswordLength) : std::move(*body.password);
  auto digesting = s.sessions->digests->make(password);
  std::string digest = co_await std::move(digesting);
  auto& passwords = *s.sessions->passwords;

  ChargePointPasswordSet answer;
  auto cp = connected_session(s.registry(), ocpp_id);
  if (!cp) {
    auto storing = passwords.set_digest(ocpp_id, std::move(digest));
    co_await std::move(storing);
    LOG_INFO(api_log(), "Password of charge point %s %s", ocpp_id, generated ? "generated" : "set");
    answer.success = true;
    if (generated) answer.password = password;
    answer.message = "Password stored; the charge point is not connected, so it was not sent the AuthorizationKey.";
    co_return net::Response::json_body(model::to_api_json(answer));
  }

  // A connected charge point keeps its old password until it has taken the new one: refused, it
  // would otherwise be locked out at its next connection. The new one admits it from now on, as
  // the charge point may reconnect with it before its answer is handled.
  auto offering = passwords.offer(ocpp_id, digest);
  co_await std::move(offering);
  auto sending = send_authorization_key(std::move(cp), password);
  const KeySent sent = co_await std::move(sending);
  LOG_INFO(api_log(), "New password of charge point %s %s", ocpp_id, sent.text);
  switch (sent.outcome) {
    case KeySent::accepted: {
      auto accepting = passwords.accepted(ocpp_id, digest);
      co_await std::move(accepting);
      LOG_INFO(api_log(), "Password of charge point %s %s; the old one admits it until it logs in with the new one",
               ocpp_id, generated ? "generated" : "set");
      answer.success = true;
      if (generated) answer.password = password;
      answer.message = "Password stored and " + sent.text;
      break;
    }
    case KeySent::refused: {
      auto withdrawing = passwords.withdraw(ocpp_id, digest);
      co_await std::move(withdrawing);
      answer.message = "Password not changed: " + sent.text + " The old password stays valid.";
      break;
    }
    case KeySent::unknown:
      // Kept beside the old one: a charge point that took the key without its answer arriving
      // logs in with it, and that ends the old one.
      if (generated) answer.password = password;
      answer.message = "Password not changed: " + sent.text +
                       ". The old password stays valid; the new one admits the charge point too, in case it took it.";
      break;
  }
  co_return net::Response::json_body(model::to_api_json(answer));
}

asio::awaitable<void> end_session(std::shared_ptr<ChargePoint> cp, std::string reason) {
  try {
    co_await cp->connection()->close(1008, std::move(reason));
  } catch (const std::exception&) {
    // Gone already: nothing left to end.
  }
}

asio::awaitable<net::Response> delete_password(const ApiServices& s, net::Request& req) {
  if (!s.sessions->passwords) co_return no_password_store(s);
  const std::string ocpp_id = req.path_param("ocpp_id");
  auto removing = s.sessions->passwords->remove(ocpp_id);
  const bool removed = co_await std::move(removing);
  if (!removed)
    co_return net::Response::json_body(
        json::object{{"detail", "Charge point '" + ocpp_id + "' has no password."}}, 404);
  LOG_INFO(api_log(), "Password of charge point %s removed", ocpp_id);
  // A session let in with the password it no longer has ends: its next connection must log in.
  // The answer does not wait for the closing handshake, which takes as long as the charge point.
  if (auto cp = connected_session(s.registry(), ocpp_id); cp && cp->connection() && !cp->connection()->is_closed()) {
    LOG_INFO(api_log(), "Closing the connection of charge point %s: its password was removed", ocpp_id);
    spawn_detached(co_await asio::this_coro::executor, end_session(std::move(cp), "password removed"),
                   "close_session_without_password");
  }
  model::backend::responses::StandardResponse answer;
  answer.success = true;
  answer.message = "Password removed.";
  co_return net::Response::json_body(model::to_api_json(answer));
}

}  // namespace

std::vector<net::Route> security_routes(net::Router& router, const ApiServices& s) {
  net::Route set;
  set.method = "POST";
  set.path = "/set_charge_point_password/{ocpp_id}";
  set.summary =
      "Set Charge Point Password (sent to the charge point as AuthorizationKey when it is connected, whose old "
      "password then stays valid until it logs in with the new one, or for good when it refuses the key; 409 when "
      "the security profile uses no passwords)";
  set.body_schema = password_body_ref(router);
  set.body_reader = read_password_body;
  set.response_schema = model_ref<ChargePointPasswordSet>(router);
  // The node that holds the charge point stores the password and sends it the new key.
  set.affinity = ocpp_id_param("ocpp_id");
  set.handler = bound(s, set_password);

  net::Route remove;
  remove.method = "POST";
  remove.path = "/delete_charge_point_password/{ocpp_id}";
  remove.summary =
      "Delete Charge Point Password (ends the charge point's session; 404 when it has none; 409 when the security "
      "profile uses no passwords)";
  remove.response_schema = model_ref<model::backend::responses::StandardResponse>(router);
  // The node that holds the charge point ends its session.
  remove.affinity = ocpp_id_param("ocpp_id");
  remove.handler = bound(s, delete_password);
  return {set, remove};
}

}  // namespace ocpp_cs::api
