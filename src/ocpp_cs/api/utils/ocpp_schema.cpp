/*
 * Turns the embedded OCPP schemas into snake_case components for the API description, and builds
 * the readers that check request bodies. The description side looks a schema up by stem, rewrites
 * it recursively and registers it with its definitions. The reader side converts nothing: it
 * checks against the snake_case schema that the schema registry already holds.
 */
#include "ocpp_cs/api/utils/ocpp_schema.hpp"

#include <boost/json/parse.hpp>

#include <stdexcept>
#include <string>

#include "ocpp/naming.hpp"
#include "ocpp/schema_registry.hpp"
#include "ocpp/schemas.hpp"

namespace ocpp_cs::api {

namespace json = boost::json;

namespace {

// The keywords kept from the published schemas. "$schema", "$id" and "definitions" stay behind: an
// "$id" would move the base of every reference inside the component, and the definitions become
// components of their own.
bool is_openapi_keyword(std::string_view k) {
  // A keyword missing here is dropped silently together with everything below it.
  for (std::string_view w : {"type", "properties", "required", "additionalProperties", "enum", "title", "maxLength",
                             "minLength", "format", "items", "$ref", "multipleOf", "minimum", "maximum",
                             "minItems", "maxItems", "pattern", "description"})
    if (k == w) return true;
  return false;
}

// "Reset" becomes "ResetRequest", while "ResetResponse" stays as it is.
std::string component_name(std::string_view stem) {
  const bool response = stem.ends_with("Response");
  return std::string(stem) + (response ? "" : "Request");
}

// The schema with snake_case property names and references into the components.
json::value convert(const json::value& node, const std::string& def_prefix) {
  if (const auto* a = node.if_array()) {
    json::array out;
    for (const auto& x : *a) out.push_back(convert(x, def_prefix));
    return out;
  }
  const auto* o = node.if_object();
  if (!o) return node;
  json::object out;
  for (const auto& kv : *o) {
    const std::string_view key = kv.key();
    if (!is_openapi_keyword(key)) continue;
    // The keys in here are field names, not keywords, so they bypass the keyword filter, which
    // would drop nearly all of them.
    if (key == "properties" && kv.value().is_object()) {
      json::object props;
      for (const auto& p : kv.value().as_object())
        props[ocpp::camel_to_snake(p.key())] = convert(p.value(), def_prefix);
      out[key] = std::move(props);
    } else if (key == "required" && kv.value().is_array()) {
      // Renamed the same way as the properties; otherwise the schema would require fields it does
      // not describe.
      json::array req;
      for (const auto& r : kv.value().as_array())
        req.push_back(r.is_string() ? json::value(json::string(ocpp::camel_to_snake(r.as_string()))) : r);
      out[key] = std::move(req);
    } else if (key == "$ref" && kv.value().is_string()) {
      // With the prefix "ResetRequest_", "#/definitions/X" becomes
      // "#/components/schemas/ResetRequest_X"; other references pass unchanged.
      std::string ref(kv.value().as_string());
      constexpr std::string_view kDefs = "#/definitions/";
      if (ref.starts_with(kDefs)) ref = "#/components/schemas/" + def_prefix + ref.substr(kDefs.size());
      out[key] = ref;
    } else if (key == "additionalProperties" || key == "items") {
      // Either may hold something other than a schema object, such as "additionalProperties":
      // false, which is copied as is.
      out[key] = kv.value().is_object() ? convert(kv.value(), def_prefix) : kv.value();
    } else {
      // Enum values land here and keep their published spelling: only field names change case.
      out[key] = kv.value();
    }
  }
  return out;
}

json::value source_schema(std::string_view stem) {
  for (const auto& [name, text] : ocpp::schemas::all())
    if (name == stem) return json::parse(text);
  throw std::invalid_argument("no OCPP schema " + std::string(stem));
}

}  // namespace

// Definitions are registered under the message's own prefix, so equally named definitions of two
// messages do not collide. An unknown stem throws std::invalid_argument.
json::object ocpp_payload_ref(net::Router& router, std::string_view stem) {
  const std::string name = component_name(stem);
  const std::string def_prefix = name + "_";
  const auto doc = source_schema(stem);
  if (const auto* defs = doc.as_object().if_contains("definitions"); defs && defs->is_object())
    for (const auto& d : defs->as_object())
      router.add_component_schema(def_prefix + std::string(d.key()), convert(d.value(), def_prefix));
  auto schema = convert(doc, def_prefix);
  schema.as_object()["title"] = name;
  router.add_component_schema(name, std::move(schema));
  return {{"$ref", "#/components/schemas/" + name}};
}

// The action is looked up when the reader is built, so an unknown one throws here and not at the
// first request. The reader keeps a bare pointer into the registry singleton.
net::BodyReader ocpp_payload_reader(std::string_view action) {
  const auto* schemas = ocpp::SchemaRegistry::instance().find(action);
  if (!schemas || !schemas->request_snake) throw std::invalid_argument("no OCPP action " + std::string(action));
  const auto* schema = schemas->request_snake;
  return [schema](const json::value& body) -> std::any {
    if (!body.is_object())
      throw net::RequestValidationError({json::value("body")}, "Input should be a valid dictionary", "dict_type");
    if (auto v = ocpp::SchemaRegistry::check(*schema, body))
      throw net::RequestValidationError({json::value("body")}, v->message, "value_error");
    return body.as_object();
  };
}

}  // namespace ocpp_cs::api
