#include "ocpp/session.hpp"
#include "ocpp/loggers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <atomic>
#include <random>
#include <stdexcept>

#include "ocpp/frames.hpp"
#include "ocpp/message_metrics.hpp"
#include "ocpp/naming.hpp"
#include "ocpp/schema_registry.hpp"
#include "base/task.hpp"
#include "base/logging.hpp"

namespace ocpp {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Received messages are parsed into a per-thread arena that is reset after each message: the
// parsed document never outlives the synchronous step that reads it (everything kept is copied
// out to ordinary storage), so reading a message allocates nothing for its document.
struct ParseArena {
  unsigned char buffer[16 * 1024];
  json::monotonic_resource resource{buffer, sizeof buffer};
};

ParseArena& arena() {
  thread_local ParseArena a;
  return a;
}

constexpr std::size_t kRequestBlockSize = 2048;

// A charge point has one request outstanding at a time; a few more are tolerated. One that keeps
// sending without reading the answers is read at the pace of its answers instead of filling
// memory: beyond these bounds the receive loop stops reading until the queue drains.
constexpr std::size_t kMaxQueuedRequests = 32;
constexpr std::size_t kMaxQueuedBytes = 1 << 20;

// The row of an action's handler in the table, or the table's size when it has none.
template <class Table>
std::size_t handler_of(const Table& handlers, const ActionSchemas* s) {
  std::size_t found = handlers.size();
  for (std::size_t i = 0; i < handlers.size(); ++i)
    if (handlers[i].first == s) found = i;
  return found;
}

struct ArenaReset {
  ~ArenaReset() { arena().resource.release(); }
};

// A session given no metrics counts nothing.
void count_message(MessageMetrics* metrics, const ActionSchemas* action, Direction direction, MessageKind kind) {
  if (metrics) metrics->count_message(action, direction, kind);
}
void observe_call_duration(MessageMetrics* metrics, const ActionSchemas& action, double seconds) {
  if (metrics) metrics->observe_call_duration(action, seconds);
}
void count_call_timeout(MessageMetrics* metrics, const ActionSchemas& action) {
  if (metrics) metrics->count_call_timeout(action);
}

}  // namespace

std::string next_unique_id() {
  static const std::string prefix = [] {
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    return std::string(buf) + "-";
  }();
  static std::atomic<std::uint64_t> counter{0};
  return prefix + std::to_string(++counter);
}

ChargePointSession::ChargePointSession(std::string id_, std::shared_ptr<Connection> connection,
                                       double response_timeout_seconds, MessageMetrics* metrics)
    : id(std::move(id_)),
      connection_(std::move(connection)),
      response_timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(response_timeout_seconds))),
      metrics_(metrics) {
  SchemaRegistry::instance();  // builds the registry before the first message, not during it
  static const auto no_handlers = std::make_shared<const HandlerTable>();
  handlers_ = no_handlers;
}

ChargePointSession::~ChargePointSession() = default;

void HandlerTable::add(std::string_view action, std::shared_ptr<const Reader> reader) {
  const ActionSchemas* s = SchemaRegistry::instance().find(action);
  if (!s) throw std::invalid_argument("Unknown OCPP action " + std::string(action));
  for (auto& [schemas, r] : entries_) {
    if (schemas == s) {
      r = std::move(reader);
      return;
    }
  }
  entries_.emplace_back(s, std::move(reader));
}

