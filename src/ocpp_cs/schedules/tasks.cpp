#include "ocpp_cs/schedules/tasks.hpp"

#include "ocpp_cs/schedules/periodic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <vector>

#include "model/json_mapping.hpp"
#include "net/http_client.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cluster/fleet.hpp"
#include "ocpp_cs/cp/signal_retry.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/lama_groups.hpp"
#include "ocpp_cs/settings.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "ocpp_cs/service_metrics.hpp"
#include "base/text_form.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::schedules {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Window of the stale-transaction clean-up, counted back from the moment of the run.
constexpr auto kStaleWindowStart = std::chrono::days(22);
constexpr auto kStaleWindowEnd = std::chrono::days(5);
// The clean-up's dispatch has no deadline of its own; this only keeps a dead peer from holding
// the daily job for ever.
constexpr auto kDispatchTimeout = std::chrono::seconds(300);
// Transactions one redispatch run sends at most: a long outage's backlog drains over several runs
// instead of flooding a backend that has just come back.
constexpr std::size_t kRedispatchBatch = 100;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

DateTime days_before(const DateTime& t, std::chrono::days d) {
  return t.plus(-std::chrono::duration_cast<std::chrono::microseconds>(d));
}

net::HeaderList configured_headers(const Settings& settings) {
  net::HeaderList h;
  for (const auto& kv : settings.OCPP2HTTP.HEADERS)
    h.emplace_back(std::string(kv.key()), kv.value().is_string() ? std::string(kv.value().get_string())
                                                                  : dump_json(kv.value(), kCompactJson));
  return h;
}

// Runs the job unless another node of the cluster holds its lease.
asio::awaitable<void> once_per_cluster(const SessionServices& s, std::string name,
                                       std::chrono::steady_clock::duration period,
                                       asio::awaitable<void> (*job)(const SessionServices&)) {
  // Separate statements: g++ 12 miscompiles a co_await inside a condition here.
  bool ours = true;
  if (s.fleet) ours = co_await s.fleet->take_lease(std::move(name), period);
  if (ours) co_await job(s);
}

}  // namespace

// The jobs are named objects, not temporaries of the co_await expressions: GCC 12 destroys some
// such temporaries twice, which for a captured shared_ptr drops one reference too many.
asio::awaitable<void> run_local_startup_tasks(PeriodicJobs& jobs, std::shared_ptr<const SessionServices> services) {
  const auto& o = services->settings.OCPP_CS;
  std::function<asio::awaitable<void>()> job = [services] { return set_lama_settings(*services); };
  co_await jobs.start("set_lama_settings", std::move(job), seconds(o.STATIC_GROUP_LIMIT_PERIOD),
                              seconds(o.STATIC_GROUP_LIMIT_FIRST_WAIT));
}

asio::awaitable<void> run_cloud_startup_tasks(PeriodicJobs& jobs, std::shared_ptr<const SessionServices> services) {
  if (services->settings.OCPP_CS.LOCAL_INSTALLATION) co_return;
  const auto period = seconds(services->settings.OCPP_CS.DAILY_TASKS_PERIOD);
  // Each node keeps its own copy of the groups; the two jobs on the shared store run on one node
  // of a cluster at a time.
  std::function<asio::awaitable<void>()> fetch = [services] { return fetch_lama_groups_task(*services); };
  co_await jobs.start("fetch_lama_groups_task", std::move(fetch), period);
  std::function<asio::awaitable<void>()> process = [services, period] {
    return once_per_cluster(*services, "process_open_transactions", period, process_open_transactions);
  };
  co_await jobs.start("process_open_transactions", std::move(process), period);
  std::function<asio::awaitable<void>()> prune = [services, period] {
    return once_per_cluster(*services, "delete_old_transactions", period, delete_old_transactions);
  };
  co_await jobs.start("delete_old_transactions", std::move(prune), period);
  if (const double every = services->settings.OCPP_CS.SIGNAL_RETRY_INTERVAL; every > 0 && services->signals) {
    std::function<asio::awaitable<void>()> retry = [services] { return services->signals->retry(); };
    co_await jobs.start("retry_backend_signals", std::move(retry), seconds(every), seconds(every));
  }
  if (const double every = services->settings.OCPP_CS.REDISPATCH_INTERVAL; every > 0) {
    std::function<asio::awaitable<void>()> redispatch = [services] { return redispatch_on_lease_holder(*services); };
    co_await jobs.start("redispatch_transactions", std::move(redispatch), seconds(every), seconds(every));
  }
}

asio::awaitable<void> set_lama_settings(const SessionServices& s) {
  LOG_DEBUG(schedules_log(), "set_lama_settings");
  // A snapshot: sessions that come or go during the run do not disturb it.
  const auto sessions = s.registry->sessions();
  for (const auto& cp : sessions) {
    if (!cp->state().is_lama.value_or(false) || !cp->state().has_static_group_limit()) continue;
    const std::string infra_id = cp->state().infra_id.value_or("");
    LOG_DEBUG(schedules_log(), "set_lama_settings for %s", infra_id);
    LOG_DEBUG(schedules_log(), "is_lama %s", cp->state().is_lama);
    LOG_DEBUG(schedules_log(), "static_group_limit %s", cp->state().static_group_limit);
    LOG_DEBUG(schedules_log(), "ocpp_limit_name %s", cp->state().ocpp_limit_name);
    const bool accepted = co_await cp->load_management().set_static_group_limit();
    if (!accepted)
      LOG_ERROR(schedules_log(), "Could not set static group limit for %s: CP rejected - Check further logs!", infra_id);
  }
}

