#pragma once
// One charge point's OCPP-J endpoint: answers its requests through registered handlers and sends
// the system's own requests (CALLs) to it, checking every message against the OCPP 1.6 schemas.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/devector.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocpp/connection.hpp"
#include "ocpp/errors.hpp"
#include "ocpp/frames.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/tolerance.hpp"
#include "base/async_mutex.hpp"

namespace ocpp {

// A CALL got no answer within the response time-out.
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ChargePointSession;
class MessageMetrics;

// Hears of the deviations a tolerant session forgave in a request it then handled.
class DeviationSink {
 public:
  virtual ~DeviationSink() = default;
  virtual void tolerated(std::string_view action, std::span<const Deviation> deviations) = 0;
};

// The request handlers of one kind of session, shared by all its sessions: a handler receives
// the owner of the session it runs for (what use_handlers was given), so thousands of sessions
// hold one table between them.
class HandlerTable {
 public:
  // Registers the handler of a charge point request read into its type:
  // `handler(owner, request, confirmation)` with a messages::<Action>Request fills in the action's
  // messages::<Action>Confirmation it is given and returns an awaitable<void>: the table's entry
  // then hands the handler's own coroutine to the session, and a request makes no frame besides
  // it. Replaces an earlier handler of the action.
  template <class Request, class Handler>
  void on(Handler handler) {
    using Action = typename messages::MessageTraits<Request>::Action;
    static_assert(messages::MessageTraits<Request>::is_request, "a handler takes a request");
    add(Action::name, std::make_shared<const TypedEntry<Request, Handler>>(std::move(handler)));
  }

  // A request read into its type, waiting for its handler.
  class Typed {
   public:
    virtual ~Typed() = default;
    // The handler's coroutine, which fills in the confirmation.
    virtual boost::asio::awaitable<void> handle(void* owner) = 0;
    // Appends the confirmation as the payload of the CALLRESULT.
    virtual void write_confirmation(std::string& frame) const = 0;
  };

 private:
  friend class ChargePointSession;
  class Reader {
   public:
    virtual ~Reader() = default;
    // Reads a payload of the form into its type; what is wrong with it when it does not fit.
    virtual std::optional<SchemaViolation> read(const boost::json::value& payload, messages::Form form,
                                                std::unique_ptr<Typed>& out) const = 0;
  };
  // `Handler` is small and copied into each request read: the table may be replaced while the
  // request waits for its turn.
  template <class Request, class Handler>
  class TypedEntry final : public Reader {
   public:
    explicit TypedEntry(Handler h) : handler_(std::move(h)) {}
    std::optional<SchemaViolation> read(const boost::json::value& payload, messages::Form form,
                                        std::unique_ptr<Typed>& out) const override {
      auto held = std::make_unique<Held>(handler_);
      if (auto v = messages::read(payload, held->request, form)) return v;
      out = std::move(held);
      return std::nullopt;
    }

   private:
    struct Held final : Typed {
      explicit Held(const Handler& h) : handler(h) {}
      Handler handler;
      Request request;
      typename messages::MessageTraits<Request>::Action::Confirmation confirmation;
      boost::asio::awaitable<void> handle(void* owner) override {
        return handler(owner, std::move(request), confirmation);
      }
      void write_confirmation(std::string& frame) const override { messages::append_json_text(frame, confirmation); }
    };
    Handler handler_;
  };
  void add(std::string_view action, std::shared_ptr<const Reader> reader);
  std::vector<std::pair<const ActionSchemas*, std::shared_ptr<const Reader>>> entries_;
};

// How a session ended: its connection closed, or the charge point sent a request its schema
// rejects (answered with its CALLERROR first).
struct SessionEnd {
  bool invalid_request = false;
  std::string reason;  // the closing reason, or what was wrong with the request
};

class ChargePointSession {
 public:
  // Counts its messages into `metrics` (shared by the sessions of a service, outliving them);
  // none: not counted.
  ChargePointSession(std::string id, std::shared_ptr<Connection> connection,
                     double response_timeout_seconds = 30.0, MessageMetrics* metrics = nullptr);
  virtual ~ChargePointSession();
  ChargePointSession(const ChargePointSession&) = delete;
  ChargePointSession& operator=(const ChargePointSession&) = delete;

  // The charge point's OCPP id.
  const std::string id;

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  std::chrono::steady_clock::duration response_timeout() const { return response_timeout_; }

