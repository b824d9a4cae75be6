// Transaction store throughput on SQLite and MariaDB with 1, 10 and 100 concurrent tasks, and
// how late the event loop's own timers run while the store is busy.
//
// MariaDB runs use the server named by OCPP_TEST_MARIADB_HOST/PORT/USER/PASSWORD (a database
// "ocpp_store_bench" is created and dropped); without them those runs are skipped.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "ocpp_cs/database/sql_store.hpp"

namespace {

using namespace ocpp_cs;
using namespace ocpp_cs::database;
namespace asio = boost::asio;

const char* env(const char* n) { return std::getenv(n); }

// Runs one statement on a connection of its own, with no default database, since the one to be
// created may not exist yet. Host, port and user must be set before the call, as atoi cannot take
// a null port; a missing password becomes an empty one.
bool mariadb_admin(const std::string& sql) {
  MYSQL* m = mysql_init(nullptr);
  const char* pw = env("OCPP_TEST_MARIADB_PASSWORD");
  bool ok = mysql_real_connect(m, env("OCPP_TEST_MARIADB_HOST"), env("OCPP_TEST_MARIADB_USER"),
                               pw ? pw : "", nullptr,
                               static_cast<unsigned>(std::atoi(env("OCPP_TEST_MARIADB_PORT"))),
                               nullptr, 0) &&
            mysql_query(m, sql.c_str()) == 0;
  mysql_close(m);
  return ok;
}

// One store per engine for the whole run.
SqlStore* store_for(int engine) {
  // The benchmark library may call a benchmark function several times, so the stores are kept in
  // statics and prepared once. A null return means MariaDB is unavailable, and the callers then
  // skip the run.
  static std::unique_ptr<SqlStore> stores[2];
  if (stores[engine]) return stores[engine].get();
  std::string url;
  if (engine == 0) {
    auto dir = std::filesystem::temp_directory_path() / ("ocpp_store_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    url = "sqlite:///" + (dir / "transactions.db").string();
  } else {
    if (!env("OCPP_TEST_MARIADB_HOST") || !env("OCPP_TEST_MARIADB_PORT") || !env("OCPP_TEST_MARIADB_USER"))
      return nullptr;
    // Dropping first removes rows left by an earlier run, whose ids would collide because next_id
    // starts at 1 in each process.
    if (!mariadb_admin("DROP DATABASE IF EXISTS ocpp_store_bench") ||
        !mariadb_admin("CREATE DATABASE ocpp_store_bench"))
      return nullptr;
    const char* pw = env("OCPP_TEST_MARIADB_PASSWORD");
    // Reserved characters would otherwise split the URL in the wrong place: a password "p@ss"
    // becomes "p%40ss".
    auto enc = [](const char* s) { return boost::urls::encode(s ? s : "", boost::urls::unreserved_chars); };
    url = "mysql://" + enc(env("OCPP_TEST_MARIADB_USER")) + ":" + enc(pw) + "@" +
          env("OCPP_TEST_MARIADB_HOST") + ":" + env("OCPP_TEST_MARIADB_PORT") + "/ocpp_store_bench";
  }
  stores[engine] = std::make_unique<SqlStore>(url);
  asio::io_context ioc;
  asio::co_spawn(ioc, stores[engine]->initialize(), asio::detached);
  ioc.run();
  return stores[engine].get();
}

// Shared by both benchmarks because they write to the same stores, so no id is handed out twice in
// a process.
std::atomic<std::int64_t> next_id{1};
const DateTime kStart{2024, 5, 1, 10, 0, 0, 123456};

// Ticks a 1 ms timer while `busy` is set and records how late each tick fired.
struct LoopProbe {
  double max_us = 0, sum_us = 0;
  std::int64_t ticks = 0;
  // The caller's flag must outlive this coroutine. It is read only between ticks, so the loop runs
  // on until the pending tick fires after the last job.
  asio::awaitable<void> run(const bool& busy) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (busy) {
      // Counted from now, not from the previous due time, so one delay is not charged twice: a
      // tick due at 1 ms that fires at 3.5 ms is 2500 us late, and the next is due at 4.5 ms.
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      t.expires_at(due);
      co_await t.async_wait(asio::use_awaitable);
      const double late =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count();
      max_us = std::max(max_us, late);
      sum_us += late;
      ++ticks;
    }
  }
};

// Runs `tasks` copies of `job` at once on one event loop, with the probe beside them.
template <class Job>
void run_batch(int tasks, Job job, LoopProbe& probe) {
  // A single thread runs this loop, so busy and left need no lock. They, job and probe are used by
  // reference, which holds because ioc.run() returns only after the coroutines have ended, unless
  // one throws.
  asio::io_context ioc;
  bool busy = true;
  int left = tasks;
  asio::co_spawn(ioc, probe.run(busy), asio::detached);
  for (int i = 0; i < tasks; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          co_await job(i);
          if (--left == 0) busy = false;
        },
        [](std::exception_ptr e) {
          // A job that throws never reaches the decrement, so busy would stay true and the probe
          // would keep the loop alive for ever. Rethrowing carries the error out of ioc.run()
          // instead.
          if (e) std::rethrow_exception(e);
        });
  }
  ioc.run();
}

