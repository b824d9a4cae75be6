#pragma once
// Header values that carry credentials, masked as "***" wherever headers are shown: request
// logs, history records and configuration errors.
#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace ocpp_cs {

bool is_credential_header(std::string_view name);

boost::json::object redact_headers(const boost::json::object& headers);

// A text meant as a mapping of headers, read or not (a configuration value with a typo): the
// value after each credential name, up to the next "," or closing bracket, becomes "***".
std::string redact_header_text(std::string_view text);

}  // namespace ocpp_cs
