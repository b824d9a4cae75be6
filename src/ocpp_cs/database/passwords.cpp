/*
 * Keeps the password digests of each charge point in one row: the current one, one on offer and
 * the one it replaced. A rotation starts with offer, which fills the pending digest; accepted,
 * withdraw and used then move or clear digests, and only where the row still holds the digest they
 * name, so a late or repeated step changes nothing. Each write is one unit of work on the shared
 * Database. initialize must finish before the other methods run, as it creates the table and adds
 * missing columns.
 */
#include "ocpp_cs/database/passwords.hpp"

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/database/exact_ids.hpp"
#include "ocpp_cs/database/loggers.hpp"

namespace ocpp_cs::database {

namespace {

// Only the id gets the exact collation, and only on MySQL and MariaDB; on SQLite the `collation`
// argument goes unused.
std::string table_ddl(DbKind kind, const std::string& collation) {
  std::string ddl =
      "CREATE TABLE IF NOT EXISTS charge_point_passwords ("
      "ocpp_id VARCHAR(255) ";
  if (kind == DbKind::mysql) ddl += "COLLATE " + collation + " ";
  ddl +=
      "NOT NULL, "
      "digest TEXT NOT NULL, "
      "pending_digest TEXT NULL, "
      "previous_digest TEXT NULL, "
      "updated_at DATETIME(6) NOT NULL, "
      "PRIMARY KEY (ocpp_id))";
  if (kind == DbKind::mysql) ddl += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return ddl;
}

// Tables made before rotations kept two digests get the columns at start.
constexpr const char* kRotationColumns[] = {"pending_digest", "previous_digest"};

// SQLite lists the columns, with the name at index 1 of each row; the other engine counts matches
// in information_schema, limited to the current database so that a table of the same name
// elsewhere does not count.
bool has_column(Connection& c, DbKind kind, const char* column) {
  if (kind == DbKind::sqlite) {
    for (const auto& row : c.query("PRAGMA table_info(charge_point_passwords)", {}))
      if (const auto* name = std::get_if<std::string>(&row.at(1)); name && *name == column) return true;
    return false;
  }
  const auto rows = c.query(
      "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
      "AND table_name = 'charge_point_passwords' AND column_name = ?",
      {std::string(column)});
  const auto* n = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front().at(0));
  return n && *n > 0;
}

// Can run at each start: columns already there are skipped. A failed ALTER is forgiven only if the
// connection still works and a second look finds the column. The new columns are nullable, so
// older rows simply have no pending or previous digest.
void ensure_rotation_columns(Connection& c, DbKind kind) {
  for (const char* column : kRotationColumns) {
    if (has_column(c, kind, column)) continue;
    try {
      c.execute_ddl("ALTER TABLE charge_point_passwords ADD COLUMN " + std::string(column) + " TEXT NULL");
    } catch (const DatabaseError&) {
      // Another node starting at the same moment may have added it first.
      if (!c.reusable() || !has_column(c, kind, column)) throw;
    }
  }
}

// A NULL and a value that is not text both give nullopt.
std::optional<std::string> text_at(const Row& row, std::size_t i) {
  if (const auto* t = std::get_if<std::string>(&row.at(i))) return *t;
  return std::nullopt;
}

// The statements of one step of a rotation in one transaction, each with the parameters (time of
// the step, id, id, the digest the step is about).
boost::asio::awaitable<void> rotation_step(Database& db, std::string ocpp_id, std::string digest,
                                           std::vector<const char*> statements) {
  // The time is taken once, so all statements of a step write the same updated_at. `db` is held by
  // reference: the store must outlive the awaitable.
  auto write = db.unit_of_work(true, [ocpp_id = std::move(ocpp_id), digest = std::move(digest),
                                      statements = std::move(statements), now = clock::now()](Connection& c) {
    for (const char* sql : statements) c.execute(sql, {now, ocpp_id, ocpp_id, digest});
  });
  co_await std::move(write);
}

// Exact under a padding collation too: a text and the same text with blanks added never have the
// same length.
constexpr const char* kDeleteExactly =
    "DELETE FROM charge_point_passwords WHERE ocpp_id = ? AND LENGTH(ocpp_id) = LENGTH(?)";

}  // namespace

PasswordStore::PasswordStore(const std::string& db_url, PoolOptions opts)
    : db_(std::make_unique<Database>(parse_db_url(db_url), opts)) {}

PasswordStore::~PasswordStore() = default;

boost::asio::awaitable<void> PasswordStore::initialize() {
  // The table comes first, since a missing table has no columns and the ALTER would fail on it.
  // This runs on a bare connection, not in a unit of work, because create_tables_with_exact_ids
  // begins and ends its own transaction for each collation it tries.
  auto create_table = db_->with_connection([kind = db_->config().kind](Connection& c) {
    create_tables_with_exact_ids(c, kind, [kind](const std::string& collation) {
      return std::vector<std::string>{table_ddl(kind, collation)};
    });
    ensure_rotation_columns(c, kind);
  });
  co_await std::move(create_table);
  LOG_INFO(database_log(), "Charge point passwords kept in %s", db_->describe());
}

// Answers the current digest alone, so a pending or previous one does not show here; a caller that
// must accept those during a rotation needs digests.
boost::asio::awaitable<std::optional<std::string>> PasswordStore::digest(std::string ocpp_id) {
  auto found = digests(std::move(ocpp_id));
  auto all = co_await std::move(found);
  if (!all) co_return std::nullopt;
  co_return std::move(all->current);
}

