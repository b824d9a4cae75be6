/*
 * Runs the service's background jobs and checks what they leave behind: completing stale
 * transactions, deleting old ones, sending again what the backend refused, and the runner that
 * repeats jobs on a period. The parameterised cases seed a SQLite file or a MariaDB database made
 * for that one test, moving an overridden clock while rows are written, then run one job and
 * compare the rows, the requests the fake backend received and the log. The other cases drive the
 * runner on a local loop or start a whole service with periods of a fraction of a second.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "database/store_fixture.hpp"
#include "support/state_access.hpp"
#include "ocpp_cs/clients.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/lama_groups.hpp"
#include "ocpp_cs/schedules/tasks.hpp"
#include "ocpp_cs/session_services.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/clock.hpp"
#include "ocpp_cs/service_metrics.hpp"
#include "base/task.hpp"
#include "support/fake_backend.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using ocpp_cs::DateTime;
using ocpp_cs::database::testing::Engine;
using ocpp_cs::database::testing::MariaDbServer;
using ocpp_cs::database::testing::sync;

namespace {

// Noon on a fixed day keeps expected times literal: days_ago(10) is 2024-06-20 12:00:00, which a
// dispatch check compares as text.
const DateTime kNow{2024, 6, 30, 12, 0, 0};

// The day count is negated because plus() adds a signed duration; days_ago(23) gives 7 June at
// noon.
DateTime days_ago(int d) { return kNow.plus(-std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::days(d))); }

// Freezes the clock at t until the next call or until TearDown clears it. The time is captured by
// value because the override outlives this call.
void at(DateTime t) {
  ocpp_cs::clock::set_override([t] { return t; });
}

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart. The caller removes the directory.
fs::path fresh_dir(const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto d = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::create_directories(d);
  return d;
}

// The daily jobs against a real store and the fake backend.
class DailyJobs : public ::testing::TestWithParam<Engine> {
 protected:
  // Builds the database, the store and then the services that share the store. Settings are
  // complete before the services are made from them.
  void SetUp() override {
    const std::string name = "ocpp_jobs_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    std::string url;
    if (GetParam() == Engine::sqlite) {
      dir_ = fresh_dir("ocpp_jobs_");
      url = "sqlite:///" + (dir_ / "transactions.db").string();
    } else {
      server_ = MariaDbServer::from_env();
      // The skip returns from SetUp with the store and services still null. GoogleTest calls
      // TearDown all the same, so TearDown has to cope with members that were never filled.
      if (!server_) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
      // Recorded before the database is created, so that TearDown drops it even if a later step of
      // the set-up throws.
      db_name_ = name;
      server_->admin("CREATE DATABASE " + db_name_);
      url = server_->url(db_name_);
    }
    ocpp_cs::Settings s;
    s.OCPP_CS.LOCAL_INSTALLATION = false;
    s.OCPP2HTTP.HOST = "127.0.0.1";
    s.OCPP2HTTP.PORT = backend_.port();
    s.OCPP2HTTP.HEADERS = json::object{{"content-type", "application/json"}, {"x-api-key", "k"}};
    // The retention cases place their rows at 119 and 121 days, one on each side of this bound.
    s.TDB.RETENTION_DAYS = 120;
    store_ = std::make_shared<ocpp_cs::database::SqlStore>(url);
    sync(store_->initialize());
    // Kept so that redispatch() can build a second set of services with the same backend address.
    settings_ = s;
    services_ = ocpp_cs::make_session_services(s, unused_.get_executor(), store_);
  }
  // Services and store are let go before the directory or database beneath them is removed. The
  // clock override is global to the process, so leaving it set would carry the frozen time into
  // later tests.
  void TearDown() override {
    services_.reset();
    store_.reset();
    ocpp_cs::clock::set_override(nullptr);
    if (!dir_.empty()) fs::remove_all(dir_);
    if (server_ && !db_name_.empty()) server_->admin("DROP DATABASE IF EXISTS " + db_name_);
  }

  // A transaction started at `start`; a last meter reading `meter_stop` at `update` if given.
  void add(std::int64_t id, DateTime start, std::optional<DateTime> update, std::optional<double> meter_stop = {},
           std::int64_t service_provider = 0) {
    // The id gives the infra id, as in 1 and CP1*; row() builds the same string to find the
    // transaction again.
    const std::string infra = "CP" + std::to_string(id) + "*";
    at(start);
    sync(store_->save_start_transaction(id, infra, 1, start, 100.0, "TAG", service_provider));
    if (update) {
      // add_meter_stop_raw takes no time of its own, so the clock is moved to the wanted update
      // time first. An update without a reading stores 0.
      at(*update);
      sync(store_->add_meter_stop_raw(meter_stop.value_or(0), infra, 1, id));
    }
    // Back to the common present, so that a job run next judges ages from kNow and not from the
    // seeded times.
    at(kNow);
  }
  // One redispatch run on a loop of its own, with the backend's client on that loop; it counts
  // into the fixture's metrics.
  void redispatch() {
    asio::io_context ioc;
    // The fixture's metrics are passed in so that the gauge can be read after these short-lived
    // services are gone.
    const auto services = ocpp_cs::make_session_services(settings_, ioc.get_executor(), store_, nullptr, nullptr,
                                                         nullptr, nullptr, services_->metrics);
    auto done = asio::co_spawn(ioc, ocpp_cs::schedules::redispatch_transactions(*services), asio::use_future);
    // The loop runs on this very thread, so blocking on the future would stop the job from
    // advancing. It is polled with a zero wait between steps of at most 10 ms, 1000 of them, or
    // about ten seconds.
    for (int i = 0; i < 1000 && done.wait_for(0s) != std::future_status::ready; ++i) ioc.run_one_for(10ms);
    services->backend->close();
    ioc.run_for(50ms);  // the kept-alive connection closes
    // Rethrows whatever the job threw, which fails the test.
    done.get();
  }
  // Empty when there is no such row, which is how the retention case sees a deletion.
  std::optional<ocpp_cs::database::Transaction> row(std::int64_t id) {
    return sync(store_->get_transaction(id, "CP" + std::to_string(id) + "*"));
  }

  static inline std::atomic<int> counter_{0};
  FakeBackend backend_;
  std::shared_ptr<ocpp_cs::database::SqlStore> store_;
  asio::io_context unused_;  // the jobs run on the store's loop; their services need some executor
  ocpp_cs::Settings settings_;
  std::shared_ptr<const ocpp_cs::SessionServices> services_;
  fs::path dir_;
  std::optional<MariaDbServer> server_;
  std::string db_name_;
};

}  // namespace

// Rows 1, 2 and 5 were last active ten days ago and are completed. Row 3, updated 4 days ago, is
// too recent, and row 4, updated 23 days ago, is too old, so both stay open.
TEST_P(DailyJobs, StaleTransactionsAreCompletedAndDispatched) {
  LogLines log;
  add(1, days_ago(12), days_ago(10), 5000.0);
  add(2, days_ago(10), std::nullopt);
  add(3, days_ago(6), days_ago(4), 300.0);
  add(4, days_ago(30), days_ago(23), 400.0);
  add(5, days_ago(11), days_ago(10), 700.0, 2);
  // The service provider is the last part of the path, so this refusal meets row 5 alone; rows 1
  // and 2 belong to provider 0.
  backend_.answer("/dispatch_transaction/2", {500, R"({"detail": "no"})"});
  at(kNow);
  sync(ocpp_cs::schedules::process_open_transactions(*services_));

  auto r1 = row(1);
  // The end is the time of the last reading, not the time of the job.
  EXPECT_EQ(r1->end_time, days_ago(10));
  EXPECT_EQ(r1->meter_stop, 5000.0);
  EXPECT_TRUE(r1->dispatched);
  auto r2 = row(2);
  // Without any reading there is no time to take over, so the end is the moment of the run and
  // -1.0 stands in for the meter value.
  EXPECT_EQ(r2->end_time, kNow);
  EXPECT_EQ(r2->meter_stop, -1.0);
  EXPECT_TRUE(r2->dispatched);
  for (int id : {3, 4}) {
    EXPECT_FALSE(row(id)->end_time) << id;
    EXPECT_FALSE(row(id)->dispatched) << id;
  }
  auto r5 = row(5);
  EXPECT_EQ(r5->end_time, days_ago(10));
  EXPECT_FALSE(r5->dispatched);  // the backend did not take it

  auto sent = backend_.requests_to("/dispatch_transaction/");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/dispatch_transaction/0");
  EXPECT_EQ(sent[2].target, "/dispatch_transaction/2");
  EXPECT_EQ(sent[0].header("x-api-key"), "k");
  EXPECT_EQ(sent[0].json().at("id"), "1");
  EXPECT_EQ(sent[0].json().at("meter_stop"), 5000.0);
  EXPECT_EQ(sent[0].json().at("end_time"), "2024-06-20 12:00:00");
  // The raw body is searched because parsing would lose whether the number was written as -1.0 or
  // -1.
  EXPECT_NE(sent[1].body.find(R"("meter_stop": -1.0)"), std::string::npos) << sent[1].body;
  EXPECT_TRUE(log.contains("Process open transactions..."));
  EXPECT_TRUE(log.contains("Stopping transaction 1 manually!"));
  EXPECT_TRUE(log.contains("Stopping transaction 2 manually with meter_stop = NULL!"));

  // Completed rows are not taken up again.
  sync(ocpp_cs::schedules::process_open_transactions(*services_));
  // Row 5 is still undispatched, yet it has an end time now, so this job passes it by and the
  // count stays at three.
  EXPECT_EQ(backend_.requests_to("/dispatch_transaction/").size(), 3u);
}

TEST_P(DailyJobs, RetentionDeletesOnlyDispatchedTransactionsPastTheBound) {
  LogLines log;
  for (auto [id, ended] : {std::pair{10, 121}, std::pair{11, 119}, std::pair{13, 121}}) {
    add(id, days_ago(ended + 1), std::nullopt);
    sync(store_->complete_transaction(id, "CP" + std::to_string(id) + "*", days_ago(ended), 10.0));
  }
  for (int id : {10, 11}) sync(store_->set_transaction_dispatched(id, "CP" + std::to_string(id) + "*"));
  // Started 300 days ago but never ended, so age alone does not delete it.
  add(12, days_ago(300), std::nullopt);
  sync(ocpp_cs::schedules::delete_old_transactions(*services_));
  EXPECT_FALSE(row(10));
  EXPECT_TRUE(row(11));
  EXPECT_TRUE(row(12));
  EXPECT_TRUE(row(13));  // never accepted by the backend: its only record stays
  EXPECT_TRUE(log.contains("Deleting transactions older than 120 days..."));
  // The one counted is row 13; the open row 12 is not included.
  EXPECT_TRUE(log.contains("Kept 1 undispatched transactions older than 120 days"));
}

TEST_P(DailyJobs, StaleRunGoesOnAfterARowThatFailed) {
  LogLines log;
  // Provider 3 gives row 1 a path of its own, so the bad answer cannot touch row 2.
  add(1, days_ago(12), days_ago(10), 500.0, 3);
  add(2, days_ago(12), days_ago(10), 700.0);
  backend_.answer("/dispatch_transaction/3", {200, "<html>no</html>", "text/html"});  // unreadable: the row fails
  sync(ocpp_cs::schedules::process_open_transactions(*services_));
  // The end time was stored before the dispatch was tried, so it survives the failure.
  EXPECT_TRUE(row(1)->end_time);
  EXPECT_FALSE(row(1)->dispatched);  // left to the redispatch job
  EXPECT_TRUE(row(2)->end_time);
  EXPECT_TRUE(row(2)->dispatched);
  EXPECT_TRUE(log.contains("Stopping transaction 1 failed, going on with the next"));
}

TEST_P(DailyJobs, RedispatchSendsWhatTheBackendDidNotTakeOldestFirst) {
  LogLines log;
  // Ended 3, 5 and 4 days ago for ids 21, 22 and 23: ordering by id or by insertion would send 21
  // first, while ordering by end sends 22 first.
  for (auto [id, ended] : {std::pair{21, 3}, std::pair{22, 5}, std::pair{23, 4}}) {
    add(id, days_ago(ended + 1), std::nullopt, {}, 1);
    sync(store_->complete_transaction(id, "CP" + std::to_string(id) + "*", days_ago(ended), 10.0 * id));
  }
  // Row 23 ended between the other two and is marked already, so it must appear in neither run.
  sync(store_->set_transaction_dispatched(23, "CP23*"));
  // The backend is down: the run stops at the first, nothing is marked.
  backend_.answer("/dispatch_transaction/1", {503, R"({"detail": "down"})"});
  redispatch();
  ASSERT_EQ(backend_.requests_to("/dispatch_transaction/").size(), 1u);
  EXPECT_EQ(services_->metrics->undispatched_transactions().Value(), 2.0);
  EXPECT_FALSE(row(22)->dispatched);

  // Back: both go, the earliest ended first, as the first dispatch sent them.
  backend_.answer("/dispatch_transaction/1", {200, R"({"success": true})"});
  redispatch();
  const auto sent = backend_.requests_to("/dispatch_transaction/");
  // One refused request from the first run plus two from this one, hence the checks on the second
  // and third entries.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json().at("id"), "22");
  EXPECT_EQ(sent[1].json().at("infra_id"), "CP22*");
  EXPECT_EQ(sent[1].json().at("meter_stop"), 220.0);
  EXPECT_EQ(sent[2].json().at("id"), "21");
  EXPECT_TRUE(row(21)->dispatched);
  EXPECT_TRUE(row(22)->dispatched);
  EXPECT_EQ(services_->metrics->undispatched_transactions().Value(), 0.0);

  // Nothing left: no request.
  redispatch();
  EXPECT_EQ(backend_.requests_to("/dispatch_transaction/").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, DailyJobs, ::testing::Values(Engine::sqlite, Engine::mariadb),
                         ocpp_cs::database::testing::engine_name);

TEST(PeriodicJobs, RepeatWithoutOverlapAndSurviveAFailedRun) {
  LogLines log;
  asio::io_context ioc;
  ocpp_cs::schedules::PeriodicJobs jobs;
  int runs = 0, late_runs = 0;
  bool active = false, overlap = false;
  // Sets active before it suspends and clears it before it throws; otherwise the failed first run
  // would make the second look like an overlap.
  auto probe = [&]() -> asio::awaitable<void> {
    if (active) overlap = true;
    active = true;
    ++runs;
    co_await ocpp_cs::sleep_for(30ms);
    active = false;
    if (runs == 1) throw std::runtime_error("first run fails");
  };
  auto late = [&]() -> asio::awaitable<void> {
    ++late_runs;
    co_return;
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await jobs.start("probe", probe, 10ms);
        // The last argument delays the first run by 10 s, far beyond the few runs of the probe
        // awaited below.
        co_await jobs.start("late", late, 10ms, 10s);
      },
      asio::detached);
  // Each run outlasts the period: overlapping runs would show within a few of them.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (runs < 4 && std::chrono::steady_clock::now() < until) ioc.run_one_for(100ms);
  jobs.stop();
  // A run under way when stopped ends; no other begins, and with the timers cancelled the jobs
  // end and leave the loop without work.
  const int stopped_at = runs;
  // run_for returns at once on a context that has stopped, so the stopped state is cleared first.
  ioc.restart();
  // Returns as soon as no work is left; 20 s is only the limit. It exceeds the 10 s wait of the
  // late job, so a timer left running would show in late_runs.
  ioc.run_for(20s);
  // Running into the time limit does not stop a context; running out of work does.
  EXPECT_TRUE(ioc.stopped()) << "a job still runs after the stop";
  EXPECT_GE(runs, 4);
  EXPECT_EQ(runs, stopped_at);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(late_runs, 0);
  EXPECT_TRUE(log.contains("Periodic task probe failed"));
}

// Relies on the charge point's own static group limit operation (load management on the
// charge point) for the first part: the limit is sent while the last LAMA action is fresh.
TEST(PeriodicJobs, StaticGroupLimitOnlyWithinAMinuteOfTheLastLamaAction) {
  DebugLevel debug_lines;  // the job's runs show in its debug lines
  LogLines log;
  ServiceRunner svc([](ocpp_cs::Settings& s) {
    s.OCPP_CS.STATIC_GROUP_LIMIT_PERIOD = 0.1;
    s.OCPP_CS.STATIC_GROUP_LIMIT_FIRST_WAIT = 0.1;
  });
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1"));
  ASSERT_EQ(c.call("BootNotification", {{"chargePointVendor", "ABL"}, {"chargePointModel", "EM4"}}).size(), 3u);
  auto set = [&](std::int64_t limit, int seconds_ago) {
    // The state is changed on the service's own loop, where the job reads it. The time is set back
    // by seconds_ago to age the last action.
    svc.on_loop([=, &svc] {
      auto cp = svc.registry().find("CP1*");
      ocpp_cs::testing::state_of(*cp).static_group_limit = limit;
      ocpp_cs::testing::state_of(*cp).ocpp_limit_name = "grp1";
      ocpp_cs::testing::state_of(*cp).last_lama_action = ocpp_cs::clock::now().plus(-std::chrono::seconds(seconds_ago));
      return 0;
    });
  };
  // Each run of the job begins with this line.
  auto runs = [&] {
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), std::string("set_lama_settings"));
  };
  // What the charge point is sent (and answers) until `done` holds.
  auto transfers_until = [&](const std::function<bool(std::size_t)>& done) {
    c.server_calls.clear();
    std::vector<json::object> out;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done(out.size()) && std::chrono::steady_clock::now() < until) {
      // The heartbeat gives the client a reason to read the socket, and calls from the service are
      // collected meanwhile.
      c.call("Heartbeat", {}, 50ms);
      out.clear();
      // An OCPP call is an array of type, id, action and payload, so index 2 is the action and
      // index 3 its payload.
      for (const auto& f : c.server_calls)
        if (f[2].as_string() == "DataTransfer") out.push_back(f[3].as_object());
    }
    EXPECT_TRUE(done(out.size())) << "not seen in time";
    return out;
  };
  // The first run to begin from now reads the change; once the run after it has begun, the first
  // has ended, and what it sent has been answered.
  auto transfers_of_a_whole_run = [&] {
    const auto before = runs();
    return transfers_until([&](std::size_t) { return runs() >= before + 2; });
  };

  set(0, 0);
  // A limit of 0 sends nothing even though the action is fresh.
  EXPECT_TRUE(transfers_of_a_whole_run().empty());
  set(32, 61);
  EXPECT_TRUE(transfers_of_a_whole_run().empty());
  set(32, 30);
  // 30 seconds is within the minute, so the same limit that was held back at 61 seconds now goes
  // out.
  auto sent = transfers_until([](std::size_t n) { return n > 0; });
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], json::parse(R"({"vendorId": "ABL", "messageId": "SetLimit", "data": "logicalid=grp1;value=32"})"));
}

TEST(PeriodicJobs, CloudStartupRunsTheDailyJobsRepeatedly) {
  const char* mqtt_host = std::getenv("OCPP_TEST_MQTT_HOST");
  const char* mqtt_port = std::getenv("OCPP_TEST_MQTT_PORT");
  if (!mqtt_host || !mqtt_port) GTEST_SKIP() << "OCPP_TEST_MQTT_* not set";
  LogLines log;
  const auto old_cwd = fs::current_path();
  const auto dir = fresh_dir("ocpp_cloud_jobs_");
  // The service writes lama_groups.json to the working directory, so it is moved to a scratch
  // directory first.
  fs::current_path(dir);
  FakeBackend backend;
  backend.answer("/lama/fetch_group_info",
                 {200, R"({"success": true, "groups": {"G1": {"secret": "s3cret-G1", "evse_ids": {"CP1*1": {}}}}})"});
  {
    // The inner scope ends the service before the working directory is restored and the scratch
    // directory deleted.
    ServiceRunner svc([&](ocpp_cs::Settings& s) {
      s.OCPP_CS.LOCAL_INSTALLATION = false;
      s.OCPP_CS.DAILY_TASKS_PERIOD = 0.3;
      s.OCPP2HTTP.HOST = "127.0.0.1";
      s.OCPP2HTTP.PORT = backend.port();
      s.MQTT.HOST = mqtt_host;
      s.MQTT.PORT = std::atoi(mqtt_port);
      s.TDB.PATH = "///" + (dir / "transactions.db").string();
    });
    // A second fetch shows that the job repeats and does not just run at startup.
    EXPECT_TRUE(backend.wait_for("/lama/fetch_group_info", 2, 5s));
    EXPECT_TRUE(log.wait_for("Deleting transactions older than 120 days..."));
    EXPECT_GE(log.count("Process open transactions..."), 1u);
    std::ifstream in(dir / "lama_groups.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("CP1*1"), std::string::npos);
    // The group's EVSE ids are written to disk, its secret is not.
    EXPECT_EQ(text.str().find("s3cret"), std::string::npos);
  }
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}
