#include "ocpp_cs/database/passwords.hpp"

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/database/exact_ids.hpp"
#include "ocpp_cs/database/loggers.hpp"

namespace ocpp_cs::database {

namespace {

std::string table_ddl(DbKind kind, const std::string& collation) {
  std::string ddl =
      "CREATE TABLE IF NOT EXISTS charge_point_passwords ("
      "ocpp_id VARCHAR(255) ";
  if (kind == DbKind::mysql) ddl += "COLLATE " + collation + " ";
  ddl +=
      "NOT NULL, "
      "digest TEXT NOT NULL, "
      "updated_at DATETIME(6) NOT NULL, "
      "PRIMARY KEY (ocpp_id))";
  if (kind == DbKind::mysql) ddl += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return ddl;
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
  auto create_table = db_->with_connection([kind = db_->config().kind](Connection& c) {
    create_tables_with_exact_ids(c, kind, [kind](const std::string& collation) {
      return std::vector<std::string>{table_ddl(kind, collation)};
    });
  });
  co_await std::move(create_table);
  LOG_INFO(database_log(), "Charge point passwords kept in %s", db_->describe());
}

boost::asio::awaitable<std::optional<std::string>> PasswordStore::digest(std::string ocpp_id) {
  auto lookup = db_->unit_of_work(false, [ocpp_id = std::move(ocpp_id)](Connection& c) -> std::optional<std::string> {
    const auto rows = c.query("SELECT ocpp_id, digest FROM charge_point_passwords WHERE ocpp_id = ?", {ocpp_id});
    // Under a padding collation "CP1 " finds "CP1": only the id itself counts.
    for (const auto& row : rows) {
      const auto* id = std::get_if<std::string>(&row.at(0));
      const auto* digest = std::get_if<std::string>(&row.at(1));
      if (id && digest && *id == ocpp_id) return *digest;
    }
    return std::nullopt;
  });
  co_return co_await std::move(lookup);
}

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

boost::asio::awaitable<bool> PasswordStore::remove(std::string ocpp_id) {
  auto erase = db_->unit_of_work(true, [ocpp_id = std::move(ocpp_id)](Connection& c) {
    return c.execute(kDeleteExactly, {ocpp_id, ocpp_id}) > 0;
  });
  co_return co_await std::move(erase);
}

}  // namespace ocpp_cs::database
