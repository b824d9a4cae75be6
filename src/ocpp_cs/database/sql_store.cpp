#include "ocpp_cs/database/sql_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <iostream>
#include <string_view>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/database/loggers.hpp"

namespace ocpp_cs::database {

namespace {

// What the access layer says about a lookup that did not find exactly one row.
constexpr const char* kNoRowText = "No row was found when one was required";
constexpr const char* kMultipleRowsText = "Multiple rows were found when exactly one was required";
// Rows retention deletes per database transaction.
constexpr std::size_t kRetentionBatch = 500;

constexpr const char* kSelectRow =
    "SELECT " OCS_TRANSACTION_COLUMNS " FROM ocpp_transaction WHERE id = ? AND infra_id = ?";

enum class Lookup { one, none, several };

template <class T>
struct LookupResult {
  Lookup kind = Lookup::none;
  T value{};
};

// The only row of a result, or which way it failed.
LookupResult<Row> exactly_one(std::vector<Row> rows) {
  if (rows.empty()) return {Lookup::none, {}};
  if (rows.size() > 1) return {Lookup::several, {}};
  return {Lookup::one, std::move(rows.front())};
}

std::int64_t as_int(const SqlValue& v) {
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v))
    if (auto i = truncated_to<std::int64_t>(*p)) return *i;
  throw DatabaseError("Stored value is not a whole number");
}

std::optional<Transaction> row_by_key(Connection& c, TxId t_id, const std::string& infra_id) {
  auto rows = c.query(kSelectRow, {t_id, infra_id});
  if (rows.empty()) return std::nullopt;
  return Transaction::from_row(rows.front());
}

// The record of a complete transaction as the backend receives it (end time and stop reading set).
OcppTransaction dispatch_payload_of(const Transaction& row) {
  OcppTransaction p;
  p.id = std::to_string(row.id);
  p.infra_id = row.infra_id;
  p.connector_id = row.connector_id;
  p.start_time = row.start_time;
  p.end_time = row.end_time.value_or(DateTime{});
  p.charging_start_time = row.charging_start_time;
  // The charging end time is deliberately not carried in the dispatched transaction.
  p.charging_end_time = std::nullopt;
  p.meter_start = row.meter_start;
  p.meter_stop = row.meter_stop.value_or(0);
  p.meter_start_signed = row.meter_start_signed;
  p.meter_stop_signed = row.meter_stop_signed;
  p.rfid = row.rfid.value_or("");
  p.service_provider = row.service_provider.value_or(0);
  p.emp_id = row.emp_id;
  p.external_ref = row.external_ref;
  p.external_infos = row.external_infos;
  return p;
}

bool has_index(Connection& c, const TableIndex& ix) {
  return !c.query("SELECT 1 FROM information_schema.statistics WHERE table_schema = DATABASE() "
                  "AND table_name = ? AND index_name = ? LIMIT 1",
                  {std::string(kTransactionTable), std::string(ix.name)})
              .empty();
}

// MySQL has no CREATE INDEX IF NOT EXISTS: it is asked first there. Building an index over a
// large table takes a while once, hence the line.
void ensure_index(Connection& c, DbKind kind, const TableIndex& ix) {
  const std::string create = "CREATE INDEX " + std::string(kind == DbKind::sqlite ? "IF NOT EXISTS " : "") +
                             std::string(ix.name) + " ON " + std::string(kTransactionTable) + " (" +
                             std::string(ix.columns) + ")";
  if (kind == DbKind::sqlite) {
    c.execute_ddl(create);
    return;
  }
  if (has_index(c, ix)) return;
  LOG_INFO(tdbhandler_log(), "Creating index %s on %s", ix.name, kTransactionTable);
  try {
    c.execute_ddl(create);
  } catch (const DatabaseError&) {
    // Another node starting at the same moment may have made it first.
    if (!c.reusable() || !has_index(c, ix)) throw;
  }
}

// The operations of the store, in the order their metrics are kept; an operation counted under a
// name missing here does not compile.
constexpr std::string_view kOperations[] = {
    "initialize", "save_start_transaction", "complete_transaction", "complete_abnormal_transaction",
    "add_signed_start", "add_signed_stop", "add_meter_start_raw", "add_meter_start_signed", "add_meter_stop",
    "add_meter_stop_raw", "add_meter_stop_signed", "add_charging_end", "reset_charging_end",
    "add_charging_start", "get_dispatch_start_transaction_payload", "get_dispatch_transaction_payload",
    "get_connector_id", "get_incomplete_transaction_by_cp_and_connector_id",
    "get_incomplete_transaction_by_rfid", "get_all_incomplete_transactions",
    "get_incomplete_transactions_from_to", "get_remotely_started_transaction",
    "get_incomplete_transaction_by_external_ref", "get_incomplete_transaction_by_external_ref_and_emp",
    "get_redundant_transaction_by_rfid", "set_transaction_dispatched", "delete_transactions_older_than",
    "transaction_state", "get_undispatched_transactions", "count_undispatched_transactions",
};

