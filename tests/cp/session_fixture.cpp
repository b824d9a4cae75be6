#include "session_fixture.hpp"

#include <fmt/format.h>

#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/service_metrics.hpp"

namespace cp_test {

namespace {
std::string shown(const std::optional<std::string>& s) { return s ? *s : "None"; }
// The shortest form that reads back the same, so 100.0 becomes "100" in the recorded calls;
// expected texts in tests must be written that way.
std::string shown(double v) { return fmt::format("{}", v); }
}  // namespace

// ---- history ------------------------------------------------------------------------------------

Awaitable<void> FakeHistory::record(std::optional<std::string> infra_id, std::string action, ocpp_cs::TextValue request,
                                    ocpp_cs::TextValue response) {
  records.push_back(
      {std::move(infra_id), std::move(action), ocpp_cs::text_form(request), ocpp_cs::text_form(response)});
  co_return;
}

std::vector<Record> FakeHistory::of(const std::string& action) const {
  std::vector<Record> out;
  for (const auto& r : records)
    if (r.action == action) out.push_back(r);
  return out;
}

// ---- backend ------------------------------------------------------------------------------------

std::vector<Sent> FakeBackendClient::to(const std::string& path) const {
  std::vector<Sent> out;
  // Recorded URLs are complete, so the base is put in front of the path before comparing. The
  // match is by prefix and also returns requests with a longer path.
  const std::string prefix = std::string(kBase) + path;
  for (const auto& s : sent)
    if (s.url.starts_with(prefix)) out.push_back(s);
  return out;
}

// Values are encoded one by one and joined with '/', but no slash is put between the fixed path
// and the first value: "/a/" with "x" and "y" ends in "/a/x/y", while "/a" would give "/ax/y".
std::string FakeBackendClient::url(std::string_view fixed_path, std::initializer_list<std::string_view> values) const {
  std::string url = std::string(kBase) + std::string(fixed_path);
  bool first = true;
  for (auto v : values) {
    if (!first) url += '/';
    first = false;
    url += ocpp_cs::encode_path_segment(v);
  }
  return url;
}

Awaitable<ocpp_cs::BackendResponse> FakeBackendClient::request(model::backend::RequestMethod method, std::string url,
                                                               std::optional<std::string> data,
                                                               ocpp_cs::RequestOptions options) {
  const std::string method_text = method == model::backend::RequestMethod::post ? "POST" : "GET";
  // Recorded before an answer is chosen, so requests without a configured answer are listed too.
  // The URL is copied here because the matching and the response below still need it.
  sent.push_back({method_text, url, data, options.infra_id});
  Answer a;
  std::size_t matched = 0;
  // With answers for "/a" and "/a/b", a request for "/a/b/1" matches both, and the length in
  // matched goes from 2 to 4, so "/a/b" wins. The >= lets an empty path, of length 0, serve as a
  // catch-all. Without a match, the default Answer stands: status 200 and a success body.
  for (const auto& [path, answer] : answers_)
    if (url.starts_with(std::string(kBase) + path) && path.size() >= matched) {
      a = answer;
      matched = path.size();
    }
  ocpp_cs::BackendResponse r;
  r.status = a.status;
  r.body = a.body;
  r.url = url;
  r.method = method_text;
  boost::system::error_code ec;
  // The error_code overload reports bad JSON without throwing, so a test can configure a body that
  // is not JSON; the response then has body_is_json false and an empty object in json.
  auto v = json::parse(a.body, ec);
  r.body_is_json = !ec;
  r.json = ec ? json::value(json::object{}) : std::move(v);
  co_return r;
}

// ---- store --------------------------------------------------------------------------------------

std::vector<std::string> FakeStore::calls_to(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

void FakeStore::write(std::string call) {
  // The call is kept before the failure is raised, so a test with fail_writes set can still see
  // which write was attempted. The exception surfaces where the session awaits the store method.
  calls.push_back(call);
  if (fail_writes) throw std::runtime_error("store down: " + call);
}

Awaitable<void> FakeStore::initialize() { co_return; }

Awaitable<void> FakeStore::save_start_transaction(TxId t_id, std::string infra_id, std::int64_t connector_id,
                                                  DateTime start_time, double meter_start, std::string rfid,
                                                  std::int64_t service_provider, std::optional<std::string> emp_id,
                                                  std::optional<std::string> external_ref,
                                                  std::optional<std::string> external_infos) {
  calls.push_back(fmt::format("save_start_transaction {} {} {} {} {} {} {} {} {} {}", t_id, infra_id, connector_id,
                              start_time.space_form(), shown(meter_start), rfid, service_provider, shown(emp_id),
                              shown(external_ref), shown(external_infos)));
  // With taken_saves at 2, the first two saves throw and the third succeeds. A refused save
  // appears in calls but leaves started and connectors untouched, so later lookups do not find its
  // id.
  if (taken_saves > 0) {
    --taken_saves;
    throw ocpp_cs::database::TransactionIdTaken("taken");
  }
  started[t_id] = OcppStartTransaction{t_id, infra_id, connector_id, start_time, meter_start, rfid, service_provider,
                                       emp_id, external_ref, external_infos};
  // Lets get_connector_id answer for this transaction without the test filling connectors itself.
  connectors[t_id] = connector_id;
  co_return;
}
Awaitable<bool> FakeStore::complete_abnormal_transaction(TxId t_id, std::string infra_id, DateTime end_time,
                                                         double meter_stop) {
  // Only records the call and returns the shared completes flag; the entry in started stays, so
  // its dispatch payload can still be fetched afterwards.
  calls.push_back(fmt::format("complete_abnormal_transaction {} {} {} {}", t_id, infra_id, end_time.space_form(),
                              shown(meter_stop)));
  co_return completes;
}
Awaitable<bool> FakeStore::complete_transaction(TxId t_id, std::string infra_id, DateTime end_time, double meter_stop) {
  calls.push_back(
      fmt::format("complete_transaction {} {} {} {}", t_id, infra_id, end_time.space_form(), shown(meter_stop)));
  co_return completes;
}
Awaitable<void> FakeStore::add_signed_start(std::string v, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_signed_start {} {} {} {}", v, infra_id, c, t_id));
  co_return;
}
Awaitable<void> FakeStore::add_signed_stop(std::string v, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_signed_stop {} {} {} {}", v, infra_id, c, t_id));
  co_return;
}
Awaitable<void> FakeStore::add_meter_start_raw(double v, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_meter_start_raw {} {} {} {}", shown(v), infra_id, c, t_id));
  co_return;
}
Awaitable<void> FakeStore::add_meter_start_signed(std::string v, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_meter_start_signed {} {} {} {}", v, infra_id, c, t_id));
  co_return;
}
Awaitable<void> FakeStore::add_meter_stop(double raw, std::string v, std::string infra_id, std::int64_t c,
                                          TxId t_id) {
  write(fmt::format("add_meter_stop {} {} {} {} {}", shown(raw), v, infra_id, c, t_id));
  co_return;
}
Awaitable<void> FakeStore::add_meter_stop_raw(double v, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_meter_stop_raw {} {} {} {}", shown(v), infra_id, c, t_id));
  co_return;
}
Awaitable<void> FakeStore::add_meter_stop_signed(std::string v, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_meter_stop_signed {} {} {} {}", v, infra_id, c, t_id));
  co_return;
}
Awaitable<int> FakeStore::add_charging_end(DateTime t, double raw, std::string v, std::string infra_id,
                                           std::int64_t c, TxId t_id) {
  write(fmt::format("add_charging_end {} {} {} {} {} {}", t.space_form(), shown(raw), v, infra_id, c, t_id));
  co_return 1;
}
Awaitable<int> FakeStore::reset_charging_end(std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("reset_charging_end {} {} {}", infra_id, c, t_id));
  co_return 1;
}
Awaitable<int> FakeStore::add_charging_start(DateTime t, std::string infra_id, std::int64_t c, TxId t_id) {
  write(fmt::format("add_charging_start {} {} {} {}", t.space_form(), infra_id, c, t_id));
  co_return 1;
}
Awaitable<std::optional<OcppStartTransaction>> FakeStore::get_dispatch_start_transaction_payload(TxId t_id,
                                                                                                 std::string) {
  const auto it = started.find(t_id);
  co_return it == started.end() ? std::nullopt : std::optional<OcppStartTransaction>(it->second);
}
Awaitable<std::optional<OcppTransaction>> FakeStore::get_dispatch_transaction_payload(TxId, std::string) {
  co_return completed;
}
Awaitable<std::int64_t> FakeStore::get_connector_id(std::optional<TxId> t_id, std::string) {
  // A missing id takes the same path as an unknown one: both end at connectors.end() and give -1.
  const auto it = t_id ? connectors.find(*t_id) : connectors.end();
  co_return it == connectors.end() ? -1 : it->second;
}
Awaitable<std::optional<TxId>> FakeStore::get_incomplete_transaction_by_cp_and_connector_id(std::string,
                                                                                            std::int64_t c,
                                                                                            std::optional<DateTime>) {
  // Only the connector number decides; the charge point and the time passed in are ignored, so a
  // test with several charge points gets the same answer for each.
  const auto it = open_by_connector.find(c);
  co_return it == open_by_connector.end() ? std::nullopt : std::optional<TxId>(it->second);
}
Awaitable<std::pair<std::optional<TxId>, std::optional<std::int64_t>>> FakeStore::get_incomplete_transaction_by_rfid(
    std::string, std::string) {
  co_return std::pair<std::optional<TxId>, std::optional<std::int64_t>>{};
}
Awaitable<std::vector<Transaction>> FakeStore::get_all_incomplete_transactions() {
  co_return std::vector<Transaction>{};
}
Awaitable<std::vector<Transaction>> FakeStore::get_incomplete_transactions_from_to(DateTime, DateTime) {
  co_return std::vector<Transaction>{};
}
Awaitable<std::optional<TxId>> FakeStore::get_remotely_started_transaction(std::string, std::int64_t, std::string) {
  co_return std::nullopt;
}
Awaitable<std::optional<TxId>> FakeStore::get_incomplete_transaction_by_external_ref(std::string, std::string) {
  co_return std::nullopt;
}
Awaitable<std::optional<TxId>> FakeStore::get_incomplete_transaction_by_external_ref_and_emp(std::string, std::string,
                                                                                             std::string) {
  co_return std::nullopt;
}
Awaitable<std::optional<TxId>> FakeStore::get_redundant_transaction_by_rfid(std::string, std::string, DateTime) {
  co_return redundant;
}
Awaitable<void> FakeStore::set_transaction_dispatched(TxId t_id, std::string infra_id) {
  // Goes straight to calls and not through write(), so fail_writes does not affect it. Both
  // overloads produce the same text for the same id, whether it arrives as a number or a string.
  calls.push_back(fmt::format("set_transaction_dispatched {} {}", t_id, infra_id));
  co_return;
}
Awaitable<void> FakeStore::set_transaction_dispatched(std::string t_id, std::string infra_id) {
  calls.push_back(fmt::format("set_transaction_dispatched {} {}", t_id, infra_id));
  co_return;
}
Awaitable<std::int64_t> FakeStore::delete_transactions_older_than(DateTime) { co_return 0; }
Awaitable<void> FakeStore::ping() { co_return; }

// ---- the session --------------------------------------------------------------------------------

SessionTest::SessionTest() : services_(std::make_shared<ocpp_cs::SessionServices>()) {
  services_->store = store;
  services_->history = history;
  services_->mqtt = std::make_shared<mqtt::MqttProxy>();  // no broker: its refusals are forgotten at the end
  services_->backend = backend;
  // Reads now_ at each call, so set_now() and advance() take effect on a session that is already
  // running.
  services_->now = [this] { return now_; };
  // The fixture's own, declared before the loop (see there): not owned by the services.
  services_->registry = std::shared_ptr<ocpp_cs::ChargePointRegistry>(std::shared_ptr<void>(), &registry);
  // The aliasing constructor with an empty owner gives a pointer without a control block:
  // releasing it never deletes the member it points to.
  services_->registry_lock = std::shared_ptr<ocpp_cs::AsyncMutex>(std::shared_ptr<void>(), &registry_lock);
  services_->executor = io.get_executor();
  services_->metrics = std::make_shared<ocpp_cs::ServiceMetrics>();
  configure(Mode::local);
}

SessionTest::~SessionTest() {
  // The charge point leaves; the session ends as at any closed connection.
  if (!connection->is_closed()) connection->close_remote();
  // A destructor is noexcept by default, so an exception from settle() would end the whole test
  // program; it is turned into a failure of this test.
  try {
    settle();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The registry holds a shared pointer to the charge point as well, so both references have to go
  // for it to be released here.
  registry.clear();
  cp.reset();
}

// Replaces the settings as a whole: changes made earlier through settings() are lost, so call this
// first and adjust afterwards.
void SessionTest::configure(Mode mode) {
  ocpp_cs::Settings s;
  s.OCPP_CS.LOCAL_INSTALLATION = mode == Mode::local;
  services_->settings = s;
}

bool SessionTest::admit(const std::string& ocpp_id) {
  cp = std::make_shared<ocpp_cs::ChargePoint>(ocpp_id, connection, services_);
  // On refusal cp stays set, so a test can look at its state, but it is not registered and no
  // receive loop is started.
  if (!run(cp->try_cp_connect())) return false;
  registry.set(cp->state().infra_id.value_or(""), cp);
  cp->set_ocpp_config_default_values();
  if (cp->state().is_lama.value_or(false)) cp->set_lama_config();
  // Spawned and not awaited, because the loop lasts as long as the connection. The completion
  // handler first notes the ordinary end, "closed" or the reported failure, and replaces it if an
  // exception came out. loop_end stays empty until then.
  asio::co_spawn(io, ocpp_cs::run_session(cp), [this](std::exception_ptr e, std::optional<ocpp_cs::ConnectionFailure> f) {
    loop_end = f ? f->what : "closed";
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      loop_end = failure.what();
    }
  });
  settle();
  return true;
}

// Drains everything the session has sent. Message type 2 is a CALL and gets a CALLRESULT, type 3,
// with the same id; other frames are answers and wait for call(). Returns true only if a reply was
// pushed, since that gives the loop new work.
bool SessionTest::answer_own_calls() {
  bool any = false;
  while (auto text = connection->take_sent()) {
    auto frame = json::parse(*text).as_array();
    if (frame.at(0).as_int64() == 2) {
      own_calls.push_back(frame);
      connection->push(json::serialize(json::array{3, frame.at(1), call_answer}));
      any = true;
    } else {
      received_.push_back(std::move(frame));
    }
  }
  return any;
}

void SessionTest::settle() {
  // Turns an endless exchange, such as a session that sends a new CALL after each answer, into an
  // error instead of a hanging test.
  constexpr int kMaxRounds = 10000;
  for (int round = 0; round < kMaxRounds; ++round) {
    // An io_context that ran out of work is stopped, and poll() would then return 0 at once even
    // with new handlers queued.
    io.restart();
    const std::size_t ran = io.poll();
    // answer_own_calls() stands first so that it runs in every round. One quiet round is enough to
    // stop: no handler ran and no reply was pushed.
    if (!answer_own_calls() && ran == 0) return;
  }
  throw std::runtime_error("the session's loop never settles");
}

// The counterpart of the template for operations without a result, where a flag stands in for the
// optional value. An exception of the operation is rethrown to the test; an operation still
// waiting once the loop is quiet is reported as unfinished.
void SessionTest::run(Awaitable<void> op) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  settle();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("the operation did not finish");
}

