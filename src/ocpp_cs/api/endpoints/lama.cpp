// "LAMA": load management of whole EVSE groups, each guarded by its secret.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <stdexcept>

#include "model/backend/lama/requests.hpp"
#include "model/backend/lama/responses.hpp"
#include "ocpp_cs/api/dependencies/lama_group.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/lama_groups.hpp"
#include "base/logging.hpp"
#include "base/text_form.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;
namespace lama = model::backend::lama;

namespace {

// An EVSE id split into its charge point and connector. infra_id keeps a trailing '*', the form in
// which the registry is asked.
struct EvseRef {
  std::string infra_id;
  int connector_id = 0;
};

// "X*Y*3" -> ("X*Y*", 3); "X" -> ("X*", X read as a number). A connector part that is not a
// decimal integer fails the request.
EvseRef split_evse_id(const std::string& evse_id) {
  // The last '*' separates the connector, so earlier ones stay in the charge point's id: "A*B*C*2"
  // gives "A*B*C*" and 2.
  const auto pos = evse_id.rfind('*');
  EvseRef ref;
  std::string_view number = evse_id;
  if (pos == std::string::npos) {
    ref.infra_id = evse_id + "*";
  } else {
    ref.infra_id = evse_id.substr(0, pos) + "*";
    number = std::string_view(evse_id).substr(pos + 1);
  }
  // Trimmed separately from number, which keeps the text as given for the error message. Thus "X*
  // 3 " still reads as connector 3.
  std::string_view digits = number;
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign, so one is removed first: "+3" reads as 3.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The number must use up the whole text: "3a" stops at the letter and is refused, as are an
  // empty connector part ("X*") and a value too large for an int.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref.connector_id);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(number) + "'");
  return ref;
}

// Writes ids as a bracketed, quoted list for the warning text: A*1 and A*2 become ['A*1', 'A*2'],
// and no ids become [].
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", '" : "'") + ids[i] + "'";
  return out + "]";
}

// Reads the typed body inside the handler rather than in the route's body reader, so the group
// check can come first. A body that does not fit T leaves as a validation error.
template <class T>
T read_body(const net::Request& req) {
  try {
    return model::from_json<T>(req.json);
  } catch (const model::ReadError& e) {
    throw net::RequestValidationError(e.detail({"body"}));
  }
}

// Converts a typed response to JSON that the handlers can still extend with merged lists before
// sending.
json::value answer(const auto& response) { return model::to_api_json(response); }

// The other nodes of a cluster, asked the same; empty on a single node and for a request another
// node passed on (each node answers for its own charge points only).
asio::awaitable<std::vector<json::object>> other_nodes(const ApiServices& s, const net::Request& req) {
  std::vector<json::object> answers;
  auto* fleet = s.sessions->fleet.get();
  // The forwarded test ends the round: the node asked first asks the others, and they do not ask
  // again.
  if (!fleet || req.forwarded) co_return answers;
  const auto others = co_await fleet->ask_other_nodes(req);
  for (const auto& res : others) answers.push_back(json_answer(res));
  co_return answers;
}

// A missing "success", or one that is not a boolean, counts as failure.
bool succeeded(const json::object& answer) {
  const auto* ok = answer.if_contains("success");
  return ok && ok->is_bool() && ok->get_bool();
}

json::array text_array(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.push_back(json::string(t));
  return a;
}

// The texts of a list in another node's answer.
std::set<std::string> text_set(const json::object& answer, std::string_view key) {
  // A missing key or a value that is not an array gives an empty set, and entries that are not
  // strings are skipped.
  std::set<std::string> out;
  if (const auto* ids = answer.if_contains(key); ids && ids->is_array())
    for (const auto& id : ids->get_array())
      if (id.is_string()) out.insert(std::string(id.get_string()));
  return out;
}

// Every node keeps its own copy of the groups: a fetch asked of one is made by all.
asio::awaitable<net::Response> fetch_group_info(const ApiServices& s, net::Request& req) {
  // This node fetches first and asks the others afterwards, also when its own fetch failed, so
  // they still refresh their copies.
  const GroupsFetch outcome = co_await fetch_lama_groups_from_backend(*s.sessions);
  bool fetched = outcome == GroupsFetch::fetched;
  const auto others = co_await other_nodes(s, req);
  // One node without success makes the whole answer a failure; the loop can turn the flag to false
  // but not back to true.
  for (const auto& other : others) fetched = fetched && succeeded(other);
  model::backend::responses::StandardResponse res;
  res.success = fetched;
  // The file copy may be days old: a restore is not a fetch, though the table is in use.
  if (outcome == GroupsFetch::from_file)
    res.message = "Unable to fetch groups: the backend did not answer, the groups were restored from the file copy.";
  else
    res.message = fetched ? "Groups fetched successfully." : "Unable to fetch groups.";
  co_return net::Response::json_body(answer(res));
}