  // Registers the handler of a charge point request read into its type: `handler(request,
  // confirmation)` fills in the confirmation it is given. Throwing an OcppError answers with that
  // CALLERROR; any other failure with InternalError. Replaces an earlier handler of the action.
  // (The service's sessions share one table instead, see use_handlers.)
  template <class Request, class Handler>
  void on(Handler handler) {
    using Confirmation = typename messages::MessageTraits<Request>::Action::Confirmation;
    // Copy on write: the table may be shared, and a running handler keeps the one it came from.
    auto table = std::make_shared<HandlerTable>(*handlers_);
    table->on<Request>([h = std::move(handler)](void*, Request request, Confirmation& confirmation) {
      return h(std::move(request), confirmation);
    });
    handlers_ = std::move(table);
  }
  // Uses a shared table instead of the handlers registered so far; its handlers are given `owner`.
  void use_handlers(std::shared_ptr<const HandlerTable> table, void* owner) {
    handlers_ = std::move(table);
    owner_ = owner;
  }

  // How a request its schema refuses is treated (strict until set); `sink` (which outlives the
  // session) hears of what the tolerant reading forgave.
  void set_validation(Validation validation, DeviationSink* sink) {
    validation_ = validation;
    deviation_sink_ = sink;
  }

  // The session for its connection's life: a receive loop and a request worker beside it. Requests
  // are handled one at a time in arrival order, each answered when its handler finishes; answers
  // to this session's CALLs are taken in meanwhile. Ends when the connection closes, or (after
  // answering with a CALLERROR) when the charge point sends a request its schema rejects;
  // returns only once the request being handled has finished.
  boost::asio::awaitable<SessionEnd> run();

  // Sends a CALL and returns the confirmation's fields under snake_case keys. One CALL is
  // outstanding at a time; later calls wait their turn in the order made. Fails with
  // ValidationError when the request or the answer does not fit the action's schema, with the
  // OcppError kind of a CALLERROR's code, with TimeoutError when no answer comes within
  // the response timeout, and with ConnectionClosedError when the connection ends.
  // `shown_payload` stands for the payload in the debug log when the payload carries a secret.
  boost::asio::awaitable<boost::json::object> call(std::string_view action, boost::json::object payload,
                                                   std::optional<boost::json::object> shown_payload = std::nullopt);

 private:
  struct Request {
    std::string id;
    const ActionSchemas* schemas = nullptr;
    std::unique_ptr<HandlerTable::Typed> typed;   // the request read, with its handler
    std::string reply;       // set when the answer is known on arrival (a CALLERROR)
    std::size_t bytes = 0;   // size of the message it came in
  };
  struct PendingCall {
    std::string id;
    const ActionSchemas* schemas;
    boost::asio::steady_timer* timer;
    bool done = false;
    std::optional<boost::json::object> result;  // set in place: it keeps the storage it was read into
    std::exception_ptr error;
    std::chrono::steady_clock::time_point sent_at;  // for the answer's latency
  };

  // Takes one received text; returns false when the receive loop has to stop reading.
  bool on_message(std::string_view text);
  boost::asio::awaitable<void> answer_requests();
  std::string failure_frame(const Request& r, std::exception_ptr failure);
  bool take_well_formed(std::string_view text);
  void on_call(const Frame& f);
  void on_answer(const Frame& f);
  void on_broken(FrameError& e);
  void finish_pending(std::exception_ptr error);
  void reject(std::string_view id, std::string_view code, std::string_view description,
              const ActionSchemas* schemas = nullptr);
  bool queue_has_room() const;
  void drop_queue();
  void pop_request();
  // Cancelling a timer takes the event loop's lock: only done when someone waits on it.
  void wake() {
    if (wake_ && waiting_) {
      waiting_ = false;
      wake_->cancel();
    }
  }

  std::shared_ptr<Connection> connection_;
  std::chrono::steady_clock::duration response_timeout_;
  MessageMetrics* metrics_;
  std::shared_ptr<const HandlerTable> handlers_;  // never null
  void* owner_ = nullptr;

  // Empty most of the time: a devector holds no memory then (a deque holds a block).
  boost::container::devector<Request> requests_;
  std::size_t queued_bytes_ = 0;
  // Wakes the request worker when a request arrives or the receive loop ends, the receive loop
  // when the queue has room again, and run() when the worker has ended. Lives in run()'s frame.
  // The worker and the receive loop never wait at once (the worker waits on an empty queue, the
  // receive loop on a full one); run() may wait beside the worker at the end, and a wake then
  // ends both waits, which look again at what they wait for.
  boost::asio::steady_timer* wake_ = nullptr;
  bool waiting_ = false;
  bool receiving_ = true;
  bool working_ = false;  // the request worker runs
  bool invalid_request_ = false;
  std::string invalid_request_text_;
  Validation validation_ = Validation::strict;
  DeviationSink* deviation_sink_ = nullptr;

  ocpp_cs::AsyncMutex call_lock_;
  PendingCall* pending_ = nullptr;
  bool closed_ = false;
  std::string close_reason_;
};

// Unique ids for CALLs: a random per-process prefix and a counter.
std::string next_unique_id();

}  // namespace ocpp
