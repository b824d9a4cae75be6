#include "ocpp_cs/database/cluster.hpp"

#include <set>

#include "base/logging.hpp"
#include "ocpp_cs/database/exact_ids.hpp"
#include "ocpp_cs/database/loggers.hpp"

namespace ocpp_cs::database {

namespace {

std::vector<std::string> tables_ddl(DbKind kind, const std::string& collation) {
  const bool my = kind == DbKind::mysql;
  const std::string id = "VARCHAR(255) " + (my ? "COLLATE " + collation + " " : std::string());
  const std::string tail = my ? " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4" : "";
  return {
      "CREATE TABLE IF NOT EXISTS cluster_presence ("
      "infra_id " + id + "NOT NULL, "
      "ocpp_id " + id + "NOT NULL, "
      "node_id VARCHAR(64) NOT NULL, "
      "session_id VARCHAR(64) NOT NULL, "
      "since DATETIME(6) NOT NULL, "
      "seen DATETIME(6) NOT NULL, "
      "PRIMARY KEY (infra_id))" + tail,
      "CREATE INDEX IF NOT EXISTS cluster_presence_node ON cluster_presence (node_id)",
      "CREATE INDEX IF NOT EXISTS cluster_presence_ocpp ON cluster_presence (ocpp_id)",
      "CREATE TABLE IF NOT EXISTS cluster_leases ("
      "name VARCHAR(64) NOT NULL, "
      "node_id VARCHAR(64) NOT NULL, "
      "expires DATETIME(6) NOT NULL, "
      "PRIMARY KEY (name))" + tail,
  };
}

constexpr const char* kColumns = "infra_id, ocpp_id, node_id, session_id, since, seen";

std::string text_of(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw DatabaseError("Stored value is not a text");
}
DateTime time_of(const SqlValue& v) {
  if (const auto* d = std::get_if<DateTime>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v))
    if (auto d = parse_datetime(*s)) return *d;
  throw DatabaseError("Stored value is not a date-time");
}

PresenceRow row_of(const Row& r) {
  return {text_of(r.at(0)), text_of(r.at(1)), text_of(r.at(2)), text_of(r.at(3)), time_of(r.at(4)), time_of(r.at(5))};
}

// Under a padding collation a query for "CP1 " also finds "CP1": only the id itself counts.
std::optional<PresenceRow> exact(const std::vector<Row>& rows, std::size_t column, const std::string& id) {
  for (const auto& r : rows) {
    auto row = row_of(r);
    if ((column == 0 ? row.infra_id : row.ocpp_id) == id) return row;
  }
  return std::nullopt;
}

}  // namespace

