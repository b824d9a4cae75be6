#include "ocpp_cs/lama_groups.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "model/backend/lama/responses.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/logging.hpp"
#include "base/secret_digest.hpp"
#include "base/text_form.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
namespace lama = model::backend::lama;

// The file's form of one group: the digest in place of the secret.
struct StoredGroup {
  std::string secret_digest;
  lama::EvseMap<lama::EvseInfo> evse_ids;
};
OC_RECORD(StoredGroup, (), (secret_digest, evse_ids))

// Like the table itself, a file without groups or time holds no groups and dates from now.
struct StoredGroups {
  model::OrderedMap<StoredGroup> groups;
  model::UtcDateTime last_update = model::UtcDateTime::now();
  static constexpr model::FieldNote field_notes[] = {{.name = "groups", .has_default = true},
                                                     {.name = "last_update", .has_default = true}};
};
OC_RECORD(StoredGroups, (), (groups, last_update))

namespace {

using KnownSecret = LamaGroups::KnownSecret;
using KnownSecrets = LamaGroups::KnownSecrets;

std::string infra_id_of(const std::string& evse_id) {
  const auto pos = evse_id.rfind('*');
  return pos == std::string::npos ? evse_id + "*" : evse_id.substr(0, pos) + "*";
}

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// Vendor and model that the old table knew survive a refresh that lacks them.
void merge_vendor_model(const lama::Groups& old_groups, lama::Groups& new_groups) {
  for (auto& [group_id, group] : new_groups.groups) {
    const auto* old_group = old_groups.groups.find(group_id);
    if (!old_group) continue;
    for (auto& [evse_id, info] : group.evse_ids) {
      const auto* old_info = old_group->evse_ids.find(evse_id);
      if (!old_info) continue;
      if (!has_text(info.vendor) && has_text(old_info->vendor)) info.vendor = old_info->vendor;
      if (!has_text(info.model) && has_text(old_info->model)) info.model = old_info->model;
    }
  }
}

// Connected charge points know their own vendor and model best.
void fill_from_connected(lama::Groups& groups, const ChargePointRegistry& connected) {
  for (auto& [group_id, group] : groups.groups) {
    for (auto& [evse_id, info] : group.evse_ids) {
      auto cp = connected.find(infra_id_of(evse_id));
      if (!cp) continue;
      if (has_text(cp->state().charge_point_vendor)) info.vendor = cp->state().charge_point_vendor;
      if (has_text(cp->state().charge_point_model)) info.model = cp->state().charge_point_model;
    }
  }
}

// A backend answer with every group's secret removed, for the logs.
std::string redacted_body(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return body;
  if (auto* o = v.if_object())
    if (auto* groups = o->if_contains("groups"); groups && groups->is_object())
      for (auto& g : groups->get_object())
        if (auto* go = g.value().if_object()) go->erase("secret");
  return dump_json(v, kPyJson);
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot write LAMA groups file: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::runtime_error file_error(const std::string& what) {
  return std::runtime_error(what + " LAMA groups file: " + std::strerror(errno));
}

// The folder entry of a renamed file is only durable once the folder itself is synced.
void sync_folder(const std::filesystem::path& file) {
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw file_error("cannot open the folder of the");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw file_error("cannot sync the folder of the");
}

// Written beside the target and renamed over it, so that a crash never leaves half a file. The
// temporary file is always made afresh: a leftover of an earlier process with the same id is
// removed, and whatever appears in its place meanwhile (a link above all) fails the write instead
// of being written through.
void write_file(const lama::Groups& groups) {
  StoredGroups stored;
  for (const auto& [group_id, group] : groups.groups)
    stored.groups.insert_or_assign(group_id, StoredGroup{group.secret, group.evse_ids});
  stored.last_update = groups.last_update;
  const std::string text = dump_json(model::to_backend_json(stored), kPyJson);

  const auto path = lama_groups_file();
  auto tmp = path;
  tmp += ".tmp." + std::to_string(::getpid());
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw file_error("cannot remove the stale temporary");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error("cannot create");
  try {
    write_all(fd, text);
    if (::fsync(fd) != 0) throw file_error("cannot write");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const auto error = file_error("cannot write");
    ::unlink(tmp.c_str());
    throw error;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto error = file_error("cannot replace");
    ::unlink(tmp.c_str());
    throw error;
  }
  sync_folder(path);
}

lama::Groups read_file() {
  std::ifstream in(lama_groups_file(), std::ios::binary);
  if (!in) throw std::runtime_error("No such file: '" + lama_groups_file().string() + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  auto stored = model::from_json_text<StoredGroups>(ss.str());
  lama::Groups groups;
  for (auto& [group_id, group] : stored.groups) {
    if (!is_secret_digest(group.secret_digest))
      throw std::runtime_error("group '" + group_id + "' has no valid secret digest");
    groups.groups.insert_or_assign(group_id, lama::GroupInfo{group.secret_digest, std::move(group.evse_ids)});
  }
  return groups;
}

// New groups with the backend's secrets turned into digests, and what is then known of each
// secret; a secret that did not change keeps its digest, so that a daily refresh costs no key
// stretching.
struct DigestedGroups {
  lama::Groups groups;
  KnownSecrets known;
};

asio::awaitable<DigestedGroups> digest_fetched(DigestWorkers& workers, const KnownSecrets& known_secrets,
                                               model::OrderedMap<lama::GroupInfo> fetched) {
  std::vector<std::string> shas, digests, to_stretch;
  std::vector<std::size_t> stretched_at;
  for (const auto& [group_id, group] : fetched) {
    shas.push_back(sha256(group.secret));
    auto it = known_secrets.find(group_id);
    if (it != known_secrets.end() && equal_digests(it->second.sha, shas.back())) {
      digests.push_back(it->second.digest);
    } else {
      stretched_at.push_back(digests.size());
      digests.emplace_back();
      to_stretch.push_back(group.secret);
    }
  }
  std::vector<std::string> made;
  if (!to_stretch.empty()) {
    auto stretch = workers.make_all(std::move(to_stretch));
    made = co_await std::move(stretch);
  }
  for (std::size_t k = 0; k < made.size(); ++k) digests[stretched_at[k]] = std::move(made[k]);
  DigestedGroups out;
  std::size_t i = 0;
  for (const auto& [group_id, group] : fetched) {
    out.known[group_id] = KnownSecret{digests[i], shas[i]};
    out.groups.groups.insert_or_assign(group_id, lama::GroupInfo{digests[i], group.evse_ids});
    ++i;
  }
  co_return out;
}

// Restored groups keep what is known of their secrets only where the digest is the same.
void forget_stale_secrets(KnownSecrets& known_secrets, const lama::Groups& groups) {
  KnownSecrets known;
  for (const auto& [group_id, group] : groups.groups) {
    auto it = known_secrets.find(group_id);
    if (it != known_secrets.end() && it->second.digest == group.secret) known[group_id] = it->second;
  }
  known_secrets = std::move(known);
}

}  // namespace

std::filesystem::path lama_groups_file() { return "lama_groups.json"; }

namespace {

// The answer that needs no key stretching, if there is one; otherwise `digest` receives the
// group's digest to check the secret against.
std::optional<GroupCheck> quick_check(const lama::Groups& table, const KnownSecrets& known_secrets,
                                      const std::string& group_id, const std::string& sha, std::string& digest) {
  const auto* group = table.groups.find(group_id);
  if (!group) return GroupCheck::unknown_group;
  auto it = known_secrets.find(group_id);
  if (it != known_secrets.end() && it->second.digest == group->secret)
    return equal_digests(it->second.sha, sha) ? GroupCheck::ok : GroupCheck::wrong_secret;
  digest = group->secret;
  return std::nullopt;
}

}  // namespace

// Each await works on a named object: g++ 12 mishandles temporaries of a co_await expression and
// objects that live inside a loop of a coroutine.
asio::awaitable<GroupCheck> LamaGroups::check_secret(std::string group_id, std::string secret, int rounds) {
  const std::string sha = sha256(secret);
  std::string digest;
  if (const auto quick = quick_check(table_, known_, group_id, sha, digest)) co_return *quick;
  auto stretch = digests_->verify(digest, secret);
  const bool valid = co_await std::move(stretch);
  // A fetch may have replaced the group meanwhile: the answer holds for the digest the group still
  // has, and a group that keeps changing refuses the secret.
  const auto* group = table_.groups.find(group_id);
  if (group && group->secret == digest) {
    if (!valid) co_return GroupCheck::wrong_secret;
    known_[group_id] = KnownSecret{digest, sha};
    co_return GroupCheck::ok;
  }
  if (rounds <= 1) co_return GroupCheck::wrong_secret;
  auto again = check_secret(std::move(group_id), std::move(secret), rounds - 1);
  co_return co_await std::move(again);
}

asio::awaitable<GroupCheck> LamaGroups::check_secret(std::string group_id, std::string secret) {
  return check_secret(std::move(group_id), std::move(secret), 3);
}

std::string groups_log_text(const lama::Groups& groups) {
  json::object gs;
  for (const auto& [group_id, group] : groups.groups)
    gs[group_id] = json::object{{"evse_ids", model::to_api_json(group.evse_ids)}};
  json::object o{{"groups", std::move(gs)}, {"last_update", model::to_api_json(groups.last_update)}};
  return dump_json(o, kPyJson);
}

void LamaGroups::reset() {
  table_ = lama::Groups{{}, model::UtcDateTime::now()};
  known_.clear();
}

asio::awaitable<GroupsFetch> fetch_lama_groups_from_backend(const SessionServices& services) {
  auto& groups = *services.lama_groups;
  auto& table = groups.table();
  try {
    RequestOptions options;
    options.infra_id = "UNATTACHED";
    const std::string url = services.backend->url("/lama/fetch_group_info");
    auto response = co_await services.backend->request(model::backend::RequestMethod::post, url, std::nullopt, options);
    LOG_DEBUG(api_log(), "REQUEST Headers: %s",
              TextValue(json::value(redact_headers(services.settings.OCPP2HTTP.HEADERS))));
    LOG_DEBUG(api_log(), "REQUEST Url: %s", url);
    const std::string shown = redacted_body(response.body);
    LOG_DEBUG(api_log(), "RESPONSE: %s", shown);

    if (response.status == 200) {
      try {
        auto fetched = model::from_json_text<lama::responses::FetchGroupInfo>(response.body);
        auto digesting = digest_fetched(groups.digests(), groups.known_secrets(), std::move(fetched.groups));
        auto digested = co_await std::move(digesting);
        auto next = std::move(digested.groups);
        merge_vendor_model(table, next);
        next.last_update = model::UtcDateTime::now();
        fill_from_connected(next, *services.registry);
        groups.known_secrets() = std::move(digested.known);
        table = std::move(next);
        LOG_INFO(api_log(), "LAMA groups fetched successfully!");
        LOG_DEBUG(api_log(), "LAMA groups: %s", groups_log_text(table));
      } catch (const std::exception& e) {
        LOG_ERROR(api_log(), "Failed to parse LAMA groups response: %s", e.what());
        co_return GroupsFetch::failed;
      }
      try {
        write_file(table);
      } catch (const std::exception& e) {
        LOG_ERROR(api_log(), "Failed to write LAMA groups file: %s", e.what());
        co_return GroupsFetch::failed;
      }
      co_return GroupsFetch::fetched;
    }

    LOG_ERROR(api_log(), "Failed to fetch LAMA groups: %s", shown);
    LOG_INFO(api_log(), "Trying to load LAMA groups from file instead: lama_groups.json");
    try {
      auto restored = read_file();
      merge_vendor_model(table, restored);
      restored.last_update = model::UtcDateTime::now();
      fill_from_connected(restored, *services.registry);
      forget_stale_secrets(groups.known_secrets(), restored);
      table = std::move(restored);
      LOG_INFO(api_log(), "LAMA groups loaded from file!");
      co_return GroupsFetch::from_file;
    } catch (const std::exception& e) {
      LOG_ERROR(api_log(), "Failed to load LAMA groups from file: %s", e.what());
      co_return GroupsFetch::failed;
    }
  } catch (const std::exception&) {
    LOG_ERROR(api_log(), "Unexpected error while fetching LAMA groups: %s", log::current_exception_trace());
  }
  co_return GroupsFetch::failed;
}

asio::awaitable<bool> fetch_lama_groups(const SessionServices& services) {
  co_return co_await fetch_lama_groups_from_backend(services) != GroupsFetch::failed;
}

}  // namespace ocpp_cs