// Checks the group secret, then the body, then looks the group up in this node's copy of the
// table. An empty table is fetched first; a filled one is used as it stands.
asio::awaitable<net::Response> get_group_info(const ApiServices& s, net::Request& req) {
  auto check = check_lama_group(s.lama_groups(), req);
  auto refused = co_await std::move(check);
  if (refused) co_return std::move(*refused);
  // The result is dropped on purpose: the call is there to refuse a body that does not fit the
  // request type.
  read_body<lama::requests::GetGroupInfo>(req);
  const std::string group_id = req.path_param("group_id");
  LOG_INFO(api_log(), "API Get Group Info");
  // The outcome is not examined, because the lookup below answers for both cases: after a failed
  // fetch the group is simply not found.
  if (s.lama_groups().table().groups.empty()) co_await fetch_lama_groups(*s.sessions);
  // Points into the shared table, so it is taken after the last co_await. A wait added below this
  // line could let a refresh replace the table under the pointer.
  const auto* group = s.lama_groups().table().groups.find(group_id);
  lama::responses::GetGroupInfo res;
  if (!group) {
    const std::string text = "Group ID '" + group_id + "' not found.";
    LOG_ERROR(api_log(), "%s", text);
    res.success = false;
    res.message = text;
    co_return net::Response::json_body(answer(res));
  }
  LOG_DEBUG(api_log(), "%s", "Group ID '" + group_id + "' found in LAMA groups.");
  LOG_DEBUG(api_log(), "%s", dump_json(json::object{{"evse_ids", model::to_api_json(group->evse_ids)}}, kPyJson));
  res.success = true;
  res.message = "Group info successfully retrieved.";
  res.evse_ids = group->evse_ids;
  co_return net::Response::json_body(answer(res));
}