json::array SessionTest::call(const std::string& action, json::object payload) {
  const std::string id = "m" + std::to_string(next_id_++);
  connection->push(json::serialize(json::array{2, id, action, std::move(payload)}));
  settle();
  // Matched by id, not by position, so an answer left over from an earlier message cannot be
  // mistaken for this one. The frame is moved out before erase() destroys its element.
  for (auto it = received_.begin(); it != received_.end(); ++it)
    if (it->at(1) == json::value(id)) {
      json::array frame = std::move(*it);
      received_.erase(it);
      return frame;
    }
  // A non-fatal failure, so the test continues with an empty array; check for that before reading
  // elements with at().
  ADD_FAILURE() << "no answer to " << action;
  return {};
}

// The reading is passed as text, which lets tests send spellings such as "NaN" or "abc". For
// example, "12.5" with a unit of "kWh" gives {"value": "12.5", "unit": "kWh"}.
json::object sampled(std::string value, std::initializer_list<std::pair<const char*, const char*>> more) {
  json::object o{{"value", std::move(value)}};
  for (const auto& [k, v] : more) o[k] = v;
  return o;
}

json::object meter_value(const std::string& ts, json::array values) {
  return json::object{{"timestamp", ts}, {"sampledValue", std::move(values)}};
}

json::object result_of(const json::array& frame) {
  // A CALLRESULT is [3, id, payload]. The size is tested first because call() returns an empty
  // array when no answer came, and at(0) would throw on it.
  if (frame.size() != 3 || frame.at(0) != 3) {
    ADD_FAILURE() << "not a CALLRESULT: " << json::serialize(frame);
    return {};
  }
  return frame.at(2).as_object();
}

}  // namespace cp_test
