#pragma once
// A charge point session over an in-memory connection, with stand-ins for the store, the history
// records and the backend, and a clock the test sets. Every exchange runs to its end on the
// test's own loop before the test looks: no sockets, no waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ocpp/fake_connection.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/cp/services.hpp"

namespace cp_test {

namespace asio = boost::asio;
namespace json = boost::json;
using ocpp_cs::DateTime;
using ocpp_cs::database::OcppStartTransaction;
using ocpp_cs::database::OcppTransaction;
using ocpp_cs::database::Transaction;
using ocpp_cs::database::TxId;
template <class T>
using Awaitable = asio::awaitable<T>;

// One history record, its parts in their text form.
struct Record {
  std::optional<std::string> infra_id;
  std::string action, request, response;
};

class FakeHistory final : public ocpp_cs::HistoryPublisher {
 public:
  bool on = true;
  std::vector<Record> records;

  bool enabled() const override { return on; }
  Awaitable<void> record(std::optional<std::string> infra_id, std::string action, ocpp_cs::TextValue request,
                         ocpp_cs::TextValue response) override;
  // The records of one action, in the order made.
  std::vector<Record> of(const std::string& action) const;
};

// A request the session made of the backend.
struct Sent {
  std::string method, url;
  std::optional<std::string> data;
  std::optional<std::string> infra_id;  // of its history record
  json::value json() const { return json::parse(data.value_or("null")); }
};

class FakeBackendClient final : public ocpp_cs::BackendClient {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body = R"({"success": true})";
  };
  std::vector<Sent> sent;

  // Answers the requests whose path starts with `path` (the longest such path wins).
  void answer(std::string path, Answer a) { answers_[std::move(path)] = std::move(a); }
  std::vector<Sent> to(const std::string& path) const;

  std::string url(std::string_view fixed_path, std::initializer_list<std::string_view> values) const override;
  Awaitable<ocpp_cs::BackendResponse> request(model::backend::RequestMethod method, std::string url,
                                              std::optional<std::string> data,
                                              ocpp_cs::RequestOptions options) override;

  static constexpr std::string_view kBase = "http://backend";

 private:
  std::map<std::string, Answer> answers_;
};

// Keeps the calls made, in a text form each, and answers from what the test set and the starts
// it saw.
class FakeStore final : public ocpp_cs::database::Store {
 public:
  bool keeps = true;
  std::vector<std::string> calls;
  std::optional<TxId> redundant;                 // answer of get_redundant_transaction_by_rfid
  bool completes = true;                          // answer of complete_transaction
  std::map<TxId, std::int64_t> connectors;        // answers of get_connector_id; -1 otherwise
  std::map<std::int64_t, TxId> open_by_connector; // answers for the closing steps
  std::optional<OcppTransaction> completed;       // answer of get_dispatch_transaction_payload
  std::map<TxId, OcppStartTransaction> started;   // saved starts, answered as their dispatch payload
  bool fail_writes = false;                       // meter writes throw
  int taken_saves = 0;                            // the next saves of a start find their id taken

  // The calls whose text starts with `prefix`.
  std::vector<std::string> calls_to(const std::string& prefix) const;

