/*
 * Runs the group endpoints under /lama/ end to end: a fixture starts a service in a fresh working
 * directory and points it at a fake backend, whose group answer the tests swap between fetches. A
 * fetch fills the table in memory and writes lama_groups.json; later requests name a group and
 * carry its secret, and a failing backend makes the service fall back to the file. Requests that
 * reach a charge point are posted from a second thread, because the test thread has to keep the
 * simulated charge point talking until the answer comes. Further tests cover the secret digests
 * and the API description.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "base/secret_digest.hpp"
#include "support/state_access.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/lama_groups.hpp"
#include "support/fake_backend.hpp"
#include "support/service_fixture.hpp"
#include "support/wait.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// G1 spans two charge points, and the tests use its entries differently: CP1 gets connected, CP2
// stays offline with a vendor known from here alone. CP3*1 belongs to G2, so a request for G1 must
// treat it as foreign.
const char* kGroups = R"({"success": true, "message": null, "code": null, "groups": {
  "G1": {"secret": "s3cret-G1", "evse_ids": {
     "CP1*1": {"vendor": null, "model": null, "max_charging_current": 16.0, "phase_connection": 123},
     "CP1*2": {"phase_connection": 231},
     "CP2*1": {"vendor": "OldVendor", "model": "OldModel"}}},
  "G2": {"secret": "s3cret-G2", "evse_ids": {"CP3*1": {}}}}})";

// The same groups, the backend having forgotten vendor and model of CP2*1.
const char* kGroupsWithoutVendor = R"({"success": true, "groups": {
  "G1": {"secret": "s3cret-G1", "evse_ids": {"CP1*1": {}, "CP1*2": {}, "CP2*1": {"vendor": ""}}},
  "G2": {"secret": "s3cret-G2", "evse_ids": {"CP3*1": {}}}}})";

// A file that cannot be opened reads as an empty string, so callers that search for something
// absent should also check for something present. Binary mode keeps the bytes as they are for
// exact comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the charge point talking for a while, so that it answers the service's CALLs.
void pump(WsClient& c, std::chrono::milliseconds d) {
  // The deadline is looked at between heartbeats, so the last one may run past it.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) c.call("Heartbeat", {}, 1s);
}

// Gives the payloads in order of arrival. An OCPP-J CALL is [2, id, action, payload], hence index
// 2 for the name and 3 for the payload.
std::vector<json::object> calls_of(const WsClient& c, const std::string& action) {
  std::vector<json::object> out;
  for (const auto& f : c.server_calls)
    if (f[2].as_string() == action) out.push_back(f[3].as_object());
  return out;
}

class LamaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, the counter the tests
    // within one process.
    static std::atomic<int> counter{0};
    // The working directory belongs to the whole process, so it has to be put back for the tests
    // that follow.
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("lama_api_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
    fs::current_path(dir_);  // the group file goes to the working directory
    backend_.answer("/lama/fetch_group_info", {200, kGroups});
    // The service starts last, once the backend's port is known and the directory and the first
    // group answer are in place.
    svc_ = std::make_unique<ServiceRunner>([this](ocpp_cs::Settings& s) {
      s.OCPP2HTTP.HOST = "127.0.0.1";
      s.OCPP2HTTP.PORT = backend_.port();
    });
  }
  void TearDown() override {
    // The service has to stop first: it writes the group file by a relative name, which would land
    // elsewhere once the working directory changes back.
    svc_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Blocks until the answer is there. A request that makes the service call a charge point
  // therefore has to run on another thread while the test keeps the client talking.
  HttpAnswer post(const std::string& target, const std::string& body = {}) {
    return http_request(svc_->http_port(), "POST", target, body);
  }
  // Forgets the groups and their secrets, as a service that has just started.
  void reset_groups() {
    // Goes through the service's loop instead of changing the table from the test thread while the
    // service is running.
    svc_->on_loop([this] { svc_->service().sessions()->lama_groups->reset(); });
  }
  // The message tells the three outcomes apart: fetched, restored from the file, or neither.
  std::string fetch() { return std::string(post("/lama/fetch_group_info").json().at("message").as_string()); }
  void connect(WsClient& c, const std::string& id, const std::string& vendor = "ABL", const std::string& model = "EM4") {
    // A failed ASSERT here leaves this helper but not the calling test, which goes on with a
    // client that is not booted.
    ASSERT_TRUE(c.connect(svc_->ws_port(), "/ocpp/" + id));
    auto a = c.call("BootNotification", {{"chargePointVendor", vendor}, {"chargePointModel", model}});
    // A CALLRESULT has three elements, [3, id, payload], while a CALLERROR has five, so the size
    // shows that the boot was answered properly.
    ASSERT_EQ(a.size(), 3u);
  }
  // Once the charge point has a command asked for now, the commands of its connection's set-up
  // have come: the service sends its commands one at a time, in the order they were made.
  void settle(WsClient& c, const std::string& infra = "CP1*") {
    // The test's own handler is kept so that it can be put back; meanwhile the wrapper below
    // answers the marker itself and passes other actions on.
    const auto saved = c.on_call;
    c.on_call = [saved](const std::string& action, const json::object& payload) -> json::value {
      if (action == "GetConfiguration") return json::object{{"configurationKey", json::array{}}};
      return saved ? saved(action, payload) : json::value(json::object{{"status", "Accepted"}});
    };
    // Posted from a second thread, since the answer depends on the charge point replying, which
    // happens in the heartbeat loop below.
    auto marker = std::async(std::launch::async, [&] {
      return post("/get_configuration/" + infra, R"({"key":["Marker"]})");
    });
    // Each unfinished round waits 20 ms before its heartbeat, so 400 rounds give the marker at
    // least 8 seconds before the loop gives up.
    for (int i = 0; i < 400 && marker.wait_for(20ms) != std::future_status::ready; ++i) c.call("Heartbeat", {}, 1s);
    ASSERT_EQ(marker.wait_for(20s), std::future_status::ready);
    c.on_call = saved;
    EXPECT_EQ(marker.get().status, 200);
    // The 200 alone would not show that a command got as far as this client.
    EXPECT_FALSE(calls_of(c, "GetConfiguration").empty());
  }

  // Declared before the service, so it is destroyed after it and outlives its user even without
  // TearDown.
  FakeBackend backend_;
  std::unique_ptr<ServiceRunner> svc_;
  fs::path old_cwd_, dir_;
};

}  // namespace

TEST(LamaSecrets, DigestAcceptsExactlyItsSecret) {
  const auto d1 = ocpp_cs::make_secret_digest("s3cret");
  const auto d2 = ocpp_cs::make_secret_digest("s3cret");
  // Four fields joined by '$': the scheme, a decimal number and two base64 texts.
  EXPECT_TRUE(std::regex_match(d1, std::regex(R"(pbkdf2_sha256\$\d+\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+)"))) << d1;
  EXPECT_NE(d1, d2);  // salted
  EXPECT_TRUE(ocpp_cs::verify_secret_digest(d1, "s3cret"));
  EXPECT_TRUE(ocpp_cs::verify_secret_digest(d2, "s3cret"));
  // A secret cut short by one character and an empty one must both fail, so neither a prefix nor a
  // missing value is taken for a match.
  EXPECT_FALSE(ocpp_cs::verify_secret_digest(d1, "s3cre"));
  EXPECT_FALSE(ocpp_cs::verify_secret_digest(d1, ""));
  // Stored texts that are not digests give false instead of an exception: empty, the bare secret
  // itself, a field too few, an unknown scheme, and a number that is not one. The second shows
  // that a plain text comparison is never used as a fallback.
  for (const char* bad : {"", "s3cret", "pbkdf2_sha256$1$AAAA", "md5$1$AAAA$AAAA", "pbkdf2_sha256$x$AAAA$AAAA"})
    EXPECT_FALSE(ocpp_cs::verify_secret_digest(bad, "s3cret")) << bad;
}

// The answers fix the order of checks: a body without a secret is 422 even for an unknown group,
// while a body with one gets as far as the group lookup and its 404.
TEST_F(LamaApi, GroupRequestsBeforeTheFirstFetchAre404) {
  for (const char* path : {"/lama/get_group_info/G1", "/lama/get_values/G1", "/lama/set_limits/G1"}) {
    auto a = post(path, R"({"secret": "s3cret-G1", "limits": {}})");
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.json(), json::parse(R"({"detail": "Group ID 'G1' not found."})")) << path;
    // Without a secret the body does not fit at all.
    EXPECT_EQ(post(path, R"({"limits": {}})").status, 422) << path;
  }
  // An unknown group does not make the service fetch on its own; the table is filled on request.
  EXPECT_TRUE(backend_.requests_to("/lama/").empty());
}

// Each service keeps its own group table and its own knowledge of the secrets: two in one process
// answer from their own groups only.
TEST_F(LamaApi, TwoServicesInOneProcessKeepTheirOwnGroups) {
  FakeBackend other_backend;
  other_backend.answer("/lama/fetch_group_info",
                       {200, R"({"success": true, "groups": {"G9": {"secret": "s3cret-G9", "evse_ids": {"CP9*1": {}}}}})"});
  // Both services run in the same working directory and so write the same lama_groups.json. The
  // checks below hold because requests are answered from memory, and the two fetches run one after
  // the other.
  ServiceRunner other([&](ocpp_cs::Settings& s) {
    s.OCPP2HTTP.HOST = "127.0.0.1";
    s.OCPP2HTTP.PORT = other_backend.port();
  });
  auto post_to_other = [&](const std::string& target, const std::string& body) {
    return http_request(other.http_port(), "POST", target, body);
  };
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  ASSERT_EQ(std::string(post_to_other("/lama/fetch_group_info", "").json().at("message").as_string()),
            "Groups fetched successfully.");
  // Each service is asked for its own group and for the other's, with the secret that would be
  // right there. The 404s show that the foreign group is unknown, not merely closed.
  EXPECT_EQ(post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})").status, 200);
  EXPECT_EQ(post("/lama/get_group_info/G9", R"({"secret": "s3cret-G9"})").status, 404);
  EXPECT_EQ(post_to_other("/lama/get_group_info/G9", R"({"secret": "s3cret-G9"})").status, 200);
  EXPECT_EQ(post_to_other("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})").status, 404);
}

TEST_F(LamaApi, WrongSecretIs403BeforeTheRestOfTheBodyIsRead) {
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  const json::value forbidden = json::parse(R"({"detail": "Invalid group secret for the specified group_id."})");
  // Two things are wrong here, the secret and the type of limits. The 403 shows that the secret is
  // judged first; the same limits with the right secret give 422 below. The secret is the valid
  // one of G2, so it also shows that one group's secret does not open another.
  auto a = post("/lama/set_limits/G1", R"({"secret": "s3cret-G2", "limits": "not a map"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json(), forbidden);
  EXPECT_EQ(post("/lama/get_values/G1", R"({"secret": "s3cret-G1x"})").json(), forbidden);
  EXPECT_EQ(post("/lama/set_limits/G1", R"({"secret": "s3cret-G1", "limits": "not a map"})").status, 422);
  EXPECT_EQ(post("/lama/get_values/G9", R"({"secret": "s3cret-G1"})").status, 404);
}

TEST_F(LamaApi, FetchMergesVendorAndModelAndNeverStoresTheSecret) {
  // Created before anything else so that the search for secrets at the end covers the connection
  // and both fetches.
  LogLines log;
  WsClient cp1;
  connect(cp1, "CP1");
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  backend_.answer("/lama/fetch_group_info", {200, kGroupsWithoutVendor});
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  // The second fetch asks the backend again although the table is already filled.
  EXPECT_EQ(backend_.requests_to("/lama/fetch_group_info").size(), 2u);

  auto a = post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})");
  ASSERT_EQ(a.status, 200);
  // Vendor and model of CP1's connectors come from its BootNotification. CP2 is offline and the
  // second answer has no usable vendor for it, so the values of the first fetch are kept. Other
  // fields are not carried over: CP1*1 loses its 16.0 and CP1*2 goes from 231 to 123, the value
  // used when the backend names none.
  EXPECT_EQ(a.json(), json::parse(R"({"success": true, "message": "Group info successfully retrieved.", "code": null,
    "evse_ids": {
      "CP1*1": {"vendor": "ABL", "model": "EM4", "max_charging_current": null, "phase_connection": 123},
      "CP1*2": {"vendor": "ABL", "model": "EM4", "max_charging_current": null, "phase_connection": 123},
      "CP2*1": {"vendor": "OldVendor", "model": "OldModel", "max_charging_current": null, "phase_connection": 123}}})"));

  const std::string file = read_text(dir_ / "lama_groups.json");
  auto stored = json::parse(file).as_object();
  EXPECT_TRUE(std::regex_match(std::string(stored.at("last_update").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // The file holds the merged table, not the backend's last answer, in which this vendor was
  // empty.
  EXPECT_EQ(stored.at("groups").at("G1").at("evse_ids").at("CP2*1").at("vendor"), "OldVendor");
  // Both group secrets start with this text, so one search covers them; the next check makes sure
  // that digests were written in their place.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_NE(file.find("pbkdf2_sha256$"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / ("lama_groups.json.tmp." + std::to_string(::getpid()))));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(LamaApi, BackendFailureRestoresTheTableFromTheFile) {
  LogLines log;
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  // As after a restart: nothing in memory, not even what was known of the secrets.
  reset_groups();
  // An error status counts as no answer and leads to the file. A 200 with an unusable body is
  // treated differently, as InvalidBackendBodyLeavesTableAndFileUnchanged shows.
  backend_.answer("/lama/fetch_group_info", {500, R"({"detail": "down"})"});
  // Restored, not fetched: the answer says so.
  auto restored = post("/lama/fetch_group_info");
  EXPECT_EQ(restored.json().at("success"), false);
  EXPECT_EQ(restored.json().at("message"),
            "Unable to fetch groups: the backend did not answer, the groups were restored from the file copy.");
  EXPECT_TRUE(log.contains("Failed to fetch LAMA groups: "));
  EXPECT_TRUE(log.contains("Trying to load LAMA groups from file instead: lama_groups.json"));
  EXPECT_TRUE(log.contains("LAMA groups loaded from file!"));

  // With the memory cleared, this secret can only be checked against the digest from the file.
  auto a = post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json().at("evse_ids").at("CP2*1").at("vendor"), "OldVendor");
  // Unlike a second fetch, a restore keeps the current limit, because it takes the entry as it was
  // stored.
  EXPECT_EQ(a.json().at("evse_ids").at("CP1*1").at("max_charging_current"), 16.0);
  // Asked right after the correct secret was accepted: a success must not open the group to other
  // secrets.
  EXPECT_EQ(post("/lama/get_group_info/G1", R"({"secret": "s3cret-G2"})").status, 403);
  EXPECT_EQ(post("/lama/get_group_info/G2", R"({"secret": "s3cret-G2"})").status, 200);
  EXPECT_EQ(post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})").status, 200);

  // Without the file the table stays as it was.
  fs::remove(dir_ / "lama_groups.json");
  EXPECT_EQ(fetch(), "Unable to fetch groups.");
  EXPECT_TRUE(log.contains("Failed to load LAMA groups from file: "));
  EXPECT_EQ(post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})").status, 200);
}

TEST_F(LamaApi, AGroupFileWithoutItsTimeIsRestored) {
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  auto stored = json::parse(read_text(dir_ / "lama_groups.json")).as_object();
  // erase returns the number of removed members, so this also fails if the service had stopped
  // writing the field and the test no longer tested anything.
  ASSERT_TRUE(stored.erase("last_update"));
  // The unnamed stream closes at the end of this statement, so the text is on disk before the next
  // fetch reads it.
  std::ofstream(dir_ / "lama_groups.json", std::ios::binary | std::ios::trunc) << json::serialize(stored);
  reset_groups();
  backend_.answer("/lama/fetch_group_info", {500, R"({"detail": "down"})"});
  // Restored, not fetched: the answer says so.
  auto restored = post("/lama/fetch_group_info");
  EXPECT_EQ(restored.json().at("success"), false);
  EXPECT_EQ(restored.json().at("message"),
            "Unable to fetch groups: the backend did not answer, the groups were restored from the file copy.");
  EXPECT_EQ(post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})").status, 200);
}

TEST_F(LamaApi, InvalidBackendBodyLeavesTableAndFileUnchanged) {
  LogLines log;
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  const std::string before = read_text(dir_ / "lama_groups.json");
  // In turn a group without its secret, an answer without the success field, and a text that is no
  // JSON.
  for (const char* body : {R"({"success": true, "groups": {"G1": {"evse_ids": {}}}})",
                           R"({"groups": {}})", "not json"}) {
    backend_.answer("/lama/fetch_group_info", {200, body});
    EXPECT_EQ(fetch(), "Unable to fetch groups.") << body;
  }
  // One line for each of the three bodies.
  EXPECT_EQ(log.count("Failed to parse LAMA groups response: "), 3u);
  // The backend did answer, so the table in memory stays in force and the older file is not
  // consulted.
  EXPECT_FALSE(log.contains("Trying to load LAMA groups from file"));
  EXPECT_EQ(read_text(dir_ / "lama_groups.json"), before);
  EXPECT_EQ(post("/lama/get_group_info/G1", R"({"secret": "s3cret-G1"})").status, 200);
  EXPECT_EQ(post("/lama/get_group_info/G2", R"({"secret": "s3cret-G2"})").status, 200);
}

// Key stretching runs beside the event loop: while a slow digest is being computed the service
// answers other requests.
TEST_F(LamaApi, DigestsLeaveTheLoopFree) {
  // A group restored from the file whose digest takes seconds to check.
  auto prepare_slow_check = [this] {
    // Well formed, so that it is computed in full before being refused: the last field is 43
    // characters and '=', which decodes to 32 bytes, the size of a SHA-256 result. The high round
    // count makes the check slow.
    const std::string slow_digest = "pbkdf2_sha256$1500000$" + std::string(24, 'A') + "$" + std::string(43, 'A') + "=";
    std::ofstream(dir_ / "lama_groups.json")
        << R"({"groups": {"SLOW": {"secret_digest": ")" << slow_digest
        << R"(", "evse_ids": {}}}, "last_update": "2024-05-01 10:00:00+00:00"})";
    // The failing backend makes the fetch load the file just written, which is how the slow digest
    // gets into the table.
    backend_.answer("/lama/fetch_group_info", {500, "{}"});
    ASSERT_EQ(fetch(), "Unable to fetch groups: the backend did not answer, the groups were restored from the file copy.");
  };
  // A first fetch of many groups: each secret is stretched once.
  auto prepare_many_groups = [this] {
    std::string body = R"({"success": true, "groups": {)";
    // The secrets s0 to s74 all differ, so no result can be reused. The first entry goes without a
    // comma: "0": {"secret": "s0", ...}, then , "1": {"secret": "s1", ...}.
    for (int i = 0; i < 75; ++i) {
      const std::string n = std::to_string(i);
      body += (i ? R"(, "G)" : R"("G)") + n + R"(": {"secret": "s)" + n + R"(", "evse_ids": {}})";
    }
    backend_.answer("/lama/fetch_group_info", {200, body + "}}"});
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string target, body, expected;
  };
  const Case cases[] = {
      {"wrong secret against a restored group", prepare_slow_check, "/lama/get_group_info/SLOW",
       R"({"secret": "guess"})", R"({"detail": "Invalid group secret for the specified group_id."})"},
      {"first fetch", prepare_many_groups, "/lama/fetch_group_info", "",
       R"({"success": true, "message": "Groups fetched successfully.", "code": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one service, so groups and verified secrets of the previous case have to go
    // before the next is prepared.
    reset_groups();
    c.prepare();
    using Clock = std::chrono::steady_clock;
    // The time is taken on this thread as soon as the answer arrives, so it is not delayed by what
    // the test thread is doing.
    auto slow = std::async(std::launch::async, [&] {
      auto a = post(c.target, c.body);
      return std::pair{a, Clock::now()};
    });
    // Asked while the slow request's digest is being computed.
    const auto digests = svc_->service().sessions()->digests;
    // Without this wait the health check could be answered before the slow request had even begun,
    // and the comparison of times would prove nothing.
    ASSERT_TRUE(wait_until([&] { return digests->in_progress() > 0; }))
        << "the slow request's digest was not computed on the digest threads";
    const auto health = http_request(svc_->http_port(), "GET", "/health");
    const auto health_answered = Clock::now();
    ASSERT_EQ(slow.wait_for(60s), std::future_status::ready);
    const auto [answer, answered] = slow.get();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(answer.json(), json::parse(c.expected));
    // Holds if the health answer overtook the slow one. With the digest computed on the loop, the
    // health request would have had to wait for it.
    EXPECT_LT(health_answered, answered) << "the health check waited for the digest";
  }
}

// The copy of the table is made afresh beside the target: a file or link left under the temporary
// name is neither written through nor does it lend its mode; a write that fails says so.
TEST_F(LamaApi, GroupFileIsWrittenAfreshWithItsOwnMode) {
  // The service runs inside the test process, so the process id here is the one it puts into its
  // temporary name.
  const fs::path tmp = dir_ / ("lama_groups.json.tmp." + std::to_string(::getpid()));
  const fs::path outside = dir_ / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The 0644 of the first case differs from the mode expected below, and the link of the second
  // leads to a file whose content would show a write through it.
  const Case cases[] = {
      {"stale file", [&] {
         std::ofstream(tmp) << "stale";
         fs::permissions(tmp, fs::perms(0644));
       }},
      {"link", [&] {
         std::ofstream(outside) << "keep";
         fs::create_symlink(outside, tmp);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_EQ(fetch(), "Groups fetched successfully.");
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a link that had been moved into place and
    // report the regular file behind it.
    ASSERT_EQ(::lstat((dir_ / "lama_groups.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_text(dir_ / "lama_groups.json").find("pbkdf2_sha256$"), std::string::npos);
    // symlink_status does not follow links either, so a leftover link is noticed even if its
    // target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    // The outside file exists from the second case on.
    if (fs::exists(outside)) {
      EXPECT_EQ(read_text(outside), "keep");
    }
  }

  LogLines log;
  fs::remove(dir_ / "lama_groups.json");
  // A rename cannot put a regular file over a directory, so the write fails at its last step.
  fs::create_directory(dir_ / "lama_groups.json");  // cannot be replaced by a file
  EXPECT_EQ(fetch(), "Unable to fetch groups.");
  EXPECT_TRUE(log.contains("Failed to write LAMA groups file: "));
  EXPECT_FALSE(log.contains("Failed to parse LAMA groups response"));
  // The temporary file must be cleaned up after a failed write too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  // The table in memory was replaced all the same.
  EXPECT_EQ(post("/lama/get_group_info/G2", R"({"secret": "s3cret-G2"})").status, 200);
}

TEST_F(LamaApi, SetLimitsWarnsForOfflineAndForeignEvses) {
  LogLines log;
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  struct Case {
    const char* limits;
    const char* message;
    std::optional<json::array> not_accepted;  // absent: the answer has no such list
  };
  // CP2*1 is in G1 but offline; XX*9 is unknown and CP3*1 belongs to G2, which counts as foreign
  // just the same. Foreign ids appear in the message but not in not_accepted, so a request with
  // foreign ids alone gets an empty list, and one without warnings gets no list. The messages are
  // compared exactly, including the space after the list of unconnected EVSEs.
  const Case cases[] = {
      {R"({"CP2*1": {"value": 10}, "XX*9": {"value": 6, "unit": "W"}})",
       "Limits set with warnings: EVSE not connected: ['CP2*1'] not in group: ['XX*9']", json::array{"CP2*1"}},
      {R"({"CP2*1": {"value": 10}})", "Limits set with warnings: EVSE not connected: ['CP2*1'] ", json::array{"CP2*1"}},
      {R"({"XX*9": {"value": 6}, "CP3*1": {"value": 6}})",
       "Limits set with warnings: EVSE not in group: ['XX*9', 'CP3*1']", json::array{}},
      {R"({})", "Limits set successfully", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = post("/lama/set_limits/G1", std::string(R"({"secret": "s3cret-G1", "limits": )") + c.limits + "}");
    ASSERT_EQ(a.status, 200) << c.limits;
    json::object expected{{"success", true}, {"message", c.message}, {"code", nullptr}};
    if (c.not_accepted) expected["not_accepted"] = *c.not_accepted;
    EXPECT_EQ(a.json(), json::value(expected)) << c.limits;
  }
  EXPECT_TRUE(log.contains("LAMA: Could not set limit for EVSE ID CP2*1 - CP not connected!"));
  EXPECT_TRUE(log.contains("LAMA: Could not set limit for EVSE ID XX*9 - not in group G1!"));
  // A connector part that is not a number fails the request.
  auto bad = post("/lama/set_limits/G1", R"({"secret": "s3cret-G1", "limits": {"CP1*x": {"value": 6}}})");
  // CP1 is not connected and this id is not in the group, yet the request fails as a whole instead
  // of adding a warning.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.json().at("message").as_string().find("Internal Server Error: "), 0u);
}

TEST_F(LamaApi, SetLimitsSendsTheGroupLimitOnceForAConnectedChargePoint) {
  WsClient cp1;
  connect(cp1, "CP1");
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  // Sets the charge point's limit and limit name directly, on the service's loop, since the client
  // never supplies them.
  svc_->on_loop([this] {
    auto cp = svc_->registry().find("CP1*");
    ocpp_cs::testing::state_of(*cp).static_group_limit = 32;
    ocpp_cs::testing::state_of(*cp).ocpp_limit_name = "grp1";
    return 0;
  });
  // Commands still due from the connection's set-up would otherwise arrive after the clear and be
  // counted with those of the request.
  settle(cp1);
  cp1.server_calls.clear();
  auto answer = std::async(std::launch::async, [&] {
    return post("/lama/set_limits/G1",
                R"({"secret": "s3cret-G1", "limits": {"CP1*1": {"value": 10}, "CP1*2": {"value": 12.5}}})");
  });
  while (answer.wait_for(0ms) != std::future_status::ready) pump(cp1, 50ms);
  auto a = answer.get();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), json::parse(R"({"success": true, "message": "Limits set successfully", "code": null})"));
  auto transfers = calls_of(cp1, "DataTransfer");
  // Two EVSEs of one charge point were given limits, but the group limit belongs to the charge
  // point and is sent once.
  ASSERT_EQ(transfers.size(), 1u);
  // The value is the static limit of 32 set above, not the 10 + 12.5 = 22.5 asked for in the
  // request.
  EXPECT_EQ(transfers[0], json::parse(R"({"vendorId": "ABL", "messageId": "SetLimit", "data": "logicalid=grp1;value=32"})"));
}

TEST_F(LamaApi, SetLimitsNamesTheEvsesWhoseChargePointDidNotAccept) {
  WsClient cp1;
  connect(cp1, "CP1");
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  settle(cp1);
  // Connector 1 refused, connector 2 answered with an error.
  cp1.on_call = [](const std::string& action, const json::object& payload) -> json::value {
    // Rejected is a valid OCPP answer, while NotAStatus is outside the enumeration, so the two
    // connectors fail in different ways and must be reported alike.
    if (action == "SetChargingProfile" && payload.at("connectorId") == 1) return json::object{{"status", "Rejected"}};
    if (action == "SetChargingProfile") return json::object{{"status", "NotAStatus"}};
    return json::object{{"status", "Accepted"}};
  };
  auto answer = std::async(std::launch::async, [&] {
    return post("/lama/set_limits/G1",
                R"({"secret": "s3cret-G1", "limits": {"CP1*1": {"value": 10}, "CP1*2": {"value": 12}, "CP2*1": {"value": 8}}})");
  });
  while (answer.wait_for(0ms) != std::future_status::ready) pump(cp1, 50ms);
  auto a = answer.get();
  ASSERT_EQ(a.status, 200);
  // Success stays true although no limit was applied; a caller has to look at not_accepted.
  EXPECT_EQ(a.json().at("success"), true);
  EXPECT_EQ(a.json().at("message"),
            "Limits set with warnings: EVSE not accepted: ['CP1*1', 'CP1*2'] not connected: ['CP2*1'] ");
  // The message lists refused and unconnected EVSEs separately, whereas this list joins them.
  EXPECT_EQ(a.json().at("not_accepted"), (json::array{"CP1*1", "CP1*2", "CP2*1"}));
}

// Relies on the charge point's own limit operation (load management on the charge point).
TEST_F(LamaApi, SetLimitsSendsOneProfilePerEvseBeforeTheGroupLimit) {
  WsClient cp1;
  connect(cp1, "CP1");
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  svc_->on_loop([this] {
    auto cp = svc_->registry().find("CP1*");
    ocpp_cs::testing::state_of(*cp).static_group_limit = 32;
    ocpp_cs::testing::state_of(*cp).ocpp_limit_name = "grp1";
    return 0;
  });
  settle(cp1);
  // Cleared after settling, so that the order checked below holds the commands of this request
  // alone.
  cp1.server_calls.clear();
  auto answer = std::async(std::launch::async, [&] {
    return post("/lama/set_limits/G1",
                R"({"secret": "s3cret-G1", "limits": {"CP1*1": {"value": 10}, "CP1*2": {"value": 12.5, "unit": "A"}}})");
  });
  while (answer.wait_for(0ms) != std::future_status::ready) pump(cp1, 50ms);
  ASSERT_EQ(answer.get().status, 200);
  std::vector<std::string> order;
  for (const auto& f : cp1.server_calls) order.push_back(std::string(f[2].as_string()));
  // One profile per EVSE, then a single group limit for the charge point; the whole list is
  // compared, so an extra command fails too.
  EXPECT_EQ(order, (std::vector<std::string>{"SetChargingProfile", "SetChargingProfile", "DataTransfer"}));
  auto profiles = calls_of(cp1, "SetChargingProfile");
  ASSERT_EQ(profiles.size(), 2u);
  // The connector number is the part after '*', and the profiles follow the order of the request:
  // CP1*1, then CP1*2.
  EXPECT_EQ(profiles[0].at("connectorId"), 1);
  EXPECT_EQ(profiles[1].at("connectorId"), 2);
  // The fraction arrives unrounded.
  EXPECT_EQ(profiles[1].at("csChargingProfiles").at("chargingSchedule").at("chargingSchedulePeriod").at(0).at("limit"),
            12.5);
}

TEST_F(LamaApi, GetValuesWithNothingConnected) {
  ASSERT_EQ(fetch(), "Groups fetched successfully.");
  auto a = post("/lama/get_values/G1", R"({"secret": "s3cret-G1"})");
  ASSERT_EQ(a.status, 200);
  // Having no values is reported in the body with success false, not through the HTTP status, and
  // the group's offline EVSEs are not listed.
  EXPECT_EQ(a.json(), json::parse(R"({"success": false, "message": "Unable to get values.", "code": null, "values": {}})"));
}

TEST_F(LamaApi, OpenApiDescribesTheGroupEndpoints) {
  auto doc = http_request(svc_->http_port(), "GET", "/openapi.json").json().as_object();
  const auto& paths = doc.at("paths").as_object();
  for (const char* p : {"/lama/fetch_group_info", "/lama/get_group_info/{group_id}", "/lama/set_limits/{group_id}",
                        "/lama/get_values/{group_id}"}) {
    ASSERT_TRUE(paths.contains(p)) << p;
    EXPECT_EQ(paths.at(p).at("post").at("tags").at(0), "LAMA") << p;
  }
  const auto& body = paths.at("/lama/set_limits/{group_id}").at("post").at("requestBody");
  const std::string ref(body.at("content").at("application/json").at("schema").at("$ref").as_string());
  // The reference is a path ending in the schema's name, so the text after the last '/' is the key
  // under components/schemas.
  const std::string name = ref.substr(ref.rfind('/') + 1);
  const auto& schema = doc.at("components").at("schemas").at(name).as_object();
  EXPECT_TRUE(schema.at("properties").as_object().contains("limits"));
  EXPECT_TRUE(schema.at("properties").as_object().contains("secret"));
}