template <std::size_t N>
struct OpName {
  char text[N];
  constexpr OpName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

}  // namespace

// The store's own metrics: one row per operation over the families it was given, each metric
// made on first use.
struct StoreOperationMetrics {
  struct Op {
    metrics::LazyMetric<prometheus::Counter> done, failed;
    metrics::LazyMetric<prometheus::Histogram> duration;
  };
  explicit StoreOperationMetrics(StoreMetrics f) : families(std::move(f)) {}
  StoreMetrics families;
  std::array<Op, std::size(kOperations)> ops{};
};

namespace {

struct OpRef {
  StoreOperationMetrics& metrics;
  std::size_t index;
};

template <OpName name>
OpRef op(StoreOperationMetrics& m) {
  constexpr std::string_view wanted(name.text, sizeof(name.text) - 1);
  constexpr std::size_t index = std::ranges::find(kOperations, wanted) - std::begin(kOperations);
  static_assert(index < std::size(kOperations), "an operation missing from kOperations");
  return {m, index};
}

// Counts and times the operation whose frame holds it: an exception leaving the operation counts
// as its failure. Held in the operation's own frame, it costs no coroutine of its own.
class Timed {
 public:
  explicit Timed(OpRef o) : m_(o.metrics.ops[o.index]), name_(kOperations[o.index]), families_(o.metrics.families),
                            exceptions_(std::uncaught_exceptions()) {}
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed() {
    const bool failed = std::uncaught_exceptions() > exceptions_;
    if (families_.operations) {
      auto& counter = failed ? m_.failed : m_.done;
      counter.get([&]() -> prometheus::Counter& {
        return families_.operations->Add({{"operation", std::string(name_)}, {"result", failed ? "error" : "ok"}});
      }).Increment();
    }
    if (families_.durations) {
      m_.duration.get([&]() -> prometheus::Histogram& {
        return families_.durations->Add({{"operation", std::string(name_)}}, metrics::duration_buckets());
      }).Observe(took_.seconds());
    }
  }

 private:
  StoreOperationMetrics::Op& m_;
  std::string_view name_;
  const StoreMetrics& families_;
  int exceptions_;
  metrics::Stopwatch took_;
};

}  // namespace

SqlStore::SqlStore(const std::string& db_url, PoolOptions opts)
    : db_(std::make_unique<Database>(parse_db_url(db_url), opts)),
      metrics_(std::make_unique<StoreOperationMetrics>(opts.metrics)) {}

SqlStore::~SqlStore() = default;

Awaitable<void> SqlStore::initialize() {
  const Timed timed(op<"initialize">(*metrics_));
  LOG_INFO(tdbhandler_log(), "Initialized DB Engine: %s", db_->describe());
  const std::string ddl = transaction_table_ddl(db_->config().kind);
  auto create_table = db_->with_connection([ddl](Connection& c) {
    c.begin(true);
    try {
      c.execute_ddl(ddl);
      c.commit();
    } catch (...) {
      c.rollback();
      throw;
    }
  });
  co_await std::move(create_table);
  // Databases made before the indexes existed get them here; the rows stay as they are.
  auto create_indexes = db_->with_connection([kind = db_->config().kind](Connection& c) {
    for (const auto& ix : kTransactionIndexes) ensure_index(c, kind, ix);
  });
  co_await std::move(create_indexes);
  LOG_INFO(tdbhandler_log(), "Database tables ensured.");
}

// ---- updates ------------------------------------------------------------------------------------