// The receive loop runs in this frame and the request worker beside it, spawned once: a
// connection idles with two frames and no join state between them.
asio::awaitable<SessionEnd> ChargePointSession::run() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  wake_ = &wake;
  struct Forget {
    asio::steady_timer*& wake;
    ~Forget() { wake = nullptr; }
  } forget{wake_};
  working_ = true;
  asio::co_spawn(executor, answer_requests(), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        LOG_ERROR(ocpp_log(), "%s: request worker ended: %s", id, x.what());
      }
    }
    working_ = false;
    this->wake();
  });

  // Reads until the connection ends or a request is invalid, queueing requests for the worker.
  for (;;) {
    Received in = co_await connection_->recv();
    if (in.closed) {
      closed_ = true;
      close_reason_ = std::move(in.text);
      drop_queue();  // requests not yet started cannot be answered any more
      break;
    }
    const std::size_t queued = requests_.size();
    const bool go_on = on_message(in.text);
    if (requests_.size() > queued) {
      requests_.back().bytes = in.text.size();
      queued_bytes_ += in.text.size();
      this->wake();
    }
    if (!go_on) break;
    while (!queue_has_room()) {
      waiting_ = true;
      co_await wake.async_wait(asio::as_tuple(asio::deferred));
    }
  }
  receiving_ = false;
  this->wake();
  // The worker answers what is queued before an invalid request, or finishes the request it is
  // handling, and ends.
  while (working_) {
    waiting_ = true;
    co_await wake.async_wait(asio::as_tuple(asio::deferred));
  }

  // Nothing reads answers any more: the outstanding CALL and later ones fail at once.
  if (!closed_) {
    closed_ = true;
    close_reason_ = "receive loop ended";
  }
  finish_pending(std::make_exception_ptr(ocpp::ConnectionClosedError(close_reason_)));
  if (invalid_request_) co_return SessionEnd{true, invalid_request_text_};
  co_return SessionEnd{false, close_reason_};
}

// Answers the queued requests in arrival order until the receive loop has ended and the queue is
// empty: after an invalid request, the requests before it and its CALLERROR; after the end of
// the connection, the one being handled.
asio::awaitable<void> ChargePointSession::answer_requests() {
  for (;;) {
    while (requests_.empty() && receiving_) {
      waiting_ = true;
      co_await wake_->async_wait(asio::as_tuple(asio::deferred));
    }
    if (requests_.empty()) break;
    Request r = std::move(requests_.front());
    pop_request();
    std::string reply = std::move(r.reply);
    if (reply.empty()) {
      try {
        // A typed confirmation fits its schema by its type (its texts and date-times are the
        // handler's, written as the schema asks) and comes written by the message writer.
        co_await r.typed->handle(owner_);
        reply = call_result_head(r.id);
        r.typed->write_confirmation(reply);
        reply.push_back(']');
      } catch (...) {
        reply = failure_frame(r, std::current_exception());
      }
    }
    // Counted as handed to the connection, so that whoever reads the answer finds it counted.
    // Every answer is written as "[3," (CALLRESULT) or "[4," (CALLERROR).
    count_message(metrics_, r.schemas, Direction::sent,
                  reply.starts_with("[3,") ? MessageKind::result : MessageKind::error);
    LOG_DEBUG(ocpp_log(), "%s: send %s", id, reply);
    try {
      if (!co_await connection_->send(std::move(reply))) drop_queue();
    } catch (const std::exception& e) {
      LOG_ERROR(ocpp_log(), "%s: answer could not be sent: %s", id, e.what());
    }
  }
  // The queue is empty most of the time: it holds no memory then.
  decltype(requests_)().swap(requests_);
}

bool ChargePointSession::on_message(std::string_view text) {
  LOG_DEBUG(ocpp_log(), "%s: receive message %s", id, text);
  // A tolerant session looks at every request as written (a timestamp without its zone passes the
  // schema), so only a strict or answering one takes the short way.
  if (validation_ != Validation::tolerant && take_well_formed(text)) return true;
  ArenaReset reset;
  json::value doc(json::storage_ptr(&arena().resource));
  auto parsed = read_frame(text, doc);
  if (auto* e = std::get_if<FrameError>(&parsed)) {
    count_message(metrics_, nullptr, Direction::received, MessageKind::invalid);
    on_broken(*e);
  } else {
    const Frame& f = std::get<Frame>(parsed);
    if (f.type == MessageType::kCall) on_call(f); else on_answer(f);
  }
  doc = nullptr;  // gives its storage back before the arena is reset
  return !invalid_request_;
}