// Works in three stages: a limit for each requested EVSE, then a static group limit for each
// charge point concerned, then a merge with the other nodes' results. A forwarded request stops
// before the merge and returns its partial lists.
asio::awaitable<net::Response> set_limits(const ApiServices& s, net::Request& req) {
  auto check = check_lama_group(s.lama_groups(), req);
  auto refused = co_await std::move(check);
  if (refused) co_return std::move(*refused);
  const auto body = read_body<lama::requests::SetLimits>(req);
  const std::string group_id = req.path_param("group_id");
  // A copy: a refresh may replace the table while the commands are on their way.
  const lama::GroupInfo group = s.lama_groups().table().groups.at(group_id);
  const std::string limits_text = text_form(model::to_tvalue(body.limits));
  LOG_DEBUG(api_log(), "%s", "API Set Limits for group " + group_id + " - " + limits_text);

  // not_taken: the charge point answered, but not Accepted (or an error, or nothing in time).
  std::vector<std::string> not_connected, not_in_group, not_taken, request_infra_ids;
  // The limits are sent one after another, each waiting for its charge point's result before the
  // next begins.
  for (const auto& [evse_id, limit] : body.limits) {
    const auto ref = split_evse_id(evse_id);
    // Kept without duplicates, in request order: limits for X*Y*1 and X*Y*2 note X*Y* once, so the
    // second loop handles that charge point once. Ids from outside the group get in here too and
    // are filtered out below.
    if (std::find(request_infra_ids.begin(), request_infra_ids.end(), ref.infra_id) == request_infra_ids.end())
      request_infra_ids.push_back(ref.infra_id);
    LOG_DEBUG(api_log(), "Setting limit for EVSE ID: %s", evse_id);
    // Membership is tested before the connection, so an EVSE of another group is reported as such
    // and receives nothing.
    if (group.contains_evse_ids(evse_id)) {
      if (is_cp_connected(s.registry(), ref.infra_id)) {
        // Nothing suspends between the connection check and this lookup, so both see the same
        // registry state.
        auto cp = s.registry().find(ref.infra_id);
        const std::string unit = model::enum_text(limit.unit);
        if (!co_await cp->load_management().set_lama_limit(ref.connector_id, limit.value, unit)) not_taken.push_back(evse_id);
      } else {
        LOG_WARNING(api_log(), "LAMA: Could not set limit for EVSE ID %s - CP not connected!", evse_id);
        not_connected.push_back(evse_id);
      }
    } else {
      LOG_WARNING(api_log(), "LAMA: Could not set limit for EVSE ID %s - not in group %s!", evse_id, group_id);
      not_in_group.push_back(evse_id);
    }
  }

  // The charge points of the group, cut at the last '*' like split_evse_id but without reading the
  // connector number, which is not needed here.
  std::set<std::string> group_infra_ids;
  for (const auto& [evse_id, info] : group.evse_ids) {
    const auto pos = evse_id.rfind('*');
    group_infra_ids.insert(pos == std::string::npos ? evse_id + "*" : evse_id.substr(0, pos) + "*");
  }
  for (const auto& infra_id : request_infra_ids) {
    // The connection is checked anew, since a charge point may have gone while the limits above
    // were awaited.
    if (!group_infra_ids.contains(infra_id) || !is_cp_connected(s.registry(), infra_id)) continue;
    auto cp = s.registry().find(infra_id);
    // Guards the request below, which dereferences both the limit name and the limit value.
    if (!cp->state().has_static_group_limit()) continue;
    // With a limit name of "grid" the data text begins "logicalid=grid;value=", followed by the
    // number.
    messages::DataTransferRequest request{"ABL", "SetLimit",
                                          "logicalid=" + *cp->state().ocpp_limit_name +
                                              ";value=" + std::to_string(*cp->state().static_group_limit)};
    auto sending = cp->send(std::move(request));
    auto result = co_await std::move(sending);
    // The outcome of the group limit is only logged. It enters none of the lists, so the reply
    // speaks of the EVSE limits alone.
    if (is_confirmation(result)) {
      const auto status = result_status(result);
      if (status == "Accepted") LOG_INFO(api_log(), "LAMA: Successfully set group limit for infra_id %s", infra_id);
      else LOG_ERROR(api_log(), "Could not set group limit - CP-Status: %s", std::string(status));
    }
  }

  LOG_INFO(api_log(), "%s", "API Set Limits for Group " + group_id + " - " + limits_text);
  // An EVSE is not connected only when no node of a cluster holds it.
  if (req.forwarded) {
    // The partial answer for the node that passed the request on. It leaves out not_in_group,
    // which the asking node has worked out from its own copy of the groups.
    lama::responses::SetLimits part;
    part.success = true;
    auto body = answer(part);
    body.as_object()["not_connected"] = text_array(not_connected);
    body.as_object()["not_accepted"] = text_array(not_taken);
    co_return net::Response::json_body(std::move(body));
  }
  const auto others = co_await other_nodes(s, req);
  for (const auto& other : others) {
    const auto theirs = text_set(other, "not_connected");
    // Leaves only ids that this other node misses as well. If A*1 and B*1 are missing here and the
    // other node reports just A*1, it holds B*1, and only A*1 remains.
    std::erase_if(not_connected, [&](const std::string& id) { return !theirs.contains(id); });
    // Refusals are joined rather than intersected: the node holding the charge point is the one
    // that knows of them, so a single report is enough.
    for (const auto& id : text_set(other, "not_accepted"))
      if (std::find(not_taken.begin(), not_taken.end(), id) == not_taken.end()) not_taken.push_back(id);
  }
  // The group's EVSEs whose limit is not in force: refused (or errored, or unanswered) by their
  // charge point, or not connected.
  std::vector<std::string> not_accepted = not_taken;
  // An id may already be listed as not taken; the search keeps it from appearing twice.
  for (const auto& id : not_connected)
    if (std::find(not_accepted.begin(), not_accepted.end(), id) == not_accepted.end()) not_accepted.push_back(id);
  lama::responses::SetLimits res;
  res.success = true;  // the group table holds the limits either way
  // not_in_group needs its own test, because not_accepted covers only EVSEs of the group.
  if (not_accepted.empty() && not_in_group.empty()) {
    res.message = "Limits set successfully";
    co_return net::Response::json_body(answer(res));
  }
  std::string message = "Limits set with warnings: EVSE ";
  // The message keeps refused and unconnected ids apart, whereas the not_accepted list in the
  // reply holds both.
  if (!not_taken.empty()) message += "not accepted: " + id_list(not_taken) + " ";
  if (!not_connected.empty()) message += "not connected: " + id_list(not_connected) + " ";
  if (!not_in_group.empty()) message += "not in group: " + id_list(not_in_group);
  res.message = message;
  auto reply = answer(res);
  // Added to the JSON directly and only in the reply with warnings; the plain success reply above
  // returns without this step.
  reply.as_object()["not_accepted"] = text_array(not_accepted);
  co_return net::Response::json_body(std::move(reply));
}