Awaitable<void> SqlStore::save_start_transaction(
    TxId t_id, std::string infra_id, std::int64_t connector_id, DateTime start_time,
    double meter_start, std::string rfid, std::int64_t service_provider,
    std::optional<std::string> emp_id, std::optional<std::string> external_ref,
    std::optional<std::string> external_infos) {
  const Timed timed(op<"save_start_transaction">(*metrics_));
  Params p{t_id,        std::move(infra_id),     connector_id,         start_time,
           meter_start, std::move(rfid),         service_provider,     sql_opt(emp_id),
           sql_opt(external_ref), sql_opt(external_infos), std::int64_t{0}};
  auto insert = db_->unit_of_work(true, [p = std::move(p)](Connection& c) {
    // Asked first rather than told by the engine's duplicate-key error, whose form differs
    // between the engines; the unit of work keeps both in one database transaction.
    if (!c.query("SELECT 1 FROM ocpp_transaction WHERE id = ? AND infra_id = ?", {p[0], p[1]}).empty()) return false;
    c.execute(
        "INSERT INTO ocpp_transaction (id, infra_id, connector_id, start_time, meter_start, rfid, "
        "service_provider, emp_id, external_ref, external_infos, dispatched) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p);
    return true;
  });
  if (!co_await std::move(insert)) throw TransactionIdTaken("transaction id " + std::to_string(t_id) + " is taken");
}

Awaitable<bool> SqlStore::complete_transaction(TxId t_id, std::string infra_id,
                                                           DateTime end_time, double meter_stop) {
  const Timed timed(op<"complete_transaction">(*metrics_));
  struct Outcome {
    bool found = false;
    std::optional<double> kept;   // stored value kept instead of a negative one
    bool negative_unknown = false;
    bool already_complete = false;
  };
  const DateTime now = clock::now();
  auto complete = db_->unit_of_work(true, [=](Connection& c) {
    Outcome o;
    auto rows = c.query(
        "SELECT meter_stop, charging_end_time, end_time FROM ocpp_transaction WHERE id = ? AND infra_id = ?",
        {t_id, infra_id});
    if (rows.empty()) return o;
    o.found = true;
    // A repeated stop (its first answer came late) must not move the end or the reading billed.
    if (!std::holds_alternative<std::monostate>(rows[0][2])) {
      o.already_complete = true;
      return o;
    }
    SqlValue stop = meter_stop;
    if (meter_stop < 0) {
      if (!std::holds_alternative<std::monostate>(rows[0][0])) {
        stop = rows[0][0];
        o.kept = std::holds_alternative<double>(stop) ? std::get<double>(stop)
                                                     : static_cast<double>(as_int(stop));
      } else {
        o.negative_unknown = true;
      }
    }
    SqlValue charging_end = rows[0][1];
    if (std::holds_alternative<std::monostate>(charging_end)) charging_end = now;
    c.execute(
        "UPDATE ocpp_transaction SET end_time = ?, meter_stop = ?, charging_end_time = ? "
        "WHERE id = ? AND infra_id = ?",
        {end_time, stop, charging_end, t_id, infra_id});
    return o;
  });
  auto out = co_await std::move(complete);
  if (out.already_complete) LOG_INFO(tdbhandler_log(), "Transaction %d of %s is complete already: left as it is", t_id, infra_id);
  if (out.kept)
    LOG_WARNING(tdbhandler_log(),
                "meter_stop value for transaction completion is lt 0 -> using last known/stored "
                "meter_stop value: %s",
                *out.kept);
  if (out.negative_unknown)
    LOG_WARNING(tdbhandler_log(), "meter_stop value for transaction completion is lt 0 and no other value is known");
  co_return out.found;
}

Awaitable<bool> SqlStore::complete_abnormal_transaction(TxId t_id, std::string infra_id,
                                                                    DateTime end_time,
                                                                    double meter_stop) {
  const Timed timed(op<"complete_abnormal_transaction">(*metrics_));
  auto complete = db_->unit_of_work(true, [=](Connection& c) {
    auto rows = c.query(
        "SELECT meter_stop, charging_end_time FROM ocpp_transaction WHERE id = ? AND infra_id = ?",
        {t_id, infra_id});
    if (rows.empty()) return false;
    const SqlValue& stored_stop = rows[0][0];
    const SqlValue& stored_end = rows[0][1];
    SqlValue charging_end = stored_end;
    SqlValue end = stored_end;
    if (std::holds_alternative<std::monostate>(stored_end)) charging_end = end = end_time;
    SqlValue stop = stored_stop;
    const bool absent_or_zero =
        std::holds_alternative<std::monostate>(stored_stop) ||
        (std::holds_alternative<double>(stored_stop) && std::get<double>(stored_stop) == 0.0) ||
        (std::holds_alternative<std::int64_t>(stored_stop) && std::get<std::int64_t>(stored_stop) == 0);
    if (absent_or_zero) stop = meter_stop;
    c.execute(
        "UPDATE ocpp_transaction SET end_time = ?, charging_end_time = ?, meter_stop = ? "
        "WHERE id = ? AND infra_id = ?",
        {end, charging_end, stop, t_id, infra_id});
    return true;
  });
  co_return co_await std::move(complete);
}

Awaitable<SqlStore::Amend> SqlStore::amend(TxId t_id, std::string infra_id,
                                                                   std::string sql, Params params) {
  if (t_id == 0) {
    LOG_DEBUG(tdbhandler_log(), "Got no transaction Number");
    co_return Amend::no_transaction;
  }
  params.push_back(t_id);
  params.push_back(std::move(infra_id));
  auto amend_row = db_->unit_of_work(
      true, [sql = std::move(sql), params = std::move(params)](Connection& c) {
        return c.execute(sql, params);
      });
  const auto matched = co_await std::move(amend_row);
  co_return matched == 0 ? Amend::not_found : Amend::done;
}

void SqlStore::finish_amendment(Amend outcome, bool signed_start,
                                            const std::string& message) {
  if (outcome == Amend::done) {
    LOG_DEBUG(tdbhandler_log(), "%s", message);
  } else if (outcome != Amend::already_set) {
    LOG_WARNING(tdbhandler_log(), signed_start ? "TRANSACTION ----------- Nothing found!" : "Nothing found!");
  }
}

Awaitable<void> SqlStore::add_signed_start(std::string meter_start_signed,
                                                       std::string infra_id, std::int64_t,
                                                       TxId t_id) {
  const Timed timed(op<"add_signed_start">(*metrics_));
  // The first signed reading a session sees stands for the start only while the row has no signed
  // start: after a reconnection it would otherwise replace the Transaction.Begin value.
  Amend o = Amend::no_transaction;
  if (t_id == 0) {
    LOG_DEBUG(tdbhandler_log(), "Got no transaction Number");
  } else if (!meter_start_signed.empty()) {
    auto set_start = db_->unit_of_work(true, [=](Connection& c) {
      auto rows = c.query("SELECT meter_start_signed FROM ocpp_transaction WHERE id = ? AND infra_id = ?",
                          {t_id, infra_id});
      if (rows.empty()) return Amend::not_found;
      if (const auto* stored = std::get_if<std::string>(&rows[0][0]); stored && !stored->empty())
        return Amend::already_set;
      c.execute("UPDATE ocpp_transaction SET meter_start_signed = ? WHERE id = ? AND infra_id = ?",
                {meter_start_signed, t_id, infra_id});
      return Amend::done;
    });
    o = co_await std::move(set_start);
  } else {
    o = Amend::already_set;  // nothing to write
  }
  finish_amendment(o, true, pyformat("ADD SIGNED START to: %s", infra_id));
}

Awaitable<void> SqlStore::add_signed_stop(std::string meter_stop_signed,
                                                      std::string infra_id, std::int64_t,
                                                      TxId t_id) {
  const Timed timed(op<"add_signed_stop">(*metrics_));
  Params params{meter_stop_signed};
  std::string sql = "UPDATE ocpp_transaction SET meter_stop_signed = ? WHERE id = ? AND infra_id = ?";
  if (meter_stop_signed.empty()) {  // an empty text never replaces a stored one
    params.clear();
    sql = "UPDATE ocpp_transaction SET meter_stop_signed = meter_stop_signed WHERE id = ? AND infra_id = ?";
  }
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false, pyformat("ADD SIGNED STOP to: %s", infra_id));
}

