/*
 * Routes work to the node that holds a charge point, using presence rows in a shared store and a
 * message link between the nodes. A question starts with a lookup of a live row of another node
 * and then goes over the link; there the handler set in start() answers it from that node's own
 * registry or router. Lookups pass an age limit of PRESENCE_LEASE, so refresh_presence() has to
 * run again and again for a node to stay visible. Each coroutine copies impl_ first, which keeps
 * the shared state alive even if the Fleet object goes away while it is suspended.
 */
#include "ocpp_cs/cluster/fleet.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "base/logging.hpp"
#include "base/task.hpp"
#include "ocpp/errors.hpp"
#include "ocpp_cs/cluster/link.hpp"
#include "ocpp_cs/cp/double_connection.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::cluster {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

// The cast cuts off fractions of a millisecond: 0.0015 s becomes 1 ms.
milliseconds ms(double seconds) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds));
}

double seconds_of(milliseconds d) { return std::chrono::duration<double>(d).count(); }

// Keys start with what kind of id follows; ids never hold control characters (the handshake
// refuses them), so the separator cannot be part of one.
constexpr char kInfra = 'i', kOcppId = 'o', kSeparator = '\n';

json::object request_data(const net::Request& req) {
  json::object data{{"method", req.method}, {"target", req.target}, {"body", req.body}};
  if (auto type = req.header("Content-Type")) data["content_type"] = *type;
  return data;
}

// A missing key and a value that is not text both read as empty, so callers treat the two alike.
std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A raw body goes out as it is, otherwise the JSON value is serialized. Headers travel as an array
// of pairs and not as an object, which keeps their order and repeated names.
json::object response_data(const net::Response& res) {
  json::array headers;
  for (const auto& [name, value] : res.headers) headers.push_back(json::array{json::string(name), json::string(value)});
  return json::object{{"status", res.status},
                      {"content_type", res.content_type},
                      {"body", res.raw ? *res.raw : json::serialize(res.json)},
                      {"headers", std::move(headers)}};
}

// The other node's answer as this node's: its status, type and body byte for byte.
net::Response response_of(const json::object& data, const std::string& node) {
  // The link answers with an "error" field when the other node's handler threw or that node was
  // busy. It becomes an exception again here instead of a response.
  if (auto error = text_of(data, "error"); !error.empty()) throw std::runtime_error("node " + node + ": " + error);
  const auto* status = data.if_contains("status");
  // Boost.JSON parses a whole number such as 200 as int64, so the type check holds for an answer
  // that came over the link as text.
  if (!status || !status->is_int64() || status->get_int64() < 100 || status->get_int64() > 599)
    throw std::runtime_error("node " + node + " answered without a status");
  auto res = net::Response::raw_body(text_of(data, "body"), text_of(data, "content_type"),
                                           static_cast<unsigned>(status->get_int64()));
  // A header entry that is not a pair of two texts is skipped; the rest of the answer still
  // counts.
  if (const auto* headers = data.if_contains("headers"); headers && headers->is_array())
    for (const auto& h : headers->get_array())
      if (const auto* pair = h.if_array(); pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string())
        res.headers.emplace_back(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
  return res;
}

}  // namespace

// The id "ABC" gives "i\nABC". forward() reads the kind at index 0 and the id from index 2 on, so
// both sides have to change together.
std::string infra_key(std::string_view infra_id) { return std::string{kInfra, kSeparator} + std::string(infra_id); }
std::string ocpp_id_key(std::string_view ocpp_id) { return std::string{kOcppId, kSeparator} + std::string(ocpp_id); }

struct Fleet::Impl : std::enable_shared_from_this<Fleet::Impl> {
  ClusterSettings cluster;
  milliseconds forward_timeout, ask_timeout;
  std::shared_ptr<database::ClusterStore> store;
  std::unique_ptr<Link> link;
  asio::any_io_executor executor;
  // Weak, so the fleet does not keep the sessions alive. Once they are gone, or before attach(),
  // this node acts as one that holds no charge points.
  std::weak_ptr<const SessionServices> services;
  std::shared_ptr<const net::Router> router;

  const std::string& node() const { return cluster.NODE_ID; }
  // The oldest refresh that still counts as live: with a lease of 60 s, at 12:01:00 it is
  // 12:00:00.
  DateTime fresh_after() const { return database::utc_now().plus(-std::chrono::duration_cast<std::chrono::microseconds>(ms(cluster.PRESENCE_LEASE))); }