  bool keeps_transactions() const override { return keeps; }
  Awaitable<void> initialize() override;
  Awaitable<void> save_start_transaction(TxId, std::string, std::int64_t, DateTime, double, std::string, std::int64_t,
                                         std::optional<std::string>, std::optional<std::string>,
                                         std::optional<std::string>) override;
  Awaitable<bool> complete_abnormal_transaction(TxId, std::string, DateTime, double) override;
  Awaitable<bool> complete_transaction(TxId, std::string, DateTime, double) override;
  Awaitable<void> add_signed_start(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_signed_stop(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_start_raw(double, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_start_signed(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop(double, std::string, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop_raw(double, std::string, std::int64_t, TxId) override;
  Awaitable<void> add_meter_stop_signed(std::string, std::string, std::int64_t, TxId) override;
  Awaitable<int> add_charging_end(DateTime, double, std::string, std::string, std::int64_t, TxId) override;
  Awaitable<int> reset_charging_end(std::string, std::int64_t, TxId) override;
  Awaitable<int> add_charging_start(DateTime, std::string, std::int64_t, TxId) override;
  Awaitable<std::optional<OcppStartTransaction>> get_dispatch_start_transaction_payload(TxId, std::string) override;
  Awaitable<std::optional<OcppTransaction>> get_dispatch_transaction_payload(TxId, std::string) override;
  Awaitable<std::int64_t> get_connector_id(std::optional<TxId>, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_cp_and_connector_id(std::string, std::int64_t,
                                                                                   std::optional<DateTime>) override;
  Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> get_incomplete_transaction_by_rfid(
      std::string, std::string) override;
  Awaitable<std::vector<Transaction>> get_all_incomplete_transactions() override;
  Awaitable<std::vector<Transaction>> get_incomplete_transactions_from_to(DateTime, DateTime) override;
  Awaitable<std::optional<TxId>> get_remotely_started_transaction(std::string, std::int64_t, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref(std::string, std::string) override;
  Awaitable<std::optional<TxId>> get_incomplete_transaction_by_external_ref_and_emp(std::string, std::string,
                                                                                    std::string) override;
  Awaitable<std::optional<TxId>> get_redundant_transaction_by_rfid(std::string, std::string, DateTime) override;
  Awaitable<void> set_transaction_dispatched(TxId, std::string) override;
  Awaitable<void> set_transaction_dispatched(std::string, std::string) override;
  Awaitable<std::int64_t> delete_transactions_older_than(DateTime) override;
  Awaitable<std::optional<ocpp_cs::database::TransactionState>> transaction_state(TxId, std::string) override {
    co_return std::nullopt;
  }
  Awaitable<std::vector<OcppTransaction>> get_undispatched_transactions(std::size_t) override {
    co_return std::vector<OcppTransaction>{};
  }
  Awaitable<std::int64_t> count_undispatched_transactions() override { co_return 0; }
  Awaitable<void> ping() override;

 private:
  void write(std::string call);
};

enum class Mode { local, cloud };

// The session "CP1" of a test.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest();
  ~SessionTest() override;

  // The settings of a local installation or of cloud mode; the session reads them when it runs.
  void configure(Mode mode);
  ocpp_cs::Settings& settings() { return services_->settings; }

  // Makes the session and admits it as a connection is (registered when admitted). Returns
  // whether it was admitted; the receive loop then runs.
  bool admit(const std::string& ocpp_id = "CP1");

  // Sends a CALL of the charge point (camelCase fields) and returns the session's answer frame.
  json::array call(const std::string& action, json::object payload);
  // The session's own CALLs are answered with this at once.
  json::object call_answer = json::object{{"status", "Accepted"}};

  // Runs the loop until nothing is left to do.
  void settle();
  template <class T>
  T run(Awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out = std::move(v);
    });
    settle();
    if (error) std::rethrow_exception(error);
    if (!out) throw std::runtime_error("the operation did not finish");
    return std::move(*out);
  }
  void run(Awaitable<void> op);

  void set_now(DateTime t) { now_ = t; }
  void advance(std::chrono::seconds s) { now_ = now_.plus(s); }

  // Declared before the loop: tasks the loop still holds at its end release their guards here.
  ocpp_cs::ChargePointRegistry registry;
  ocpp_cs::AsyncMutex registry_lock;
  asio::io_context io{1};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeBackendClient> backend = std::make_shared<FakeBackendClient>();
  std::shared_ptr<ocpp::testing::FakeConnection> connection = std::make_shared<ocpp::testing::FakeConnection>();
  std::shared_ptr<ocpp_cs::ChargePoint> cp;
  // How the receive loop ended: empty while it runs, then "closed" or the failure's text.
  std::optional<std::string> loop_end;
  std::vector<json::array> own_calls;  // every CALL the session sent, in order

 private:
  bool answer_own_calls();
  DateTime now_{2024, 5, 1, 10, 0, 0, 999000};

 protected:
  std::shared_ptr<ocpp_cs::SessionServices> services_;

 private:
  std::vector<json::array> received_;  // answers to the charge point's CALLs, not yet taken
  int next_id_ = 1;
};

// A sampled value with its optional fields.
json::object sampled(std::string value, std::initializer_list<std::pair<const char*, const char*>> more = {});
json::object meter_value(const std::string& ts, json::array values);

// The payload of a CALLRESULT; fails the test for anything else.
json::object result_of(const json::array& frame);

}  // namespace cp_test