void report(benchmark::State& state, const LoopProbe& probe, std::int64_t ops) {
  // kIsRate divides the count by the elapsed time, which is wall-clock time here because of
  // UseRealTime().
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
  state.counters["loop_lag_max_us"] = probe.max_us;
  state.counters["loop_lag_mean_us"] = probe.ticks ? probe.sum_us / static_cast<double>(probe.ticks) : 0;
}

// A new transaction: insert plus its completion.
void BM_InsertAndComplete(benchmark::State& state) {
  auto* store = store_for(static_cast<int>(state.range(0)));
  if (!store) return state.SkipWithError("MariaDB not configured (OCPP_TEST_MARIADB_*)");
  const int tasks = static_cast<int>(state.range(1));
  LoopProbe probe;
  std::int64_t ops = 0;
  for (auto _ : state) {
    // One job counts as one operation although it makes two store calls, the second waiting for
    // the first. Connectors cycle through 1 to 4: i = 3 gives 4, i = 4 gives 1 again.
    run_batch(tasks, [&](int i) -> asio::awaitable<void> {
      const auto id = next_id++;
      co_await store->save_start_transaction(id, "BENCH*", i % 4 + 1, kStart, 1000, "TAG", 1);
      co_await store->complete_transaction(id, "BENCH*", kStart, 2000);
    }, probe);
    ops += tasks;
  }
  report(state, probe, ops);
}

// Amendments of open transactions (the periodic store of the latest values).
void BM_Amendments(benchmark::State& state) {
  auto* store = store_for(static_cast<int>(state.range(0)));
  if (!store) return state.SkipWithError("MariaDB not configured (OCPP_TEST_MARIADB_*)");
  const int tasks = static_cast<int>(state.range(1));
  std::vector<std::int64_t> ids(tasks);
  LoopProbe setup_probe;
  // The transactions to amend are opened before the timed loop, with a separate probe, so neither
  // their time nor their lag is reported. Each job writes only its own slot of ids.
  run_batch(tasks, [&](int i) -> asio::awaitable<void> {
    ids[i] = next_id++;
    co_await store->save_start_transaction(ids[i], "AMEND*", 1, kStart, 0, "TAG", 1);
  }, setup_probe);
  LoopProbe probe;
  std::int64_t ops = 0;
  double value = 0;
  for (auto _ : state) {
    // The value grows with each batch (1, 2, 3), so an amendment never repeats what its
    // transaction already holds.
    value += 1;
    run_batch(tasks, [&](int i) -> asio::awaitable<void> {
      co_await store->add_meter_stop(value, "OCMF|{}|{}", "AMEND*", 1, ids[i]);
    }, probe);
    ops += tasks;
  }
  report(state, probe, ops);
}

void engines_and_tasks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"engine", "tasks"});
  // Engine 0 is SQLite and 1 is MariaDB, the index store_for() takes; with three task counts this
  // gives six runs per benchmark.
  for (int engine : {0, 1})
    for (int tasks : {1, 10, 100}) b->Args({engine, tasks});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_InsertAndComplete)->Apply(engines_and_tasks);
BENCHMARK(BM_Amendments)->Apply(engines_and_tasks);

}  // namespace
