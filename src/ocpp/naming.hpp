#pragma once
// OCPP field names travel in camelCase; the system works with their snake_case forms.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace ocpp {

// connectorId -> connector_id, chargeBoxSerialNumber -> charge_box_serial_number.
std::string camel_to_snake(std::string_view name);
void append_snake_case(std::string& out, std::string_view name);
// connector_id -> connectorId, cs_charging_profiles -> csChargingProfiles.
std::string snake_to_camel(std::string_view name);

// Copies with every object key (at any depth, inside lists too) renamed; values are unchanged.
// The copy lives in `sp` (default: the default resource).
boost::json::object to_snake_case(const boost::json::object& o, boost::json::storage_ptr sp = {});
boost::json::object to_camel_case(const boost::json::object& o);
boost::json::value to_snake_case(const boost::json::value& v);
boost::json::value to_camel_case(const boost::json::value& v);

// Writes `o` as compact JSON with every key renamed to camelCase, without building the renamed
// copy first. Numbers and texts are written exactly as ocpp_cs::dump_json writes them.
void append_camel_json(std::string& out, const boost::json::object& o);

}  // namespace ocpp