Awaitable<void> SqlStore::add_meter_start_raw(double meter_start_raw,
                                                          std::string infra_id, std::int64_t,
                                                          TxId t_id) {
  const Timed timed(op<"add_meter_start_raw">(*metrics_));
  Params params{meter_start_raw};
  std::string sql = "UPDATE ocpp_transaction SET meter_start = ? WHERE id = ? AND infra_id = ?";
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false,
                   pyformat("ADD METER START RAW:  RAW: %s to: %s", meter_start_raw, infra_id));
}

Awaitable<void> SqlStore::add_meter_start_signed(std::string meter_start_signed,
                                                             std::string infra_id, std::int64_t,
                                                             TxId t_id) {
  const Timed timed(op<"add_meter_start_signed">(*metrics_));
  Params params{meter_start_signed};
  std::string sql = "UPDATE ocpp_transaction SET meter_start_signed = ? WHERE id = ? AND infra_id = ?";
  if (meter_start_signed.empty()) {  // an empty text never replaces a stored one
    params.clear();
    sql = "UPDATE ocpp_transaction SET meter_start_signed = meter_start_signed WHERE id = ? AND infra_id = ?";
  }
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false,
                   pyformat("ADD METER START:  SIGNED: %s to: %s", meter_start_signed, infra_id));
}

Awaitable<void> SqlStore::add_meter_stop(double meter_stop_raw,
                                                     std::string meter_stop_signed,
                                                     std::string infra_id, std::int64_t,
                                                     TxId t_id) {
  const Timed timed(op<"add_meter_stop">(*metrics_));
  // Without a signed text only the reading moves: an empty text never replaces a stored one.
  Params params{meter_stop_raw, clock::now()};
  std::string sql = "UPDATE ocpp_transaction SET meter_stop = ?, last_meter_update = ? WHERE id = ? AND infra_id = ?";
  if (!meter_stop_signed.empty()) {
    params = Params{meter_stop_raw, meter_stop_signed, clock::now()};
    sql = "UPDATE ocpp_transaction SET meter_stop = ?, meter_stop_signed = ?, "
          "last_meter_update = ? WHERE id = ? AND infra_id = ?";
  }
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false,
                   pyformat("ADD METER STOP:  RAW: %s SIGNED: %s to: %s", meter_stop_raw,
                            meter_stop_signed, infra_id));
}

