#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/loggers.hpp"

#include <boost/json/parse.hpp>

#include "ocpp_cs/cluster/fleet.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "ocpp_cs/registry.hpp"
#include "base/logging.hpp"

namespace ocpp_cs::api {

bool is_cp_connected(const ChargePointRegistry& registry, const std::string& infra_id) {
  if (registry.contains(infra_id)) return true;
  LOG_ERROR(api_log(), "Could not find connected CP with ID: %s", infra_id);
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

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_from(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// The length of the number at the start of `s` in the form
// [-+]? (digits ([.,] digits?)? | [.,] digits) ([eE] [-+]? digits)?, or 0 when there is none.
// One pass, no backtracking beyond the exponent: outside input of any length is read in linear time.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const std::size_t int_end = digits_from(s, i);
  if (int_end > i) {
    i = int_end;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) i = digits_from(s, i + 1);
  } else {
    if (i >= s.size() || (s[i] != '.' && s[i] != ',')) return 0;
    const std::size_t frac_end = digits_from(s, i + 1);
    if (frac_end == i + 1) return 0;
    i = frac_end;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < s.size() && (s[e] == '-' || s[e] == '+')) ++e;
    const std::size_t exp_end = digits_from(s, e);
    if (exp_end > e) i = exp_end;  // an "e" without digits is not part of the number
  }
  return i;
}

}  // namespace

std::optional<double> extract_limit(std::string_view data) {
  constexpr std::string_view key = "value=";
  for (std::size_t at = data.find(key); at != std::string_view::npos; at = data.find(key, at + 1)) {
    const std::string_view rest = data.substr(at + key.size());
    const std::size_t n = number_length(rest);
    if (n == 0) continue;
    std::string number(rest.substr(0, n));
    for (auto& c : number)
      if (c == ',') c = '.';
    // strtod reads every form admitted above (".5", "5.", "1e1"); it follows the C locale, which
    // the service never changes. A number beyond double's range is no usable limit.
    const double v = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

boost::json::object json_answer(const net::Response& res) {
  if (!res.raw) return res.json.is_object() ? res.json.get_object() : boost::json::object{};
  boost::system::error_code ec;
  auto value = boost::json::parse(*res.raw, ec);
  return !ec && value.is_object() ? std::move(value.get_object()) : boost::json::object{};
}

Affinity infra_id_param(std::string name) {
  return [name = std::move(name)](const net::Request& req) -> std::optional<std::string> {
    return cluster::infra_key(req.path_param(name));
  };
}

Affinity evse_id_param(std::string name) {
  return [name = std::move(name)](const net::Request& req) -> std::optional<std::string> {
    try {
      return cluster::infra_key(split_evse_id(req.path_param(name)).infra_id);
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  };
}

Affinity ocpp_id_param(std::string name) {
  return [name = std::move(name)](const net::Request& req) -> std::optional<std::string> {
    return cluster::ocpp_id_key(req.path_param(name));
  };
}

Affinity infra_id_in_body(std::string field) {
  return [field = std::move(field)](const net::Request& req) -> std::optional<std::string> {
    boost::system::error_code ec;
    const auto body = boost::json::parse(req.body, ec);
    if (ec || !body.is_object()) return std::nullopt;
    const auto* id = body.get_object().if_contains(field);
    if (!id || !id->is_string()) return std::nullopt;
    return cluster::infra_key(id->get_string());
  };
}

}  // namespace ocpp_cs::api
