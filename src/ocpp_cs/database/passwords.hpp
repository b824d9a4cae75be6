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

class PasswordStore {
 public:
  // `db_url` as the transaction store reads it ("sqlite:///db/passwords.db", "mysql://...").
  explicit PasswordStore(const std::string& db_url, PoolOptions opts = {});
  ~PasswordStore();

  // Creates the table when it is missing.
  boost::asio::awaitable<void> initialize();
  // The stored digest of the id's password; empty when it has none.
  boost::asio::awaitable<std::optional<std::string>> digest(std::string ocpp_id);
  // Sets or replaces the digest of the id's password.
  boost::asio::awaitable<void> set_digest(std::string ocpp_id, std::string digest);
  // Whether the id had a password.
  boost::asio::awaitable<bool> remove(std::string ocpp_id);

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace ocpp_cs::database
