#pragma once
// Pieces every endpoint group shares: the connection check, the not-connected answer, EVSE ids,
// the limit inside an ABL data text, and the component schemas of the answer records.
#include <boost/json/object.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/backend/responses.hpp"
#include "model/json_mapping.hpp"
#include "net/router.hpp"
#include "ocpp_cs/registry.hpp"

namespace ocpp_cs::api {

inline constexpr std::string_view kNotConnectedMessage =
    "The infrastructure you tried to reach is offline (=not connected to the CS)";

// True when a session is registered under `infra_id`; otherwise logs the miss at error level.
bool is_cp_connected(const ChargePointRegistry& registry, const std::string& infra_id);

model::backend::responses::StandardResponse create_response_cp_not_connected(
    std::int64_t code = 300, std::string message = std::string(kNotConnectedMessage));

// The not-connected answer (status 400) written as the endpoint's own answer record `T`, so that
// the fields it adds to the common answer appear as null.
template <class T = model::backend::responses::StandardResponse>
net::Response not_connected_response() {
  auto base = create_response_cp_not_connected();
  T answer{};
  static_cast<model::backend::responses::StandardResponse&>(answer) = base;
  return net::Response::json_body(model::to_api_json(answer), 400);
}

// "X1*2" -> {"X1*", 2}: split at the last "*". A connector part that is not a whole number (or
// an id without "*") throws std::invalid_argument, which the API answers with status 500.
struct EvseId {
  std::string infra_id;
  int connector_id = 0;
};
EvseId split_evse_id(std::string_view evse_id);

// The JSON object of an answer, whether held as JSON or as text (another node's); empty when it is
// not one.
boost::json::object json_answer(const net::Response& res);

// Route affinities: which charge point a request is for, so that a cluster can pass it to the node
// that holds it. An id that cannot be read leaves the request to this node (which answers as
// it always does).
using Affinity = std::function<std::optional<std::string>(const net::Request&)>;
Affinity infra_id_param(std::string name);   // "/reset/{infra_id}"
Affinity evse_id_param(std::string name);    // "/get_evse_values/{evse_id}": "X1*2" is for "X1*"
Affinity ocpp_id_param(std::string name);    // the id of the handshake's path, not the infrastructure id
Affinity infra_id_in_body(std::string field);

// The number after the first "value=" in an ABL data text ("logicalid=g;value=7,5" -> 7.5), a ","
// read as the decimal point; absent when there is none.
std::optional<double> extract_limit(std::string_view data);

// "$ref" to the component schema of record T, registering it (and the records it refers to) with
// the router's description.
template <class T>
boost::json::object model_ref(net::Router& router) {
  model::SchemaRegistry reg;
  auto ref = reg.ref<T>();
  for (const auto& kv : reg.components()) router.add_component_schema(std::string(kv.key()), kv.value());
  return ref;
}

// Reads the body into record T; a body that does not fit becomes the 422 answer.
template <class T>
net::BodyReader model_reader() {
  return [](const boost::json::value& body) -> std::any {
    try {
      return model::from_json<T>(body);
    } catch (const model::ReadError& e) {
      throw net::RequestValidationError(e.detail(std::vector<model::LocItem>{std::string("body")}));
    }
  };
}

}  // namespace ocpp_cs::api