Awaitable<void> SqlStore::add_meter_stop_raw(double meter_stop_raw,
                                                         std::string infra_id, std::int64_t,
                                                         TxId t_id) {
  const Timed timed(op<"add_meter_stop_raw">(*metrics_));
  Params params{meter_stop_raw, clock::now()};
  std::string sql = "UPDATE ocpp_transaction SET meter_stop = ?, last_meter_update = ? "
                          "WHERE id = ? AND infra_id = ?";
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false,
                   pyformat("ADD METER STOP RAW:  RAW: %s to: %s", meter_stop_raw, infra_id));
}

Awaitable<void> SqlStore::add_meter_stop_signed(std::string meter_stop_signed,
                                                            std::string infra_id, std::int64_t,
                                                            TxId t_id) {
  const Timed timed(op<"add_meter_stop_signed">(*metrics_));
  Params params{meter_stop_signed, clock::now()};
  std::string sql = "UPDATE ocpp_transaction SET meter_stop_signed = ?, last_meter_update = ? "
                          "WHERE id = ? AND infra_id = ?";
  if (meter_stop_signed.empty()) {  // an empty text never replaces a stored one
    params = Params{clock::now()};
    sql = "UPDATE ocpp_transaction SET last_meter_update = ? WHERE id = ? AND infra_id = ?";
  }
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false,
                   pyformat("ADD METER STOP:  SIGNED: %s to: %s", meter_stop_signed, infra_id));
}

Awaitable<int> SqlStore::add_charging_end(DateTime charging_end_time, double meter_stop,
                                                      std::string meter_stop_signed,
                                                      std::string infra_id, std::int64_t,
                                                      TxId t_id) {
  const Timed timed(op<"add_charging_end">(*metrics_));
  Params params{charging_end_time, meter_stop, clock::now()};
  std::string sql = "UPDATE ocpp_transaction SET charging_end_time = ?, meter_stop = ?, "
                    "last_meter_update = ? WHERE id = ? AND infra_id = ?";
  if (!meter_stop_signed.empty()) {  // an empty text never replaces a stored one
    params = Params{charging_end_time, meter_stop, meter_stop_signed, clock::now()};
    sql = "UPDATE ocpp_transaction SET charging_end_time = ?, meter_stop = ?, "
          "meter_stop_signed = ?, last_meter_update = ? WHERE id = ? AND infra_id = ?";
  }
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false,
                   pyformat("ADD CHARGING END TIME: %s to: %s", charging_end_time, infra_id));
  co_return -1;
}

Awaitable<int> SqlStore::reset_charging_end(std::string infra_id, std::int64_t,
                                                        TxId t_id) {
  const Timed timed(op<"reset_charging_end">(*metrics_));
  Params params{};
  std::string sql = "UPDATE ocpp_transaction SET charging_end_time = NULL "
                          "WHERE id = ? AND infra_id = ?";
  auto o = co_await amend(t_id, infra_id, std::move(sql), std::move(params));
  finish_amendment(o, false, pyformat("At: %s", infra_id));
  co_return -1;
}

Awaitable<int> SqlStore::add_charging_start(DateTime charging_start_time,
                                                        std::string infra_id, std::int64_t,
                                                        TxId t_id) {
  const Timed timed(op<"add_charging_start">(*metrics_));
  Amend o = Amend::no_transaction;
  if (t_id == 0) {
    LOG_DEBUG(tdbhandler_log(), "Got no transaction Number");
  } else {
    auto set_start = db_->unit_of_work(true, [=](Connection& c) {
      auto rows = c.query(
          "SELECT charging_start_time FROM ocpp_transaction WHERE id = ? AND infra_id = ?",
          {t_id, infra_id});
      if (rows.empty()) return Amend::not_found;
      if (!std::holds_alternative<std::monostate>(rows[0][0])) return Amend::already_set;
      c.execute("UPDATE ocpp_transaction SET charging_start_time = ? WHERE id = ? AND infra_id = ?",
                {charging_start_time, t_id, infra_id});
      return Amend::done;
    });
    o = co_await std::move(set_start);
  }
  if (o == Amend::already_set) LOG_DEBUG(tdbhandler_log(), "charging_start_time already set!");
  finish_amendment(o, false,
                   pyformat("ADD CHARGING START TIME: %s to: %s", charging_start_time, infra_id));
  co_return -1;
}

// ---- dispatch payloads --------------------------------------------------------------------------

Awaitable<std::optional<Transaction>> SqlStore::get_transaction(TxId t_id,
                                                                            std::string infra_id) {
  auto read = db_->unit_of_work(
      false, [=](Connection& c) { return row_by_key(c, t_id, infra_id); });
  co_return co_await std::move(read);
}

