// The command family's one sequence: debug line, CALL, error policy, history record.
#include "base/logging.hpp"
#include "ocpp/errors.hpp"
#include "ocpp_cs/cp/chargepoint_commands.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {
std::string field_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? plain_text(TextValue(*v)) : std::string("None");
}

// The request line of the debug log, per method.
std::string request_line(Command c, const json::object& r) {
  switch (c) {
    case Command::cancel_reservation:
      return "REQUEST reservation_id: " + field_text(r, "reservation_id");
    case Command::change_availability:
      return "REQUEST connector_id: " + field_text(r, "connector_id") + " type: " + field_text(r, "type");
    case Command::change_configuration:
      // An authorization key is a charge point's password.
      return "REQUEST key: " + field_text(r, "key") + "value: " +
             (field_text(r, "key") == "AuthorizationKey" ? std::string("***") : field_text(r, "value"));
    case Command::get_configuration:
      return "REQUEST " + text_form(TextValue(json::value(r)));
    default:
      return "REQUEST ()";
  }
}

// The name a failed command goes by in its error line; one keeps the spelling operators' log
// filters know.
std::string_view error_name(const CommandInfo& info) {
  return info.id == Command::reserve_now ? "reserver_now" : info.name;
}

std::string error_text(const std::exception& e) {
  if (const auto* o = dynamic_cast<const ocpp::OcppError*>(&e))
    return o->code() + ": " + o->description() + ", " + text_form(TextValue(json::value(o->details())));
  return std::string("ValidationError: ") + e.what();
}
}  // namespace

asio::awaitable<CommandResult> Commands::command(Command c, json::object request,
                                                    std::optional<TextValue> record_request) {
  const CommandInfo& info = command_info(c);
  const std::string_view action = info.action;
  LOG_DEBUG(cp_log(), "%s", request_line(c, request));
  std::optional<CommandError> caught;
  json::object answer;
  // A charge point's new authorization key is its password, which no log may hold.
  std::optional<json::object> shown;
  if (c == Command::change_configuration && field_text(request, "key") == "AuthorizationKey") {
    shown = request;
    (*shown)["value"] = "***";
  }
  try {
    answer = co_await session_.call(action, request, std::move(shown));
  } catch (const ocpp::OcppError& e) {
    // These answers are the charge point's word on the command; every other code is a failure
    // of the exchange and goes to the caller.
    const bool handed_back = dynamic_cast<const ocpp::UnknownCallErrorCodeError*>(&e) != nullptr ||
                             e.code() == "GenericError" || e.code() == "NotImplemented" ||
                             e.code() == "OccurenceConstraintViolation";
    if (!handed_back) throw;
    caught = CommandError{e.fields()};
    LOG_ERROR(cp_log(), "Exception in %s: %s", error_name(info), error_text(e));
  } catch (const ocpp::ValidationError& e) {
    caught = CommandError{};
    LOG_ERROR(cp_log(), "Exception in %s: %s", error_name(info), error_text(e));
  }
  if (caught) co_return *caught;
  if (c == Command::cancel_reservation)
    if (const auto* s = answer.if_contains("status")) LOG_DEBUG(cp_log(), "status %s", *s);
  if (c != Command::clear_cache) {
    if (services_.history->enabled()) {
      TextValue req = record_request ? std::move(*record_request) : TextValue(json::value(request));
      TextValue res = TextValue(json::value(answer));
      co_await services_.history->record(state_.infra_id, std::string(action), std::move(req), std::move(res));
    }
  }
  co_return answer;
}

}  // namespace ocpp_cs
