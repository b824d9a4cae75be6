/*
 * Reduces a command's result, confirmation or error, to a status text or JSON object.
 */
#include "ocpp_cs/cp/commands.hpp"

#include <variant>

namespace ocpp_cs {

namespace json = boost::json;

// The view points into `r`, which must outlive it.
std::string_view result_status(const CommandResult& r) {
  if (!is_confirmation(r)) return {};
  const auto* s = confirmation(r).if_contains("status");
  return s && s->is_string() ? std::string_view(s->get_string()) : std::string_view{};
}

json::object result_json(const CommandResult& r) {
  return is_confirmation(r) ? confirmation(r) : std::get<CommandError>(r).fields;
}

}  // namespace ocpp_cs
