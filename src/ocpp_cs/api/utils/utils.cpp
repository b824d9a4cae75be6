#include "ocpp_cs/api/utils/utils.hpp"

#include <charconv>
#include <regex>
#include <stdexcept>

#include "ocpp_cs/globals.hpp"
#include "ocpp_cs/utils/logging.hpp"

namespace ocpp_cs::api {

bool is_cp_connected(const std::string& infra_id) {
  if (chargepoints().contains(infra_id)) return true;
  LOG_ERROR(log::get("ocpp_cs.api"), "Could not find connected CP with ID: %s", infra_id);
  return false;
}

model::backend::responses::StandardResponse create_response_cp_not_connected(std::int64_t code, std::string message) {
  model::backend::responses::StandardResponse r;
  r.success = false;
  r.code = code;
  r.message = std::move(message);
  return r;
}

EvseId split_evse_id(std::string_view evse_id) {
  const auto star = evse_id.rfind('*');
  if (star == std::string_view::npos)
    throw std::invalid_argument("EVSE id without '*': '" + std::string(evse_id) + "'");
  std::string_view part = evse_id.substr(star + 1);
  // Whole decimal numbers only, as written by people: surrounding blanks and a sign are fine.
  while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
  while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  int connector = 0;
  const auto* end = part.data() + part.size();
  auto [p, ec] = std::from_chars(part.data(), end, connector);
  if (part.empty() || ec != std::errc() || p != end)
    throw std::invalid_argument("invalid literal for int() with base 10: '" +
                                std::string(evse_id.substr(star + 1)) + "'");
  return {std::string(evse_id.substr(0, star + 1)), connector};
}

std::optional<double> extract_limit(std::string_view data) {
  static const std::regex pattern(R"(value=([-+]?(\d+([.,]\d*)?|[.,]\d+)([eE][-+]?\d+)?))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(data.begin(), data.end(), m, pattern)) return std::nullopt;
  std::string number = m[1].str();
  for (auto& c : number)
    if (c == ',') c = '.';
  // strtod reads the forms the pattern admits (".5", "5.", "1e1"); it follows the C locale,
  // which the service never changes.
  return std::strtod(number.c_str(), nullptr);
}

}  // namespace ocpp_cs::api