// Gathers values for the group's EVSEs connected to this node, then fills the gaps from the other
// nodes. An EVSE that no node has values for is missing from the result rather than listed empty.
asio::awaitable<net::Response> get_values(const ApiServices& s, net::Request& req) {
  auto check = check_lama_group(s.lama_groups(), req);
  auto refused = co_await std::move(check);
  if (refused) co_return std::move(*refused);
  read_body<lama::requests::GetValues>(req);
  const std::string group_id = req.path_param("group_id");
  LOG_INFO(api_log(), "%s", "API Get Values for group " + group_id);
  const lama::GroupInfo group = s.lama_groups().table().groups.at(group_id);
  lama::EvseMap<lama::EvseValues> values;
  for (const auto& [evse_id, info] : group.evse_ids) {
    const auto ref = split_evse_id(evse_id);
    LOG_DEBUG(api_log(), "Getting values for EVSE ID: %s", evse_id);
    if (is_cp_connected(s.registry(), ref.infra_id)) {
      // Not awaited: the values come from what the session already holds, so this loop runs
      // without suspending.
      auto v = s.registry().find(ref.infra_id)->load_management().get_lama_values(ref.connector_id);
      LOG_DEBUG(api_log(), "LAMA: Successfully got values for EVSE ID %s to %s A", evse_id,
                text_form(model::to_tvalue(v)));
      values.insert_or_assign(evse_id, std::move(v));
    } else {
      LOG_WARNING(api_log(), "LAMA: Could not get values for EVSE ID %s - CP not connected!", evse_id);
    }
  }
  lama::responses::GetValues res;
  // Success and message are worked out before values is moved into the response, as the map must
  // not be relied on afterwards.
  res.success = !values.empty();
  res.message = values.empty() ? "Unable to get values." : "Values fetched successfully.";
  res.values = std::move(values);
  auto body = answer(res);
  // Refers into body, so entries merged here appear in the reply without copying them back.
  auto& merged = body.as_object()["values"].as_object();
  const auto others = co_await other_nodes(s, req);
  for (const auto& other : others)
    if (const auto* theirs = other.if_contains("values"); theirs && theirs->is_object())
      for (const auto& kv : theirs->get_object())
        if (!merged.contains(kv.key())) merged.emplace(kv.key(), kv.value());
  // Set again after the merge: a node with no values of its own still reports success if another
  // node supplied some.
  body.as_object()["success"] = !merged.empty();
  body.as_object()["message"] = merged.empty() ? "Unable to get values." : "Values fetched successfully.";
  co_return net::Response::json_body(std::move(body));
}

}  // namespace

// Builds one open route and three that share the group's secret check. None sets an affinity,
// because any node can answer: it has its own copy of the groups and asks the others for what
// concerns their charge points.
std::vector<net::Route> lama_routes(net::Router& router, const ApiServices& s) {
  model::SchemaRegistry schemas;
  auto group_route = [&](std::string path, std::string summary, json::object body, json::object response,
                         net::Handler handler) {
    net::Route r;
    r.method = "POST";
    r.path = std::move(path);
    r.summary = std::move(summary);
    r.body_schema = std::move(body);
    // The same reader serves all three group routes; the body's typed form is read later, in the
    // handler, by read_body.
    r.body_reader = read_group_secret;
    r.response_schema = std::move(response);
    r.handler = std::move(handler);
    return r;
  };

  // Built by hand, since this route takes no body and so has neither a body schema nor a reader.
  net::Route fetch;
  fetch.method = "POST";
  fetch.path = "/fetch_group_info";
  fetch.summary = "Fetch Group Info";
  fetch.response_schema = schemas.ref<model::backend::responses::StandardResponse>();
  fetch.handler = bound(s, fetch_group_info);

  std::vector<net::Route> routes{
      std::move(fetch),
      group_route("/get_group_info/{group_id}", "Get Group Info", schemas.ref<lama::requests::GetGroupInfo>(),
                  schemas.ref<lama::responses::GetGroupInfo>(), bound(s, get_group_info)),
      group_route("/set_limits/{group_id}", "Set Limits", schemas.ref<lama::requests::SetLimits>(),
                  schemas.ref<lama::responses::SetLimits>(), bound(s, set_limits)),
      group_route("/get_values/{group_id}", "Get Values", schemas.ref<lama::requests::GetValues>(),
                  schemas.ref<lama::responses::GetValues>(), bound(s, get_values)),
  };
  // Has to follow the route list, because each schemas.ref call above adds the components it
  // needs.
  for (const auto& kv : schemas.components()) router.add_component_schema(std::string(kv.key()), kv.value());
  return routes;
}

}  // namespace ocpp_cs::api