// The common case in one pass: a valid request with a handler, or the valid answer to the
// outstanding CALL, read straight into a snake_case tree in the per-thread arena. A request is
// read out of it into its type; the answer the caller keeps is copied into its own block.
// Anything else is left, untouched and uncounted, to the general path, which says what is wrong
// with it.
bool ChargePointSession::take_well_formed(std::string_view text) {
  ArenaReset reset;
  json::value doc(json::storage_ptr(&arena().resource));
  const auto f = read_frame_snake(text, doc);
  if (!f) return false;
  if (f->type == MessageType::kCall) {
    const ActionSchemas* s = SchemaRegistry::instance().find(f->action);
    if (!s) return false;
    const std::size_t handler = handler_of(handlers_->entries_, s);
    if (handler == handlers_->entries_.size()) return false;
    // Reading the request into its type judges it too; the tree is not kept.
    std::unique_ptr<HandlerTable::Typed> typed;
    if (handlers_->entries_[handler].second->read(*f->payload, messages::Form::received, typed)) return false;
    count_message(metrics_, s, Direction::received, MessageKind::call);
    requests_.push_back(Request{std::string(f->id), s, std::move(typed), {}});
    return true;
  }
  if (!pending_ || pending_->done || pending_->id != f->id ||
      !SchemaRegistry::is_valid(*pending_->schemas->response_received, *f->payload))
    return false;
  count_message(metrics_, pending_->schemas, Direction::received, MessageKind::result);
  observe_call_duration(metrics_, *pending_->schemas,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - pending_->sent_at).count());
  pending_->result.emplace(doc.get_array()[2].get_object(),
                           json::make_shared_resource<json::monotonic_resource>(kRequestBlockSize));
  finish_pending(nullptr);
  return true;
}

void ChargePointSession::reject(std::string_view id_, std::string_view code,
                                std::string_view description, const ActionSchemas* schemas) {
  Request r;
  r.schemas = schemas;
  r.reply = write_call_error(id_, code, description, json::object());
  requests_.push_back(std::move(r));
}

void ChargePointSession::on_call(const Frame& f) {
  const ActionSchemas* s = SchemaRegistry::instance().find(f.action);
  count_message(metrics_, s, Direction::received, MessageKind::call);
  const std::size_t handler = s ? handler_of(handlers_->entries_, s) : handlers_->entries_.size();
  if (handler == handlers_->entries_.size()) {
    LOG_WARNING(ocpp_log(), "%s: no handler for %s", id, f.action);
    reject(f.id, NotImplementedError::kCode, "No handler for action " + std::string(f.action), s);
    return;
  }
  // The typed reading words what is wrong exactly as the validator does.
  const auto& reader = *handlers_->entries_[handler].second;
  std::unique_ptr<HandlerTable::Typed> typed;
  if (validation_ == Validation::tolerant) {
    json::value normalised(*f.payload, f.payload->storage());
    const auto deviations = tolerate(f.action, normalised);
    if (!deviations.empty() && !reader.read(normalised, messages::Form::tolerant, typed)) {
      if (deviation_sink_) deviation_sink_->tolerated(s->action, deviations);
      requests_.push_back(Request{std::string(f.id), s, std::move(typed), {}});
      return;
    }
    // Judged as written, for the CALLERROR's wording.
  }
  if (auto v = reader.read(*f.payload, messages::Form::wire, typed)) {
    invalid_request_text_ = "Invalid " + std::string(f.action) + " request: " + v->message;
    LOG_WARNING(ocpp_log(), "%s: %s", id, invalid_request_text_);
    reject(f.id, v->code, invalid_request_text_, s);
    invalid_request_ = validation_ == Validation::strict;
    return;
  }
  requests_.push_back(Request{std::string(f.id), s, std::move(typed), {}});
}

void ChargePointSession::on_answer(const Frame& f) {
  const bool expected = pending_ && pending_->id == f.id;
  count_message(metrics_, expected ? pending_->schemas : nullptr, Direction::received,
                f.type == MessageType::kCallResult ? MessageKind::result : MessageKind::error);
  if (expected && !pending_->done)
    observe_call_duration(metrics_, *pending_->schemas, std::chrono::duration<double>(
                                                  std::chrono::steady_clock::now() - pending_->sent_at).count());
  if (!expected) {
    LOG_WARNING(ocpp_log(), "%s: answer with unexpected id %s ignored", id, f.id);
    return;
  }
  if (f.type == MessageType::kCallResult) {
    if (auto v = SchemaRegistry::check(*pending_->schemas->response_wire, *f.payload)) {
      finish_pending(std::make_exception_ptr(ValidationError(
          "Invalid " + pending_->schemas->action + " answer: " + v->message)));
    } else {
      pending_->result.emplace(to_snake_case(f.payload->get_object()));
      finish_pending(nullptr);
    }
  } else {
    finish_pending(make_call_error(f.error_code, std::string(f.error_description),
                                   json::object(f.error_details->get_object(), json::storage_ptr())));
  }
}

