#pragma once
// This node's part in a cluster: it records which charge points it holds (presence), passes API
// requests for charge points held elsewhere to their node and answers those passed to it, asks
// the holder before taking over a charge point's second connection, and takes the lease of a job
// that must run once for the whole cluster.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.hpp"
#include "net/router.hpp"
#include "ocpp_cs/database/cluster.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_cs {
class ChargePoint;
struct SessionServices;
}  // namespace ocpp_cs

namespace ocpp_cs::cluster {

class Link;

// Affinity keys of API routes: what names the charge point a request is for.
std::string infra_key(std::string_view infra_id);
std::string ocpp_id_key(std::string_view ocpp_id);

class Fleet {
 public:
  Fleet(const Settings& settings, std::shared_ptr<database::ClusterStore> store, std::unique_ptr<Link> link,
        boost::asio::any_io_executor executor);
  ~Fleet();

  bool is_connected() const;

  // The sessions whose charge points this node holds, and the API it answers with.
  void attach(std::weak_ptr<const SessionServices> services, std::shared_ptr<const net::Router> router);
  // Creates the tables, forgets what an earlier run of this node held and connects to the other
  // nodes.
  boost::asio::awaitable<void> start();
  void stop();
  // Records the charge points this node holds and drops its other rows; due every period.
  boost::asio::awaitable<void> refresh_presence();
  std::chrono::steady_clock::duration presence_period() const;

  // ---- sessions
  // A second connection of a charge point that another node holds: that node applies the
  // double-connection rule to its session. True: the new connection is refused.
  boost::asio::awaitable<bool> refused_by_holder(const std::string& infra_id);
  boost::asio::awaitable<void> claim(const ChargePoint& cp);
  boost::asio::awaitable<void> release(std::string infra_id, std::string session_id);

  // ---- API
  // The router's forwarder: the answer of the node that holds the charge point, when that is
  // another node.
  boost::asio::awaitable<std::optional<net::Response>> forward(std::string key, net::Request& req);
  // The request answered by every other node that holds charge points, each from its own; a node
  // that does not answer in time is left out (and logged).
  boost::asio::awaitable<std::vector<net::Response>> ask_other_nodes(const net::Request& req);
  // Infrastructure ids of every charge point the cluster holds (this node's from its registry).
  boost::asio::awaitable<std::vector<std::string>> connected_infra_ids();

  // ---- jobs
  // Whether this node runs the job `name` now: it holds its lease for `period` from now.
  boost::asio::awaitable<bool> take_lease(std::string name, std::chrono::steady_clock::duration period);
  // Whether this node holds the lease of that name now (without taking or renewing it).
  boost::asio::awaitable<bool> holds_lease(std::string name);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ocpp_cs::cluster