  // Each refresh writes what this node holds: a claim or release that failed (the database was
  // briefly away) is mended here instead of leaving a charge point invisible or a phantom behind.
  asio::awaitable<void> refresh_presence() {
    const auto now = database::utc_now();
    std::vector<database::PresenceRow> held;
    // A session without an infrastructure id is left out, as there is nothing yet to record it
    // under. The loop does not suspend, so the list shows the registry at one moment.
    if (auto s = services.lock())
      for (const auto& cp : s->registry->sessions())
        if (cp->state().infra_id) held.push_back({*cp->state().infra_id, cp->id, node(), cp->state().session_id, now, now});
    const auto repaired = co_await store->repair(node(), std::move(held), now, fresh_after());
    if (repaired.added || repaired.removed)
      LOG_WARNING(cluster_log(), "Presence of node %s repaired: %d charge points recorded, %d rows of ended sessions removed",
                  node(), repaired.added, repaired.removed);
  }

  // The live presence row of a charge point, when another node holds it.
  asio::awaitable<std::optional<database::PresenceRow>> held_elsewhere(char kind, std::string id) {
    std::optional<database::PresenceRow> row;
    std::string failure;
    try {
      if (kind == kInfra) row = co_await store->find(id, fresh_after());
      else row = co_await store->find_by_ocpp_id(id, fresh_after());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Without the store this node cannot know; it answers for what it holds itself.
    if (!failure.empty()) LOG_ERROR(cluster_log(), "Cannot look up the node of %s: %s", id, failure);
    // A row of this node is no answer to "who else holds it"; without the reset the node would
    // send the question to itself over the link.
    if (row && row->node_id == node()) row.reset();
    co_return row;
  }

  // Runs on the node that was asked. What is thrown here or below goes back as an "error" answer:
  // for "http" the asking node throws it again in response_of(), while for "double_connection" it
  // lacks "refused" and so does not refuse.
  asio::awaitable<json::object> answer(std::string op, json::object data, std::string from) {
    if (op == "http") co_return co_await answer_http(std::move(data));
    if (op == "double_connection") co_return co_await answer_double_connection(text_of(data, "infra_id"), from);
    throw std::runtime_error("unknown request " + op);
  }

  asio::awaitable<json::object> answer_http(json::object data) {
    if (!router) throw std::runtime_error("this node serves no API yet");
    net::HeaderList headers;
    if (auto type = text_of(data, "content_type"); !type.empty()) headers.emplace_back("Content-Type", type);
    auto req = net::make_request(text_of(data, "method"), text_of(data, "target"), std::move(headers),
                                       text_of(data, "body"));
    // A request that cannot be built is answered with a normal 400, which the asking node passes
    // on like any other response instead of reporting a failed node.
    if (!req) co_return response_data(net::Response::json_body(json::object{{"detail", "Bad Request"}}, 400));
    // The node that passed it on has checked the token and the origin; this node answers from its
    // own state and never passes it on again.
    req->forwarded = true;
    auto res = co_await net::answer_admitted(*router, *req);
    co_return response_data(res);
  }

  asio::awaitable<json::object> answer_double_connection(std::string infra_id, std::string from) {
    auto s = services.lock();
    if (!s) co_return json::object{{"refused", false}};
    // Held until the rule has been applied, so that the check of the registry and the handling of
    // the session are not split by another task that takes the same lock.
    auto guard = co_await s->registry_lock->lock();
    bool refused = false;
    // The row that led the other node here may be out of date. If the charge point has left in the
    // meantime, nothing stands against the new connection and the answer stays false.
    if (s->registry->contains(infra_id)) {
      LOG_INFO(cluster_log(), "Node %s admits a second connection of %s: applying the double-connection rule", from, infra_id);
      refused = co_await handle_double_connection(*s, infra_id);
    }
    co_return json::object{{"refused", refused}};
  }
};

Fleet::Fleet(const Settings& settings, std::shared_ptr<database::ClusterStore> store, std::unique_ptr<Link> link,
             asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>()) {
  impl_->cluster = settings.CLUSTER;
  impl_->forward_timeout = ms(settings.CLUSTER.forward_timeout(settings.OCPP_CS.RESPONSE_TIMEOUT));
  impl_->ask_timeout = ms(settings.CLUSTER.ASK_TIMEOUT);
  impl_->store = std::move(store);
  impl_->link = std::move(link);
  impl_->executor = std::move(executor);
}

// Coroutines still running share the Impl and may outlive this object; stopping the link lets its
// loop come to an end.
Fleet::~Fleet() { stop(); }

bool Fleet::is_connected() const { return impl_->link->is_connected(); }

void Fleet::attach(std::weak_ptr<const SessionServices> services, std::shared_ptr<const net::Router> router) {
  impl_->services = std::move(services);
  impl_->router = std::move(router);
}

asio::awaitable<void> Fleet::start() {
  auto impl = impl_;
  co_await impl->store->initialize();
  // Set before the link runs, so no request meets a link without a handler. The pointer is weak
  // because the Impl owns the link and the link keeps the handler: a strong one would be a cycle
  // that is never freed.
  impl->link->on_request([w = std::weak_ptr<Impl>(impl)](std::string op, json::object data,
                                                          std::string from) -> asio::awaitable<json::object> {
    auto self = w.lock();
    if (!self) throw std::runtime_error("this node is stopping");
    co_return co_await self->answer(std::move(op), std::move(data), std::move(from));
  });
  // Has to be started before the probe below, whose question is asked by this loop on its first
  // connection.
  spawn_detached(impl->executor, impl->link->run(), "cluster_link");
  // A second node started with a live node's id would share its topics and clear its presence:
  // asked before anything of this node is written.
  const auto limit = impl->ask_timeout + std::chrono::seconds(10);
  // The wait also covers reaching the broker, hence the 10 s on top: with ASK_TIMEOUT at 5 it
  // lasts up to 15 s.
  switch (co_await impl->link->probe_outcome(limit)) {
    case Link::Probe::same_id_live:
      impl->link->stop();
      throw ConfigError("another live node of the cluster answers as OCPP_CS_NODE_ID=" + impl->node() +
                        "; every node needs its own id, this one does not start");
    // The start goes on, so a broker that is away does not keep this node from serving its own
    // charge points.
    case Link::Probe::unknown:
      LOG_WARNING(cluster_log(), "Could not ask whether another node runs as %s: the broker was not reachable within %.1f s",
                  impl->node(), seconds_of(limit));
      break;
    case Link::Probe::alone:
      break;
  }
  const auto forgotten = co_await impl->store->clear_node(impl->node());
  LOG_INFO(cluster_log(), "Cluster node %s starting (%d presence rows of its earlier run removed)", impl->node(), forgotten);
}

asio::awaitable<void> Fleet::refresh_presence() {
  auto impl = impl_;
  co_await impl->refresh_presence();
}

std::chrono::steady_clock::duration Fleet::presence_period() const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(ms(impl_->cluster.PRESENCE_INTERVAL));
}