void ChargePointSession::on_broken(FrameError& e) {
  LOG_WARNING(ocpp_log(), "%s: %s (%s)", id, e.description, e.code);
  if (e.answerable()) {
    reject(e.id, e.code, e.description);
  } else if (pending_ && !e.id.empty() && pending_->id == e.id &&
             (e.type == static_cast<int>(MessageType::kCallResult) ||
              e.type == static_cast<int>(MessageType::kCallError))) {
    finish_pending(std::make_exception_ptr(
        ValidationError("Invalid " + pending_->schemas->action + " answer: " + e.description)));
  }
}

void ChargePointSession::finish_pending(std::exception_ptr error) {
  if (!pending_ || pending_->done) return;
  pending_->error = std::move(error);
  pending_->done = true;
  pending_->timer->cancel();
}

std::string ChargePointSession::failure_frame(const Request& r, std::exception_ptr failure) {
  const std::string& action = r.schemas->action;
  try {
    std::rethrow_exception(failure);
  } catch (const OcppError& e) {
    LOG_WARNING(ocpp_log(), "%s: %s answered with %s", id, action, e.what());
    return write_call_error(r.id, e.code(), e.description(), e.details());
  } catch (const std::exception& e) {
    LOG_ERROR(ocpp_log(), "%s: handler of %s failed: %s", id, action, e.what());
  } catch (...) {
    LOG_ERROR(ocpp_log(), "%s: handler of %s failed", id, action);
  }
  return write_call_error(r.id, InternalError::kCode, "An unexpected error occurred", json::object());
}

bool ChargePointSession::queue_has_room() const {
  return requests_.size() < kMaxQueuedRequests && queued_bytes_ < kMaxQueuedBytes;
}

void ChargePointSession::drop_queue() {
  requests_.clear();
  queued_bytes_ = 0;
}

// Takes the oldest request off the queue (its bytes no longer count) and wakes the receive loop
// when that made room.
void ChargePointSession::pop_request() {
  queued_bytes_ -= requests_.front().bytes;
  requests_.pop_front();
  if (queue_has_room()) wake();
}

asio::awaitable<json::object> ChargePointSession::call(std::string_view action, json::object payload,
                                                       std::optional<json::object> shown_payload) {
  const ActionSchemas* s = SchemaRegistry::instance().find(action);
  if (!s) throw ValidationError("Unknown OCPP action " + std::string(action));
  json::value request(std::move(payload));
  if (auto v = SchemaRegistry::check(*s->request_snake, request))
    throw ValidationError("Invalid " + s->action + " request: " + v->message);

  auto turn = co_await call_lock_.lock();
  if (closed_) throw ocpp::ConnectionClosedError(close_reason_);

  asio::steady_timer timer(co_await asio::this_coro::executor, response_timeout_);
  PendingCall pc{next_unique_id(), s, &timer, false, {}, nullptr, std::chrono::steady_clock::now()};
  std::string frame = write_call(pc.id, s->action, request.get_object());
  std::string shown;
  if (shown_payload) shown = write_call(pc.id, s->action, *shown_payload);
  pending_ = &pc;
  struct Clear {
    PendingCall*& p;
    ~Clear() { p = nullptr; }
  } clear{pending_};

  count_message(metrics_, s, Direction::sent, MessageKind::call);
  LOG_DEBUG(ocpp_log(), "%s: send %s", id, shown.empty() ? frame : shown);
  if (!co_await connection_->send(std::move(frame))) throw ocpp::ConnectionClosedError(connection_->close_reason());
  if (!pc.done) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!pc.done) {
    LOG_WARNING(ocpp_log(), "%s: no answer to %s %s", id, s->action, pc.id);
    count_call_timeout(metrics_, *s);
    throw ocpp::TimeoutError("Waited " + std::to_string(std::chrono::duration<double>(
                                                   response_timeout_).count()) +
                                "s for response on " + s->action);
  }
  if (pc.error) std::rethrow_exception(pc.error);
  co_return std::move(*pc.result);
}

}  // namespace ocpp