Awaitable<std::optional<OcppStartTransaction>> SqlStore::get_dispatch_start_transaction_payload(
    TxId t_id, std::string infra_id) {
  const Timed timed(op<"get_dispatch_start_transaction_payload">(*metrics_));
  auto row = co_await get_transaction(t_id, infra_id);
  if (!row) {
    LOG_WARNING(tdbhandler_log(), "Nothing found!");
    co_return std::nullopt;
  }
  OcppStartTransaction p;
  p.id = row->id;
  p.infra_id = row->infra_id;
  p.connector_id = row->connector_id;
  p.start_time = row->start_time;
  p.meter_start = row->meter_start;
  p.rfid = row->rfid.value_or("");
  p.service_provider = row->service_provider.value_or(0);
  p.emp_id = row->emp_id;
  p.external_ref = row->external_ref;
  p.external_infos = row->external_infos;
  co_return p;
}

Awaitable<std::optional<OcppTransaction>> SqlStore::get_dispatch_transaction_payload(
    TxId t_id, std::string infra_id) {
  const Timed timed(op<"get_dispatch_transaction_payload">(*metrics_));
  auto row = co_await get_transaction(t_id, infra_id);
  if (!row) {
    LOG_WARNING(tdbhandler_log(), "Nothing found!");
    co_return std::nullopt;
  }
  std::vector<model::FieldError> missing;
  if (!row->end_time) missing.push_back({{std::string("end_time")}, "Field required", "missing"});
  if (!row->meter_stop) missing.push_back({{std::string("meter_stop")}, "Field required", "missing"});
  if (!missing.empty()) throw model::ReadError("OcppTransaction", std::move(missing));
  co_return dispatch_payload_of(*row);
}

// ---- queries ------------------------------------------------------------------------------------

Awaitable<std::int64_t> SqlStore::get_connector_id(std::optional<TxId> t_id,
                                                               std::string infra_id) {
  const Timed timed(op<"get_connector_id">(*metrics_));
  if (!t_id || *t_id == 0) {
    LOG_WARNING(tdbhandler_log(), "No transaction id!");
    co_return -1;
  }
  const TxId id = *t_id;
  auto read = db_->unit_of_work(false, [=](Connection& c) {
    return c.query("SELECT connector_id FROM ocpp_transaction WHERE id = ? AND infra_id = ?",
                   {id, infra_id});
  });
  auto rows = co_await std::move(read);
  if (rows.empty()) co_return -1;
  co_return as_int(rows[0][0]);
}

Awaitable<std::optional<TxId>> SqlStore::single_id(std::string sql, Params params,
                                                               std::string several_msg,
                                                               std::string none_msg) {
  auto read = db_->unit_of_work(
      false, [sql = std::move(sql), params = std::move(params)](Connection& c) {
        return exactly_one(c.query(sql, params));
      });
  auto r = co_await std::move(read);
  if (r.kind == Lookup::several) {
    std::cout << kMultipleRowsText << std::endl;
    LOG_ERROR(tdbhandler_log(), "%s", several_msg);
    co_return std::nullopt;
  }
  if (r.kind == Lookup::none) {
    std::cout << kNoRowText << std::endl;
    LOG_WARNING(tdbhandler_log(), "%s", none_msg);
    co_return std::nullopt;
  }
  co_return as_int(r.value[0]);
}

// Two rows are enough to tell "exactly one" from "several".
#define OCS_INCOMPLETE "end_time IS NULL"

Awaitable<std::optional<TxId>> SqlStore::get_incomplete_transaction_by_cp_and_connector_id(
    std::string infra_id, std::int64_t connector_id, std::optional<DateTime> start_time) {
  const Timed timed(op<"get_incomplete_transaction_by_cp_and_connector_id">(*metrics_));
  std::string several = pyformat("Multiple incomplete transactions found! CpId: %s Connector_id: %s",
                                 infra_id, connector_id);
  std::string none("No transaction found!");
  std::string sql(
      "SELECT id FROM ocpp_transaction WHERE infra_id = ? AND connector_id = ? AND " OCS_INCOMPLETE);
  Params params{infra_id, connector_id};
  if (start_time) {
    sql += " AND start_time <> ?";
    params.push_back(*start_time);
  }
  sql += " LIMIT 2";
  co_return co_await single_id(std::move(sql), std::move(params), std::move(several), std::move(none));
}

Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>>
SqlStore::get_incomplete_transaction_by_rfid(std::string infra_id, std::string rfid) {
  const Timed timed(op<"get_incomplete_transaction_by_rfid">(*metrics_));
  // Only this charge point's: the same card may well have a session open elsewhere.
  auto read = db_->unit_of_work(false, [=](Connection& c) {
    return exactly_one(c.query("SELECT id, connector_id FROM ocpp_transaction WHERE infra_id = ? AND rfid = ? AND "
                               OCS_INCOMPLETE " LIMIT 2",
                               {infra_id, rfid}));
  });
  auto r = co_await std::move(read);
  if (r.kind == Lookup::several) {
    std::cout << kMultipleRowsText << std::endl;
    LOG_ERROR(tdbhandler_log(), "Multiple incomplete transactions found! rfid: %s", rfid);
    co_return std::pair{std::nullopt, std::nullopt};
  }
  if (r.kind == Lookup::none) {
    std::cout << kNoRowText << std::endl;
    LOG_WARNING(tdbhandler_log(), "No transactions found!");
    co_return std::pair{std::nullopt, std::nullopt};
  }
  co_return std::pair{std::optional<TxId>(as_int(r.value[0])),
                      std::optional<std::int64_t>(as_int(r.value[1]))};
}

