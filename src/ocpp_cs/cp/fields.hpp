#pragma once
// Fields of a request as the handlers read them (snake_case keys, already checked by the schema).
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ocpp_cs {

// The text at `key`, or nothing when it is absent or not a text.
inline std::optional<std::string> optional_text(const boost::json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

}  // namespace ocpp_cs
