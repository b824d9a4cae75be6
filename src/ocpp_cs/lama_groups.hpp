#pragma once
// The LAMA group table of the service: fetched from the backend, kept in memory, copied to
// "lama_groups.json" so that the service can restore it when the backend cannot deliver it.
//
// Group secrets are never kept or written in clear. Each group's `secret` field holds a salted
// PBKDF2 digest ("pbkdf2_sha256$<iterations>$<salt b64>$<digest b64>"); the file holds the same
// digest under "secret_digest". Checking a secret against a digest is slow on purpose, so it runs
// on a few threads beside the event loop, and the service also remembers an unsalted SHA-256 of
// each secret it has seen valid (in memory only) and compares that in constant time on later
// requests.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <unordered_map>

#include "model/backend/lama/types.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "base/secret_digest.hpp"  // the digests of group secrets and their threads

namespace ocpp_cs {

enum class GroupCheck { ok, unknown_group, wrong_secret };

// A node's group table (empty at start; replaced as a whole by each fetch or restore) and what it
// knows of the groups' secrets.
class LamaGroups {
 public:
  // Secrets are checked and digested on `digests`.
  explicit LamaGroups(std::shared_ptr<DigestWorkers> digests) : digests_(std::move(digests)) {}

  model::backend::lama::Groups& table() { return table_; }
  const model::backend::lama::Groups& table() const { return table_; }

  // The group check of every group request: is the group known, and is this its secret.
  boost::asio::awaitable<GroupCheck> check_secret(std::string group_id, std::string secret);

  // Empties the table and forgets every secret seen.
  void reset();

  // What is known of a group's secret beyond its salted digest: the SHA-256 of the secret that
  // was last seen valid for exactly this digest.
  struct KnownSecret {
    std::string digest;
    std::string sha;
  };
  using KnownSecrets = std::unordered_map<std::string, KnownSecret>;
  KnownSecrets& known_secrets() { return known_; }
  DigestWorkers& digests() { return *digests_; }

 private:
  boost::asio::awaitable<GroupCheck> check_secret(std::string group_id, std::string secret, int rounds);

  std::shared_ptr<DigestWorkers> digests_;
  model::backend::lama::Groups table_{{}, model::UtcDateTime::now()};
  KnownSecrets known_;
};

// Refreshes the table from the backend, or from the file when the backend fails. True when the
// table was replaced.
// How a fetch of the groups ended: from the backend, restored from the file copy when the
// backend failed, or neither (the table stays as it was).
enum class GroupsFetch { fetched, from_file, failed };
// Vendor and model come from the charge points `services` hold where connected.
boost::asio::awaitable<GroupsFetch> fetch_lama_groups_from_backend(const SessionServices& services);
// True unless the fetch failed (a restore from the file counts).
boost::asio::awaitable<bool> fetch_lama_groups(const SessionServices& services);

// "lama_groups.json" in the working directory.
std::filesystem::path lama_groups_file();

// The table as JSON for logs and answers: every group without its secret.
std::string groups_log_text(const model::backend::lama::Groups& groups);

}  // namespace ocpp_cs