Awaitable<std::vector<Transaction>> SqlStore::get_all_incomplete_transactions() {
  const Timed timed(op<"get_all_incomplete_transactions">(*metrics_));
  auto read = db_->unit_of_work(false, [](Connection& c) {
    std::vector<Transaction> out;
    for (const auto& r :
         c.query("SELECT " OCS_TRANSACTION_COLUMNS " FROM ocpp_transaction WHERE " OCS_INCOMPLETE, {}))
      out.push_back(Transaction::from_row(r));
    return out;
  });
  co_return co_await std::move(read);
}

Awaitable<std::vector<Transaction>> SqlStore::get_incomplete_transactions_from_to(
    DateTime start, DateTime end) {
  const Timed timed(op<"get_incomplete_transactions_from_to">(*metrics_));
  auto read = db_->unit_of_work(false, [=](Connection& c) {
    std::vector<Transaction> out;
    for (const auto& r : c.query(
             "SELECT " OCS_TRANSACTION_COLUMNS " FROM ocpp_transaction WHERE " OCS_INCOMPLETE
             " AND ((last_meter_update IS NOT NULL AND last_meter_update >= ? AND last_meter_update <= ?)"
             " OR (last_meter_update IS NULL AND start_time >= ? AND start_time <= ?))",
             {start, end, start, end}))
      out.push_back(Transaction::from_row(r));
    return out;
  });
  co_return co_await std::move(read);
}

Awaitable<std::optional<TxId>> SqlStore::get_remotely_started_transaction(
    std::string infra_id, std::int64_t connector_id, std::string rfid) {
  const Timed timed(op<"get_remotely_started_transaction">(*metrics_));
  Params params{infra_id, connector_id, rfid};
  std::string sql("SELECT id FROM ocpp_transaction WHERE infra_id = ? AND connector_id = ? AND rfid = ? AND " OCS_INCOMPLETE
      " LIMIT 2");
  std::string several("Multiple transactions found!");
  std::string none("No transaction found!");
  co_return co_await single_id(std::move(sql), std::move(params), std::move(several), std::move(none));
}

Awaitable<std::optional<TxId>> SqlStore::get_incomplete_transaction_by_external_ref(
    std::string infra_id, std::string external_ref) {
  const Timed timed(op<"get_incomplete_transaction_by_external_ref">(*metrics_));
  Params params{infra_id, external_ref};
  std::string sql("SELECT id FROM ocpp_transaction WHERE infra_id = ? AND external_ref = ? AND " OCS_INCOMPLETE
      " LIMIT 2");
  std::string several("Multiple transactions found!");
  std::string none("No transaction found!");
  co_return co_await single_id(std::move(sql), std::move(params), std::move(several), std::move(none));
}

Awaitable<std::optional<TxId>> SqlStore::get_incomplete_transaction_by_external_ref_and_emp(
    std::string infra_id, std::string external_ref, std::string emp_id) {
  const Timed timed(op<"get_incomplete_transaction_by_external_ref_and_emp">(*metrics_));
  Params params{infra_id, external_ref, emp_id};
  std::string sql("SELECT id FROM ocpp_transaction WHERE infra_id = ? AND external_ref = ? AND emp_id = ? AND " OCS_INCOMPLETE
      " LIMIT 2");
  std::string several("Multiple transactions found!");
  std::string none("No transaction found!");
  co_return co_await single_id(std::move(sql), std::move(params), std::move(several), std::move(none));
}

Awaitable<std::optional<TxId>> SqlStore::get_redundant_transaction_by_rfid(
    std::string infra_id, std::string rfid, DateTime start_time) {
  const Timed timed(op<"get_redundant_transaction_by_rfid">(*metrics_));
  Params params{infra_id, rfid, start_time};
  std::string sql("SELECT id FROM ocpp_transaction WHERE infra_id = ? AND rfid = ? AND start_time = ? AND " OCS_INCOMPLETE
      " LIMIT 2");
  std::string several(pyformat("Multiple transactions found! CpId: %s Rfid: %s", infra_id, rfid));
  std::string none("No transaction found!");
  auto id = co_await single_id(std::move(sql), std::move(params), std::move(several), std::move(none));
  if (id)
    LOG_INFO(tdbhandler_log(), "Found redundant transaction with id: %s start_time: %s", *id, start_time);
  co_return id;
}

Awaitable<void> SqlStore::set_transaction_dispatched(TxId t_id, std::string infra_id) {
  const Timed timed(op<"set_transaction_dispatched">(*metrics_));
  co_await mark_dispatched(t_id, std::move(infra_id));
}