DateTime utc_now() {
  return DateTime::from_timeline(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

ClusterStore::ClusterStore(const std::string& db_url, PoolOptions opts)
    : db_(std::make_unique<Database>(parse_db_url(db_url), opts)) {}

ClusterStore::~ClusterStore() = default;

boost::asio::awaitable<void> ClusterStore::initialize() {
  auto create = db_->with_connection([kind = db_->config().kind](Connection& c) {
    create_tables_with_exact_ids(c, kind, [kind](const std::string& collation) { return tables_ddl(kind, collation); });
  });
  co_await std::move(create);
  LOG_INFO(database_log(), "Cluster presence and leases kept in %s", db_->describe());
}

boost::asio::awaitable<void> ClusterStore::claim(PresenceRow row) {
  // One statement: two nodes claiming the same charge point at once must not deadlock.
  const bool my = db_->config().kind == DbKind::mysql;
  std::string sql = std::string("INSERT INTO cluster_presence (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?) " +
                    (my ? "ON DUPLICATE KEY UPDATE ocpp_id = VALUES(ocpp_id), node_id = VALUES(node_id), "
                          "session_id = VALUES(session_id), since = VALUES(since), seen = VALUES(seen)"
                        : "ON CONFLICT (infra_id) DO UPDATE SET ocpp_id = excluded.ocpp_id, node_id = excluded.node_id, "
                          "session_id = excluded.session_id, since = excluded.since, seen = excluded.seen");
  auto write = db_->unit_of_work(true, [sql = std::move(sql), row = std::move(row)](Connection& c) {
    c.execute(sql, {row.infra_id, row.ocpp_id, row.node_id, row.session_id, row.since, row.seen});
  });
  co_await std::move(write);
}

boost::asio::awaitable<void> ClusterStore::release(std::string infra_id, std::string session_id) {
  auto erase = db_->unit_of_work(true, [infra_id = std::move(infra_id), session_id = std::move(session_id)](Connection& c) {
    c.execute("DELETE FROM cluster_presence WHERE infra_id = ? AND session_id = ? AND LENGTH(infra_id) = LENGTH(?)",
              {infra_id, session_id, infra_id});
  });
  co_await std::move(erase);
}

boost::asio::awaitable<std::int64_t> ClusterStore::refresh(std::string node_id, DateTime now) {
  auto update = db_->unit_of_work(true, [node_id = std::move(node_id), now](Connection& c) {
    return c.execute("UPDATE cluster_presence SET seen = ? WHERE node_id = ?", {now, node_id});
  });
  co_return co_await std::move(update);
}

boost::asio::awaitable<ClusterStore::Repair> ClusterStore::repair(std::string node_id, std::vector<PresenceRow> held,
                                                                  DateTime now, DateTime fresh_after) {
  const bool my = db_->config().kind == DbKind::mysql;
  // Another node's row stays while it is fresh: that node took the charge point over, and this
  // node's session of it is on its way out.
  const std::string upsert =
      std::string("INSERT INTO cluster_presence (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?) " +
      (my ? "ON DUPLICATE KEY UPDATE "
            "ocpp_id = IF(node_id = VALUES(node_id) OR seen < ?, VALUES(ocpp_id), ocpp_id), "
            "session_id = IF(node_id = VALUES(node_id) OR seen < ?, VALUES(session_id), session_id), "
            "since = IF(node_id = VALUES(node_id) OR seen < ?, VALUES(since), since), "
            "node_id = IF(node_id = VALUES(node_id) OR seen < ?, VALUES(node_id), node_id), "
            "seen = IF(node_id = VALUES(node_id), VALUES(seen), seen)"
          : "ON CONFLICT (infra_id) DO UPDATE SET ocpp_id = excluded.ocpp_id, node_id = excluded.node_id, "
            "session_id = excluded.session_id, since = excluded.since, seen = excluded.seen "
            "WHERE cluster_presence.node_id = excluded.node_id OR cluster_presence.seen < ?");
  auto work = db_->unit_of_work(true, [my, upsert, node_id = std::move(node_id), held = std::move(held), now,
                                       fresh_after](Connection& c) {
    Repair done;
    std::set<std::pair<std::string, std::string>> recorded, holding;
    for (const auto& h : held) holding.emplace(h.infra_id, h.session_id);
    for (const auto& r : c.query("SELECT infra_id, session_id FROM cluster_presence WHERE node_id = ?", {node_id})) {
      std::pair key{text_of(r.at(0)), text_of(r.at(1))};
      if (holding.contains(key)) {
        recorded.insert(std::move(key));
        continue;
      }
      done.removed += c.execute("DELETE FROM cluster_presence WHERE infra_id = ? AND session_id = ? AND node_id = ? "
                                "AND LENGTH(infra_id) = LENGTH(?)",
                                {key.first, key.second, node_id, key.first});
    }
    for (const auto& h : held) {
      if (recorded.contains({h.infra_id, h.session_id})) continue;
      const auto current = exact(c.query(std::string("SELECT ") + kColumns + " FROM cluster_presence WHERE infra_id = ?",
                                         {h.infra_id}),
                                 0, h.infra_id);
      if (current && current->node_id != node_id && !(current->seen < fresh_after)) continue;
      // The condition again in the statement: another node may claim it in between.
      Params p{h.infra_id, h.ocpp_id, node_id, h.session_id, h.since, now};
      for (int i = 0; i < (my ? 4 : 1); ++i) p.push_back(fresh_after);
      c.execute(upsert, p);
      ++done.added;
    }
    c.execute("UPDATE cluster_presence SET seen = ? WHERE node_id = ?", {now, node_id});
    return done;
  });
  co_return co_await std::move(work);
}

boost::asio::awaitable<std::int64_t> ClusterStore::clear_node(std::string node_id) {
  auto erase = db_->unit_of_work(true, [node_id = std::move(node_id)](Connection& c) {
    return c.execute("DELETE FROM cluster_presence WHERE node_id = ?", {node_id});
  });
  co_return co_await std::move(erase);
}

boost::asio::awaitable<std::optional<PresenceRow>> ClusterStore::find(std::string infra_id, DateTime fresh_after) {
  auto lookup = db_->unit_of_work(false, [infra_id = std::move(infra_id), fresh_after](Connection& c) {
    return exact(c.query(std::string("SELECT ") + kColumns + " FROM cluster_presence WHERE infra_id = ? AND seen >= ?",
                         {infra_id, fresh_after}),
                 0, infra_id);
  });
  co_return co_await std::move(lookup);
}

boost::asio::awaitable<std::optional<PresenceRow>> ClusterStore::find_by_ocpp_id(std::string ocpp_id,
                                                                                DateTime fresh_after) {
  auto lookup = db_->unit_of_work(false, [ocpp_id = std::move(ocpp_id), fresh_after](Connection& c) {
    return exact(c.query(std::string("SELECT ") + kColumns + " FROM cluster_presence WHERE ocpp_id = ? AND seen >= ?",
                         {ocpp_id, fresh_after}),
                 1, ocpp_id);
  });
  co_return co_await std::move(lookup);
}

boost::asio::awaitable<std::vector<PresenceRow>> ClusterStore::present(DateTime fresh_after) {
  auto lookup = db_->unit_of_work(false, [fresh_after](Connection& c) {
    std::vector<PresenceRow> rows;
    for (const auto& r : c.query(std::string("SELECT ") + kColumns +
                                     " FROM cluster_presence WHERE seen >= ? ORDER BY infra_id",
                                 {fresh_after}))
      rows.push_back(row_of(r));
    return rows;
  });
  co_return co_await std::move(lookup);
}

boost::asio::awaitable<bool> ClusterStore::take_lease(std::string name, std::string node_id, DateTime now,
                                                      DateTime until) {
  const bool my = db_->config().kind == DbKind::mysql;
  auto take = db_->unit_of_work(true, [my, name = std::move(name), node_id = std::move(node_id), now, until](Connection& c) {
    // The row exists once for all time; taking it is then one conditional update, which the
    // database runs for one node at a time.
    c.execute(std::string(my ? "INSERT IGNORE" : "INSERT OR IGNORE") +
                  " INTO cluster_leases (name, node_id, expires) VALUES (?, '', ?)",
              {name, DateTime{}});
    return c.execute("UPDATE cluster_leases SET node_id = ?, expires = ? WHERE name = ? AND (node_id = ? OR expires < ?)",
                     {node_id, until, name, node_id, now}) == 1;
  });
  co_return co_await std::move(take);
}

boost::asio::awaitable<bool> ClusterStore::holds_lease(std::string name, std::string node_id, DateTime now) {
  auto ask = db_->unit_of_work(false, [name = std::move(name), node_id = std::move(node_id), now](Connection& c) {
    return !c.query("SELECT 1 FROM cluster_leases WHERE name = ? AND node_id = ? AND expires >= ?", {name, node_id, now})
                .empty();
  });
  co_return co_await std::move(ask);
}

}  // namespace ocpp_cs::database