void Fleet::stop() { impl_->link->stop(); }

asio::awaitable<bool> Fleet::refused_by_holder(const std::string& infra_id) {
  auto impl = impl_;
  const auto row = co_await impl->held_elsewhere(kInfra, infra_id);
  // Also the case when the store could not be read: held_elsewhere() has logged it, and the new
  // connection is let in.
  if (!row) co_return false;
  LOG_INFO(cluster_log(), "Client already connected to node %s \u2013 asking it to apply the double-connection rule", row->node_id);
  // Named: g++ 12 cannot take a braced list inside a co_await expression.
  json::object question{{"infra_id", infra_id}};
  const auto answer = co_await impl->link->ask(row->node_id, "double_connection", std::move(question), impl->ask_timeout);
  // Silence does not refuse. Otherwise a charge point whose node has crashed would be shut out for
  // as long as that node's row still counts as live.
  if (!answer) {
    LOG_WARNING(cluster_log(), "Node %s did not answer about %s within %.1f s: taking the charge point over", row->node_id,
                infra_id, seconds_of(impl->ask_timeout));
    co_return false;
  }
  const auto* refused = answer->if_contains("refused");
  // Only an explicit true refuses; an answer that carries "error" instead falls through to false.
  if (refused && refused->is_bool() && refused->get_bool()) {
    LOG_ERROR(cluster_log(), "Active connection for %s still alive on node %s. Rejecting new connection.", infra_id, row->node_id);
    co_return true;
  }
  co_return false;
}

