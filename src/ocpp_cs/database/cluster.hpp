#pragma once
// What the nodes of a cluster share through the database: which node holds which charge point
// (table `cluster_presence`) and which node runs a job once for all of them (table
// `cluster_leases`). Times are the nodes' UTC clocks; rows a node stopped refreshing count as gone.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/datetime.hpp"
#include "ocpp_cs/database/base_orm.hpp"

namespace ocpp_cs::database {

struct PresenceRow {
  std::string infra_id;
  std::string ocpp_id;
  std::string node_id;
  std::string session_id;
  DateTime since;
  DateTime seen;
};

class ClusterStore {
 public:
  // `db_url` as the transaction store reads it.
  explicit ClusterStore(const std::string& db_url, PoolOptions opts = {});
  ~ClusterStore();

  // Creates the tables when they are missing.
  boost::asio::awaitable<void> initialize();

  // The charge point is held by this session of `node_id` from now on, whoever held it before.
  boost::asio::awaitable<void> claim(PresenceRow row);
  // Removes the row only while it still names this session: a newer session elsewhere keeps its own.
  boost::asio::awaitable<void> release(std::string infra_id, std::string session_id);
  // Marks every row of the node as seen now; answers how many it has.
  boost::asio::awaitable<std::int64_t> refresh(std::string node_id, DateTime now);
  struct Repair {
    std::int64_t added = 0, removed = 0;
  };
  // Makes the node's rows what it holds (`held`, all of `node_id`) and marks them seen now: a row
  // a failed claim left out is written, unless another node's fresh row (seen at `fresh_after` or
  // later) names that charge point; a row a failed release left behind goes.
  boost::asio::awaitable<Repair> repair(std::string node_id, std::vector<PresenceRow> held, DateTime now,
                                        DateTime fresh_after);
  // Forgets every row of the node (its start: it holds nothing yet).
  boost::asio::awaitable<std::int64_t> clear_node(std::string node_id);

  // Rows seen at `fresh_after` or later.
  boost::asio::awaitable<std::optional<PresenceRow>> find(std::string infra_id, DateTime fresh_after);
  boost::asio::awaitable<std::optional<PresenceRow>> find_by_ocpp_id(std::string ocpp_id, DateTime fresh_after);
  boost::asio::awaitable<std::vector<PresenceRow>> present(DateTime fresh_after);

  // Takes or renews the lease `name` for `node_id` until `until`: true when the node holds it now
  // (it was free, expired at `now`, or already the node's).
  boost::asio::awaitable<bool> take_lease(std::string name, std::string node_id, DateTime now, DateTime until);
  boost::asio::awaitable<bool> holds_lease(std::string name, std::string node_id, DateTime now);

 private:
  std::unique_ptr<Database> db_;
};

// The nodes' shared clock: UTC, whatever the zone of each host.
DateTime utc_now();

}  // namespace ocpp_cs::database