asio::awaitable<void> fetch_lama_groups_task(const SessionServices& s) { co_await fetch_lama_groups(s); }

asio::awaitable<bool> process_transaction(const SessionServices& s, std::int64_t t_id, std::string infra_id,
                                          DateTime end_time, double meter_stop) {
  auto& store = *s.store;
  co_await store.complete_transaction(t_id, infra_id, end_time, meter_stop);
  if (!store.keeps_transactions()) co_return false;
  const auto built = co_await store.get_dispatch_transaction_payload(t_id, infra_id);
  if (!built) {
    LOG_WARNING(schedules_log(), "Transaction %s vanished before its dispatch", t_id);
    co_return false;
  }
  const auto& payload = *built;

  net::ClientRequest req;
  req.method = "POST";
  req.url = s.settings.OCPP2HTTP.get_url() + "/dispatch_transaction/" + std::to_string(payload.service_provider);
  req.headers = configured_headers(s.settings);
  req.body = model::encode_raw_text(payload);

  // A client of its own: no history record and no repetition for this exchange.
  net::HttpClient client(co_await asio::this_coro::executor);
  std::optional<net::ClientResponse> res;
  std::exception_ptr failure;
  const metrics::Stopwatch took;
  try {
    res = co_await client.request(req, kDispatchTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  count_backend_request(s.metrics.get(), req.url, res ? std::optional<unsigned>(res->status) : std::nullopt,
                        took.seconds());
  client.close();
  if (failure) std::rethrow_exception(failure);

  LOG_DEBUG(schedules_log(), "%s", "REQUEST Headers " + dump_json(json::value(redact_headers(s.settings.OCPP2HTTP.HEADERS)), kPyJson));
  LOG_DEBUG(schedules_log(), "%s", "REQUEST Url " + req.url);
  LOG_DEBUG(schedules_log(), "%s", "REQUEST Body " + *req.body);
  // Read before the status counts: an answer that is not JSON ends the run.
  const json::value answer = json::parse(res->body);
  LOG_DEBUG(schedules_log(), "%s", "RESPONSE " + dump_json(answer, kPyJson));
  if (res->status != 200) co_return false;
  co_await store.set_transaction_dispatched(t_id, infra_id);
  LOG_DEBUG(schedules_log(), "%s", "RESPONSE dispatch_transaction: " + dump_json(answer, kPyJson));
  co_return true;
}

asio::awaitable<void> redispatch_transactions(const SessionServices& s) {
  auto& store = *s.store;
  if (!store.keeps_transactions()) co_return;
  const auto batch = co_await store.get_undispatched_transactions(kRedispatchBatch);
  if (!batch.empty()) LOG_INFO(schedules_log(), "Dispatching %d undispatched transactions again...", batch.size());
  for (const auto& payload : batch) {
    // The record is the first dispatch's, id included, so the backend can tell a repeat.
    const unsigned status = co_await dispatch_transaction(s, payload, payload.infra_id);
    if (status >= 500) {
      LOG_WARNING(schedules_log(), "Backend unavailable (%d): the other undispatched transactions wait for the next run",
                  status);
      break;
    }
  }
  s.metrics->undispatched_transactions().Set(static_cast<double>(co_await store.count_undispatched_transactions()));
}

asio::awaitable<void> redispatch_on_lease_holder(const SessionServices& s) {
  // One node sends them: the one that holds the daily jobs' lease.
  bool ours = true;
  if (s.fleet) ours = co_await s.fleet->holds_lease("process_open_transactions");
  if (ours) co_await redispatch_transactions(s);
}

asio::awaitable<void> process_open_transactions(const SessionServices& s) {
  LOG_INFO(schedules_log(), "Process open transactions...");
  const DateTime now = s.now();
  auto& store = *s.store;
  if (!store.keeps_transactions()) co_return;
  const auto found = co_await store.get_incomplete_transactions_from_to(days_before(now, kStaleWindowStart),
                                                                        days_before(now, kStaleWindowEnd));
  for (const auto& row : found) {
    const DateTime end_time = row.last_meter_update ? *row.last_meter_update
                              : row.charging_end_time ? *row.charging_end_time
                                                      : s.now();
    if (row.meter_stop) LOG_INFO(schedules_log(), "Stopping transaction %s manually!", row.id);
    else LOG_WARNING(schedules_log(), "Stopping transaction %s manually with meter_stop = NULL!", row.id);
    // One row's failure (a backend that cannot be reached, an unreadable answer) does not keep the
    // others open; a row completed but not dispatched is sent again by the redispatch job.
    std::string failure;
    try {
      co_await process_transaction(s, row.id, row.infra_id, end_time, row.meter_stop.value_or(-1));
    } catch (...) {
      failure = log::current_exception_trace();
    }
    if (!failure.empty())
      LOG_ERROR(schedules_log(), "Stopping transaction %s failed, going on with the next: %s", row.id, failure);
  }
  // The end of a run shows that no dispatch of it is still under way.
  LOG_INFO(schedules_log(), "Open transactions processed: %d stopped manually", found.size());
}

asio::awaitable<void> delete_old_transactions(const SessionServices& s) {
  const int days = s.settings.TDB.RETENTION_DAYS;
  LOG_INFO(schedules_log(), "Deleting transactions older than %d days...", days);
  const auto kept = co_await s.store->delete_transactions_older_than(days_before(s.now(), std::chrono::days(days)));
  if (kept > 0)
    LOG_WARNING(schedules_log(), "Kept %d undispatched transactions older than %d days: the backend has not accepted them",
                kept, days);
}

}  // namespace ocpp_cs::schedules