// A failure is logged and not thrown, so the session goes on without its row until the next
// refresh_presence(). The log line reads `cp` again after the co_await, so the caller must keep
// the charge point alive until this ends.
asio::awaitable<void> Fleet::claim(const ChargePoint& cp) {
  auto impl = impl_;
  const auto now = database::utc_now();
  database::PresenceRow row{cp.state().infra_id.value_or(""), cp.id, impl->node(), cp.state().session_id, now, now};
  std::string failure;
  try {
    co_await impl->store->claim(std::move(row));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    LOG_ERROR(cluster_log(), "Could not record that node %s holds %s: %s", impl->node(), cp.state().infra_id.value_or(""), failure);
}

// The session id goes along because the same charge point may have a newer session by the time
// this runs. `infra_id` is not moved into the call, since the log line still needs it.
asio::awaitable<void> Fleet::release(std::string infra_id, std::string session_id) {
  auto impl = impl_;
  std::string failure;
  try {
    co_await impl->store->release(infra_id, std::move(session_id));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) LOG_ERROR(cluster_log(), "Could not record that node %s left %s: %s", impl->node(), infra_id, failure);
}

// An empty result tells the router to answer here. That covers a key of another form, a charge
// point held by this node, one that no live row names and a lookup that failed.
asio::awaitable<std::optional<net::Response>> Fleet::forward(std::string key, net::Request& req) {
  auto impl = impl_;
  if (key.size() < 2 || key[1] != kSeparator) co_return std::nullopt;
  const char kind = key[0];
  const std::string id = key.substr(2);
  // The own registry is asked first: it is right even when the presence row is missing, and it
  // saves a query for local charge points.
  if (auto s = impl->services.lock()) {
    if (kind == kInfra && s->registry->contains(id)) co_return std::nullopt;
    // The registry is looked up by infrastructure id, so an OCPP id takes a walk through the
    // sessions.
    if (kind == kOcppId)
      for (const auto& cp : s->registry->sessions())
        if (cp->id == id) co_return std::nullopt;
  }
  const auto row = co_await impl->held_elsewhere(kind, id);
  if (!row) co_return std::nullopt;
  LOG_DEBUG(cluster_log(), "%s %s goes to node %s, which holds %s", req.method, req.path, row->node_id, row->infra_id);
  const auto answer = co_await impl->link->ask(row->node_id, "http", request_data(req), impl->forward_timeout);
  // Thrown instead of returning empty: the other node may have run the request already, and
  // answering here would treat a charge point that is held elsewhere as absent.
  if (!answer)
    throw ocpp::TimeoutError("Node " + row->node_id + " did not answer within " +
                             std::to_string(seconds_of(impl->forward_timeout)) + " seconds");
  co_return response_of(*answer, row->node_id);
}

asio::awaitable<std::vector<net::Response>> Fleet::ask_other_nodes(const net::Request& req) {
  auto impl = impl_;
  // A set, so each node is asked once however many charge points it holds: three rows of node B
  // and one of node C make two requests.
  std::set<std::string> nodes;
  const auto rows = co_await impl->store->present(impl->fresh_after());
  for (const auto& row : rows)
    if (row.node_id != impl->node()) nodes.insert(row.node_id);
  // All requests are sent before the first answer is awaited. Each timer starts with its own send,
  // so three silent nodes cost about one forward_timeout and not three.
  std::vector<std::pair<std::string, std::shared_ptr<Link::Pending>>> sent;
  for (const auto& node : nodes)
    sent.emplace_back(node, co_await impl->link->send(node, "http", request_data(req), impl->forward_timeout));
  std::vector<net::Response> answers;
  // Each entry has to go through wait(), also after another node failed, because wait() is what
  // takes it out of the link's table.
  for (auto& [node, pending] : sent) {
    const auto answer = co_await impl->link->wait(pending);
    if (!answer) {
      LOG_WARNING(cluster_log(), "Node %s did not answer %s %s within %.1f s: its charge points are left out", node, req.method,
                  req.path, seconds_of(impl->forward_timeout));
      continue;
    }
    // Caught per node, so one that reports an error does not cost the answers of the others.
    try {
      answers.push_back(response_of(*answer, node));
    } catch (const std::exception& e) {
      LOG_WARNING(cluster_log(), "Node %s failed %s %s: %s", node, req.method, req.path, e.what());
    }
  }
  co_return answers;
}

// This node's ids come from its registry and only the rest from the store. A store that fails
// throws to the caller here, unlike in held_elsewhere().
asio::awaitable<std::vector<std::string>> Fleet::connected_infra_ids() {
  auto impl = impl_;
  std::vector<std::string> ids;
  std::set<std::string> own;
  if (auto s = impl->services.lock()) {
    ids = s->registry->ids();
    own.insert(ids.begin(), ids.end());
  }
  auto rows = co_await impl->store->present(impl->fresh_after());
  // An id already in the registry is skipped too: a charge point that has just moved here may
  // still have a live row of its former node and would be listed twice.
  for (auto& row : rows)
    if (row.node_id != impl->node() && !own.contains(row.infra_id)) ids.push_back(std::move(row.infra_id));
  co_return ids;
}

// With a period of 3600 s and a PRESENCE_LEASE of 60 the lease runs for 3660 s, so a holder that
// returns up to a minute late still finds it its own. The price is that the job of a node that
// died waits that long before another node can take it.
asio::awaitable<bool> Fleet::take_lease(std::string name, std::chrono::steady_clock::duration period) {
  auto impl = impl_;
  const auto now = database::utc_now();
  // The holder renews it at its next run; the margin keeps a run that starts a little late its own.
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(period) +
                    std::chrono::duration_cast<std::chrono::microseconds>(ms(impl->cluster.PRESENCE_LEASE));
  const bool held = co_await impl->store->take_lease(name, impl->node(), now, now.plus(span));
  if (!held) LOG_INFO(cluster_log(), "Job %s runs on another node of the cluster this time", name);
  co_return held;
}

asio::awaitable<bool> Fleet::holds_lease(std::string name) {
  auto impl = impl_;
  co_return co_await impl->store->holds_lease(std::move(name), impl->node(), database::utc_now());
}

}  // namespace ocpp_cs::cluster