boost::asio::awaitable<std::optional<PasswordDigests>> PasswordStore::digests(std::string ocpp_id) {
  auto lookup = db_->unit_of_work(false, [ocpp_id = std::move(ocpp_id)](Connection& c) -> std::optional<PasswordDigests> {
    const auto rows = c.query(
        "SELECT ocpp_id, digest, pending_digest, previous_digest FROM charge_point_passwords WHERE ocpp_id = ?",
        {ocpp_id});
    // Under a padding collation "CP1 " finds "CP1": only the id itself counts.
    for (const auto& row : rows) {
      const auto id = text_at(row, 0);
      auto current = text_at(row, 1);
      if (id && current && *id == ocpp_id) return PasswordDigests{std::move(*current), text_at(row, 2), text_at(row, 3)};
    }
    return std::nullopt;
  });
  co_return co_await std::move(lookup);
}

// The new row leaves the pending and previous digests NULL, so setting a digest outright also ends
// any rotation under way.
boost::asio::awaitable<void> PasswordStore::set_digest(std::string ocpp_id, std::string digest) {
  // Delete and insert in one transaction: the same on both engines, where their upserts differ.
  auto write = db_->unit_of_work(true, [ocpp_id = std::move(ocpp_id), digest = std::move(digest),
                                        now = clock::now()](Connection& c) {
    c.execute(kDeleteExactly, {ocpp_id, ocpp_id});
    c.execute("INSERT INTO charge_point_passwords (ocpp_id, digest, updated_at) VALUES (?, ?, ?)",
              {ocpp_id, digest, now});
  });
  co_await std::move(write);
}

// The current digest stays valid while the new one is pending, and a second offer replaces the
// first. An unknown charge point has no password to rotate, so its digest becomes current at once.
boost::asio::awaitable<void> PasswordStore::offer(std::string ocpp_id, std::string digest) {
  auto write = db_->unit_of_work(true, [ocpp_id = std::move(ocpp_id), digest = std::move(digest),
                                        now = clock::now()](Connection& c) {
    const auto changed = c.execute(
        "UPDATE charge_point_passwords SET pending_digest = ?, updated_at = ? WHERE ocpp_id = ? AND "
        "LENGTH(ocpp_id) = LENGTH(?)",
        {digest, now, ocpp_id, ocpp_id});
    // Matched rows are counted, so 0 means there is no row for this id, not that the digest was
    // the same.
    if (changed == 0)
      c.execute("INSERT INTO charge_point_passwords (ocpp_id, digest, updated_at) VALUES (?, ?, ?)",
                {ocpp_id, digest, now});
  });
  co_await std::move(write);
}

// With current A and pending B, the row ends with current B, previous A and nothing pending. The
// order of the assignments matters: MySQL and MariaDB run them left to right, so previous_digest
// must take A before digest is overwritten, and pending_digest may be cleared only after it was
// copied.
boost::asio::awaitable<void> PasswordStore::accepted(std::string ocpp_id, std::string digest) {
  return rotation_step(*db_, std::move(ocpp_id), std::move(digest),
                       {"UPDATE charge_point_passwords SET previous_digest = digest, digest = pending_digest, "
                        "pending_digest = NULL, updated_at = ? WHERE ocpp_id = ? AND LENGTH(ocpp_id) = LENGTH(?) "
                        "AND pending_digest = ?"});
}

// If a newer offer has replaced the digest meanwhile, no row matches and that offer stays. The
// current and previous digests are left alone.
boost::asio::awaitable<void> PasswordStore::withdraw(std::string ocpp_id, std::string digest) {
  return rotation_step(*db_, std::move(ocpp_id), std::move(digest),
                       {"UPDATE charge_point_passwords SET pending_digest = NULL, updated_at = ? WHERE ocpp_id = ? "
                        "AND LENGTH(ocpp_id) = LENGTH(?) AND pending_digest = ?"});
}

// With current A and pending B, use of B makes B current and clears the rest; the second statement
// then finds no previous digest and does nothing. If accepted ran before, B is already current
// with A as previous: the first statement matches nothing and the second clears A.
boost::asio::awaitable<void> PasswordStore::used(std::string ocpp_id, std::string digest) {
  // The charge point has the new password: the old one goes, whichever step the rotation was at.
  return rotation_step(*db_, std::move(ocpp_id), std::move(digest),
                       {"UPDATE charge_point_passwords SET digest = pending_digest, pending_digest = NULL, "
                        "previous_digest = NULL, updated_at = ? WHERE ocpp_id = ? AND LENGTH(ocpp_id) = LENGTH(?) "
                        "AND pending_digest = ?",
                        "UPDATE charge_point_passwords SET previous_digest = NULL, updated_at = ? WHERE ocpp_id = ? "
                        "AND LENGTH(ocpp_id) = LENGTH(?) AND digest = ? AND previous_digest IS NOT NULL"});
}

// True when a row was deleted. With "CP1" stored, removing "CP1 " answers false even if the
// collation ignores the blank, since the lengths are 3 and 4.
boost::asio::awaitable<bool> PasswordStore::remove(std::string ocpp_id) {
  auto erase = db_->unit_of_work(true, [ocpp_id = std::move(ocpp_id)](Connection& c) {
    return c.execute(kDeleteExactly, {ocpp_id, ocpp_id}) > 0;
  });
  co_return co_await std::move(erase);
}

}  // namespace ocpp_cs::database