Awaitable<void> SqlStore::set_transaction_dispatched(std::string t_id, std::string infra_id) {
  const Timed timed(op<"set_transaction_dispatched">(*metrics_));
  TxId id = 0;
  const auto* b = t_id.data();
  const auto* e = b + t_id.size();
  auto [ptr, ec] = std::from_chars(b, e, id);
  if (ec != std::errc() || ptr != e) co_return;  // a text that is no id names no row
  co_await mark_dispatched(id, std::move(infra_id));
}

Awaitable<void> SqlStore::mark_dispatched(TxId t_id, std::string infra_id) {
  auto mark = db_->unit_of_work(true, [=](Connection& c) {
    c.execute("UPDATE ocpp_transaction SET dispatched = ? WHERE id = ? AND infra_id = ?",
              {std::int64_t{1}, t_id, infra_id});
  });
  co_await std::move(mark);
}

Awaitable<void> SqlStore::ping() {
  auto probe = db_->unit_of_work(false, [](Connection& c) { c.execute("SELECT 1", {}); });
  co_await std::move(probe);
}

Awaitable<std::int64_t> SqlStore::delete_transactions_older_than(DateTime cutoff_date) {
  const Timed timed(op<"delete_transactions_older_than">(*metrics_));
  // An undispatched row is the only record of a session the backend has not billed (and an end
  // time from a charge point whose clock reset makes a fresh one look old): it stays.
  // A month of rows goes in batches, each its own short database transaction: the charge points'
  // writes get the store in between instead of waiting for one long delete.
  for (;;) {
    auto delete_batch = db_->unit_of_work(true, [=](Connection& c) {
      auto keys = c.query("SELECT id, infra_id FROM ocpp_transaction WHERE dispatched = ? AND end_time < ? LIMIT ?",
                          {std::int64_t{1}, cutoff_date, static_cast<std::int64_t>(kRetentionBatch)});
      for (const auto& k : keys) c.execute("DELETE FROM ocpp_transaction WHERE id = ? AND infra_id = ?", {k[0], k[1]});
      return keys.size();
    });
    if (co_await std::move(delete_batch) < kRetentionBatch) break;
  }
  auto count_kept = db_->unit_of_work(false, [=](Connection& c) {
    auto kept = c.query("SELECT COUNT(*) FROM ocpp_transaction WHERE dispatched = ? AND end_time < ?",
                        {std::int64_t{0}, cutoff_date});
    return kept.empty() ? std::int64_t{0} : as_int(kept[0][0]);
  });
  co_return co_await std::move(count_kept);
}

Awaitable<std::optional<TransactionState>> SqlStore::transaction_state(TxId t_id, std::string infra_id) {
  const Timed timed(op<"transaction_state">(*metrics_));
  auto read = db_->unit_of_work(false, [=](Connection& c) -> std::optional<TransactionState> {
    auto rows = c.query("SELECT end_time, dispatched FROM ocpp_transaction WHERE id = ? AND infra_id = ?",
                        {t_id, infra_id});
    if (rows.empty()) return std::nullopt;
    return TransactionState{!std::holds_alternative<std::monostate>(rows[0][0]), as_int(rows[0][1]) != 0};
  });
  co_return co_await std::move(read);
}

Awaitable<std::vector<OcppTransaction>> SqlStore::get_undispatched_transactions(std::size_t limit) {
  const Timed timed(op<"get_undispatched_transactions">(*metrics_));
  auto read = db_->unit_of_work(false, [limit](Connection& c) {
    std::vector<OcppTransaction> out;
    for (const auto& r : c.query("SELECT " OCS_TRANSACTION_COLUMNS " FROM ocpp_transaction WHERE dispatched = ? AND "
                                 "end_time IS NOT NULL AND meter_stop IS NOT NULL ORDER BY end_time, id LIMIT ?",
                                 {std::int64_t{0}, static_cast<std::int64_t>(limit)}))
      out.push_back(dispatch_payload_of(Transaction::from_row(r)));
    return out;
  });
  co_return co_await std::move(read);
}

Awaitable<std::int64_t> SqlStore::count_undispatched_transactions() {
  const Timed timed(op<"count_undispatched_transactions">(*metrics_));
  auto read = db_->unit_of_work(false, [](Connection& c) {
    auto rows = c.query("SELECT COUNT(*) FROM ocpp_transaction WHERE dispatched = ? AND end_time IS NOT NULL",
                        {std::int64_t{0}});
    return rows.empty() ? std::int64_t{0} : as_int(rows[0][0]);
  });
  co_return co_await std::move(read);
}

std::shared_ptr<Store> open_store(bool local_installation, const std::string& db_url, PoolOptions opts) {
  if (local_installation) return std::make_shared<LocalStore>();
  return std::make_shared<SqlStore>(db_url, opts);
}

}  // namespace ocpp_cs::database
