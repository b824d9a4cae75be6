#pragma once
// Charge point passwords (HTTP Basic authentication of the WebSocket handshake). Only salted
// one-way digests are kept, one row per OCPP id, in a table of their own: in the transaction
// database of a cloud installation (SQLite or MariaDB/MySQL), in a SQLite file of their own in a
// local installation.
#include <memory>
#include <optional>
#include <string>

#include "ocpp_cs/database/base_orm.hpp"

namespace ocpp_cs::database {

// What admits a charge point. A rotation sent to a connected charge point keeps its old password
// valid until it has taken the new one: `pending` is the new one before the charge point accepted
// it, `previous` the old one after, until the charge point logs in with the new one.
struct PasswordDigests {
  std::string current;
  std::optional<std::string> pending;
  std::optional<std::string> previous;
};

class PasswordStore {
 public:
  // `db_url` as the transaction store reads it ("sqlite:///db/passwords.db", "mysql://...").
  explicit PasswordStore(const std::string& db_url, PoolOptions opts = {});
  ~PasswordStore();

  // Creates the table when it is missing.
  boost::asio::awaitable<void> initialize();
  // The stored digest of the id's password; empty when it has none.
  boost::asio::awaitable<std::optional<std::string>> digest(std::string ocpp_id);
  // Every digest that admits the id now; empty when it has no password.
  boost::asio::awaitable<std::optional<PasswordDigests>> digests(std::string ocpp_id);
  // Sets or replaces the digest of the id's password; the old one admits it no longer.
  boost::asio::awaitable<void> set_digest(std::string ocpp_id, std::string digest);

  // A rotation: `offer` makes the new digest admit the id beside the current one (an id without a
  // password gets it as its password at once); `accepted` makes it the current one and keeps the old
  // one as previous; `withdraw` drops it again when the charge point refused it; `used` is a login
  // with the digest given: a pending or current one ends the others. Each changes nothing when the
  // digest given is no longer the one in that place (another rotation came first).
  boost::asio::awaitable<void> offer(std::string ocpp_id, std::string digest);
  boost::asio::awaitable<void> accepted(std::string ocpp_id, std::string digest);
  boost::asio::awaitable<void> withdraw(std::string ocpp_id, std::string digest);
  boost::asio::awaitable<void> used(std::string ocpp_id, std::string digest);
  // Whether the id had a password.
  boost::asio::awaitable<bool> remove(std::string ocpp_id);

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace ocpp_cs::database
