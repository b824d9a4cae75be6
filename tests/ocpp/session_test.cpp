// The session over an in-memory connection: requests, answers, calls and their failures.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "fake_connection.hpp"
#include "ocpp/errors.hpp"
#include "ocpp/schema_registry.hpp"
#include "ocpp/session.hpp"

namespace json = boost::json;
namespace asio = boost::asio;
namespace messages = ocpp::messages;
using ocpp::ChargePointSession;
using ocpp::testing::FakeConnection;
using ocpp::testing::run_test;
using ocpp::testing::wait_until;

namespace {

// A session with its receive loop running, as the test's charge point sees it.
struct Fixture {
  // Shared with the session; the test keeps its own hold on it to push frames in and read what was
  // sent. It must stay declared before session, because members are initialised in that order and
  // the constructor passes conn on.
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<ChargePointSession> session;
  // The session's run as a task the test can wait for.
  struct Loop {
    // The flag that waits look at. error and end mean something only once it is true; error stays
    // null when run() returned normally.
    bool done = false;
    std::exception_ptr error;
    ocpp::SessionEnd end;
  } loop;

  explicit Fixture(double timeout = 2.0)
      : session(std::make_shared<ChargePointSession>("CP1", conn, timeout)) {}

  // Starts run() without waiting for it. The completion handler writes into this fixture, so the
  // fixture has to outlive the run: tests wait for loop.done, through stop() or directly, before
  // it goes out of scope. They register their handlers before calling this.
  void start(asio::io_context& io) {
    asio::co_spawn(io, session->run(), [this](std::exception_ptr e, ocpp::SessionEnd end) {
      loop.error = e;
      loop.end = std::move(end);
      loop.done = true;
    });
  }
  // Closes the connection and waits for the loop to end.
  asio::awaitable<void> stop() {
    // Ends the connection from the charge point's side, which is what makes run() return. After a
    // refusal has already ended the loop, the wait is over at once.
    conn->close_remote();
    co_await wait_until([this] { return loop.done; });
  }
};

// Runs `call` as a task; its outcome lands in `out`.
struct CallOutcome {
  bool done = false;
  json::object result;
  std::exception_ptr error;
};
// Returns without the outcome, so a test can play the charge point while the call waits. out is
// held by reference and written at the end of the call, so it must live until done is true.
void spawn_call(asio::io_context& io, ChargePointSession& s, std::string action, json::object payload,
                CallOutcome& out) {
  asio::co_spawn(io, s.call(action, std::move(payload)),
                 [&out](std::exception_ptr e, json::object r) {
                   out.error = e;
                   out.result = std::move(r);
                   out.done = true;
                 });
}

// True when e holds an E or a class derived from it. A null pointer, meaning the call succeeded,
// and an exception of another type both give false.
template <class E>
bool fails_with(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

json::array frame(std::string_view s) { return json::parse(s).as_array(); }

// Answers with a fixed time, so tests can compare the whole answer as text. The co_return makes
// this a coroutine; without it the function would be an ordinary one that returns nothing.
asio::awaitable<void> heartbeat(messages::HeartbeatRequest, messages::HeartbeatConfirmation& c) {
  c.current_time = "2024-05-01T10:00:00Z";
  co_return;
}

TEST(Session, BrokenMessagesAreAnsweredAndTheSessionGoesOn) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.session->on<messages::HeartbeatRequest>(heartbeat);
    f.start(io);
    // In all three the id can still be read, even from the first, which breaks off inside its
    // payload, so the CALLERROR can carry it.
    const std::pair<const char*, const char*> cases[] = {
        {R"([2,"a1","Heartbeat",{)", R"([4,"a1","FormationViolation","Message is not valid JSON",{}])"},
        {R"([2,"a2","Heartbeat"])", R"([4,"a2","ProtocolError","CALL is incomplete",{}])"},
        {R"([2,"a3",5,{}])", R"([4,"a3","FormationViolation","CALL action is not a text",{}])"},
    };
    for (const auto& [in, out] : cases) {
      f.conn->push(in);
      EXPECT_EQ(co_await f.conn->next_sent(), out);
    }
    // Not answerable: no readable id, unknown type, an answer nobody waits for.
    for (const char* in : {"garbage", "[]", R"([9,"x",{}])", R"([3,"nobody",{}])"}) f.conn->push(in);
    // A sound request after the four silent ones: frames are answered in order, so if one of those
    // had been answered, that answer would come out here instead of this one.
    f.conn->push(R"([2,"ok","Heartbeat",{}])");
    EXPECT_EQ(co_await f.conn->next_sent(), R"([3,"ok",{"currentTime":"2024-05-01T10:00:00Z"}])");
    EXPECT_EQ(f.conn->pending_out(), 0u);
    EXPECT_FALSE(f.loop.done);
    co_await f.stop();
    EXPECT_FALSE(f.loop.error);
    EXPECT_FALSE(f.loop.end.invalid_request);
    EXPECT_EQ(f.loop.end.reason, "received 1000 (OK); then sent 1000 (OK)");
  });
}

// The connectorId is the text "1" where the schema wants a whole number. The refusal goes out
// first and run() returns after it, with end telling the caller why.
TEST(Session, InvalidRequestIsAnsweredThenEndsTheLoop) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    bool called = false;
    f.session->on<messages::StatusNotificationRequest>(
        [&](messages::StatusNotificationRequest, messages::StatusNotificationConfirmation&) -> asio::awaitable<void> {
          called = true;
          co_return;
        });
    f.start(io);
    f.conn->push(R"([2,"s1","StatusNotification",{"connectorId":"1","errorCode":"NoError","status":"Available"}])");
    auto answer = frame(co_await f.conn->next_sent());
    EXPECT_EQ(answer[0], 4);
    EXPECT_EQ(answer[1], "s1");
    EXPECT_EQ(answer[2], "TypeConstraintViolation");
    EXPECT_TRUE(co_await wait_until([&] { return f.loop.done; }));
    EXPECT_FALSE(f.loop.error);
    EXPECT_TRUE(f.loop.end.invalid_request);
    EXPECT_TRUE(f.loop.end.reason.starts_with("Invalid StatusNotification request: ")) << f.loop.end.reason;
    EXPECT_FALSE(called);
    EXPECT_FALSE(f.conn->is_closed());  // closing is the caller's decision
  });
}

// A key that is no camelCase name is judged under its wire name, as sent: refused, with the
// property named as the charge point wrote it; an odd timestamp is the handler's to judge.
TEST(Session, RequestsAreJudgedAsWrittenOnTheWire) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    std::vector<messages::StatusNotificationRequest> seen;
    f.session->on<messages::StatusNotificationRequest>(
        [&](messages::StatusNotificationRequest req, messages::StatusNotificationConfirmation&) -> asio::awaitable<void> {
          seen.push_back(std::move(req));
          co_return;
        });
    f.start(io);
    f.conn->push(R"([2,"s0","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Available","timestamp":"yesterday"}])");
    EXPECT_EQ(co_await f.conn->next_sent(), R"([3,"s0",{}])");
    // EXPECT rather than ASSERT, here and in the other coroutines: ASSERT leaves the function with
    // a plain return, which a coroutine may not contain. at(0) then throws on an empty vector
    // instead of reading past it.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.at(0).timestamp, "yesterday");
    // Holds the name in both spellings. Converted to snake_case first, the two would fall together
    // as error_code; judged as sent, error_code is a property the schema does not know.
    f.conn->push(R"([2,"s1","StatusNotification",{"connectorId":1,"error_code":"NoError","errorCode":"NoError","status":"Available"}])");
    auto answer = frame(co_await f.conn->next_sent());
    EXPECT_EQ(answer[0], 4);
    EXPECT_EQ(answer[1], "s1");
    EXPECT_NE(answer[3].as_string().find("error_code"), json::string::npos) << answer[3];
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(co_await wait_until([&] { return f.loop.done; }));
  });
}

// Covers an unknown action, a known one without a handler, and handlers that throw an OCPP error,
// a standard exception and a plain int. The OCPP error keeps its own code; the other two throws
// become InternalError.
TEST(Session, HandlerFailuresBecomeCallErrors) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.session->on<messages::AuthorizeRequest>(
        [](messages::AuthorizeRequest, messages::AuthorizeConfirmation&) -> asio::awaitable<void> {
          throw ocpp::NotImplementedError("Not here");
          // Never reached, but it makes the lambda a coroutine, so the exception comes out of the
          // awaited handler and not out of the call that creates it.
          co_return;
        });
    f.session->on<messages::DataTransferRequest>(
        [](messages::DataTransferRequest, messages::DataTransferConfirmation&) -> asio::awaitable<void> {
          // The text must stay inside: the loop below looks for "secret" in the description sent
          // to the charge point.
          throw std::runtime_error("secret internals");
          co_return;
        });
    f.session->on<messages::HeartbeatRequest>(
        [](messages::HeartbeatRequest, messages::HeartbeatConfirmation&) -> asio::awaitable<void> {
          throw 42;  // not even an exception
          co_return;
        });
    f.start(io);
    const std::pair<const char*, const char*> cases[] = {
        {R"([2,"u1","FooBar",{}])", "NotImplemented"},
        {R"([2,"u2","BootNotification",{"chargePointVendor":"A","chargePointModel":"B"}])",
         "NotImplemented"},  // known action, no handler
        {R"([2,"u3","Authorize",{"idTag":"ABC"}])", "NotImplemented"},
        {R"([2,"u4","DataTransfer",{"vendorId":"ABL"}])", "InternalError"},
        {R"([2,"u5","Heartbeat",{}])", "InternalError"},
    };
    for (const auto& [in, code] : cases) {
      f.conn->push(in);
      auto answer = frame(co_await f.conn->next_sent());
      EXPECT_EQ(answer[0], 4) << in;
      EXPECT_EQ(answer[1], frame(in)[1]) << in;
      EXPECT_EQ(answer[2], code) << in;
      EXPECT_EQ(answer.size(), 5u);
      EXPECT_EQ(answer[3].as_string().find("secret"), json::string::npos);
    }
    // Unlike a request that fails its schema, a failing handler does not end the loop.
    EXPECT_FALSE(f.loop.done);
    co_await f.stop();
  });
}

// The handler is given the request read into its type (written back, it is what was sent), and
// the confirmation it fills in goes out in camelCase, in the schema's order.
TEST(Session, HandlerSeesTheTypedRequestAndAnswersInCamelCase) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    messages::MeterValuesRequest seen;
    f.session->on<messages::MeterValuesRequest>(
        [&](messages::MeterValuesRequest req, messages::MeterValuesConfirmation&) -> asio::awaitable<void> {
          seen = std::move(req);
          co_return;
        });
    f.session->on<messages::StartTransactionRequest>(
        [](messages::StartTransactionRequest req, messages::StartTransactionConfirmation& c) -> asio::awaitable<void> {
          EXPECT_EQ(req.meter_start, 1000);
          EXPECT_FALSE(req.reservation_id);
          // Set in another order than the answer below shows: there idTagInfo precedes
          // transactionId, and parentIdTag precedes status.
          c.transaction_id = 42;
          c.id_tag_info.status = messages::IdTagInfoStatus::Accepted;
          c.id_tag_info.parent_id_tag = "P";
          co_return;
        });
    f.start(io);
    // Written in the order and spelling that to_json_text gives, because the two are compared as
    // text: a lost, renamed or reordered field would show.
    const std::string meter_values =
        R"({"connectorId":1,"transactionId":5,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"1.5","measurand":"Energy.Active.Import.Register","unit":"kWh"}]}]})";
    f.conn->push(R"([2,"m1","MeterValues",)" + meter_values + "]");
    EXPECT_EQ(co_await f.conn->next_sent(), R"([3,"m1",{}])");
    EXPECT_EQ(seen.transaction_id, 5);
    EXPECT_EQ(messages::to_json_text(seen), meter_values);
    f.conn->push(R"([2,"t1","StartTransaction",{"connectorId":1,"idTag":"ABC","meterStart":1000,"timestamp":"2024-05-01T10:00:00Z"}])");
    EXPECT_EQ(co_await f.conn->next_sent(),
              R"([3,"t1",{"idTagInfo":{"parentIdTag":"P","status":"Accepted"},"transactionId":42}])");
    co_await f.stop();
  });
}

TEST(Session, CallReturnsTheSnakeCaseConfirmation) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.start(io);
    CallOutcome out;
    spawn_call(io, *f.session, "GetConfiguration", json::object{{"key", json::array{"A"}}}, out);
    // The session makes up the id, so the test reads it from the frame and sends it back;
    // serialize puts the quotes around it again.
    auto req = frame(co_await f.conn->next_sent());
    EXPECT_EQ(req[0], 2);
    EXPECT_EQ(req[2], "GetConfiguration");
    EXPECT_EQ(req[3], json::parse(R"({"key":["A"]})"));
    f.conn->push(R"([3,)" + json::serialize(req[1]) +
                 R"(,{"configurationKey":[{"key":"A","readonly":false,"value":"1"}],"unknownKey":[]}])");
    EXPECT_TRUE(co_await wait_until([&] { return out.done; }));
    EXPECT_FALSE(out.error);
    // configurationKey comes back as configuration_key and unknownKey as unknown_key. Comparing
    // parsed values leaves the order of the keys out of it.
    EXPECT_EQ(out.result, json::parse(R"({"configuration_key":[{"key":"A","readonly":false,"value":"1"}],"unknown_key":[]})"));
    co_await f.stop();
  });
}

struct ErrorCase {
  const char* code;
  std::function<bool(const std::exception_ptr&)> is_kind;
};

// One session takes the whole table, so it also shows that a failed call leaves the session usable
// for the next. A code outside the list gives UnknownCallErrorCodeError, which still reports the
// code as received, here SomethingElse. Occurence with one r is the spelling OCPP 1.6 sends;
// correcting it would break the match.
TEST(Session, CallErrorsRaiseTheKindOfTheirCode) {
  const ErrorCase cases[] = {
      {"GenericError", fails_with<ocpp::GenericError>},
      {"NotImplemented", fails_with<ocpp::NotImplementedError>},
      {"NotSupported", fails_with<ocpp::NotSupportedError>},
      {"InternalError", fails_with<ocpp::InternalError>},
      {"ProtocolError", fails_with<ocpp::ProtocolError>},
      {"SecurityError", fails_with<ocpp::SecurityError>},
      {"FormationViolation", fails_with<ocpp::FormationViolationError>},
      {"PropertyConstraintViolation", fails_with<ocpp::PropertyConstraintViolationError>},
      {"OccurenceConstraintViolation", fails_with<ocpp::OccurenceConstraintViolationError>},
      {"TypeConstraintViolation", fails_with<ocpp::TypeConstraintViolationError>},
      {"SomethingElse", fails_with<ocpp::UnknownCallErrorCodeError>},
  };
  run_test([&](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.start(io);
    for (const auto& c : cases) {
      CallOutcome out;
      spawn_call(io, *f.session, "Reset", json::object{{"type", "Soft"}}, out);
      auto req = frame(co_await f.conn->next_sent());
      f.conn->push(R"([4,)" + json::serialize(req[1]) + R"(,")" + c.code +
                   R"(","It broke",{"reason":"r1"}])");
      EXPECT_TRUE(co_await wait_until([&] { return out.done; }));
      EXPECT_TRUE(c.is_kind(out.error)) << c.code;
      // Rethrown once more to reach the error through the common base class, where the charge
      // point's description and details can be read back.
      try {
        std::rethrow_exception(out.error);
      } catch (const ocpp::OcppError& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.description(), "It broke");
        EXPECT_EQ(e.details(), json::parse(R"({"reason":"r1"})"));
        EXPECT_EQ(json::value(e.fields()),
                  json::parse(R"({"description":"It broke","details":{"reason":"r1"}})"));
      } catch (...) {
        ADD_FAILURE() << c.code;
      }
    }
    co_await f.stop();
  });
}

TEST(Session, InvalidRequestOrAnswerFailsWithValidationError) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.start(io);
    // Our own request is checked before anything is sent.
    for (json::object bad : {json::object{{"type", "Sideways"}}, json::object{{"Type", "Soft"}},
                             json::object{}}) {
      CallOutcome out;
      spawn_call(io, *f.session, "Reset", bad, out);
      EXPECT_TRUE(co_await wait_until([&] { return out.done; }));
      EXPECT_TRUE(fails_with<ocpp::ValidationError>(out.error));
    }
    CallOutcome unknown;
    spawn_call(io, *f.session, "NoSuchAction", {}, unknown);
    EXPECT_TRUE(co_await wait_until([&] { return unknown.done; }));
    EXPECT_TRUE(fails_with<ocpp::ValidationError>(unknown.error));
    EXPECT_EQ(f.conn->pending_out(), 0u);

    // The answer is checked too; a malformed answer frame fails the call the same way.
    for (const char* answer : {R"({"status":"Maybe"})", R"({"status":"Accepted","x":1})"}) {
      CallOutcome out;
      spawn_call(io, *f.session, "Reset", json::object{{"type", "Hard"}}, out);
      auto req = frame(co_await f.conn->next_sent());
      f.conn->push(R"([3,)" + json::serialize(req[1]) + "," + answer + "]");
      EXPECT_TRUE(co_await wait_until([&] { return out.done; }));
      EXPECT_TRUE(fails_with<ocpp::ValidationError>(out.error)) << answer;
    }
    CallOutcome broken;
    spawn_call(io, *f.session, "Reset", json::object{{"type", "Hard"}}, broken);
    auto req = frame(co_await f.conn->next_sent());
    // A CALLRESULT without its payload. The id is readable, so the call it belongs to fails with
    // ValidationError and not by running into its timeout.
    f.conn->push(R"([3,)" + json::serialize(req[1]) + "]");
    EXPECT_TRUE(co_await wait_until([&] { return broken.done; }));
    EXPECT_TRUE(fails_with<ocpp::ValidationError>(broken.error));
    // A bad answer is the caller's matter and leaves the loop running, where a bad request would
    // have ended it.
    EXPECT_FALSE(f.loop.done);
    co_await f.stop();
  });
}

TEST(Session, UnansweredCallTimesOutAndTheNextOneProceeds) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(0.05);
    f.start(io);
    CallOutcome first, second;
    spawn_call(io, *f.session, "ClearCache", {}, first);
    // Made together with the first, which uses up its whole timeout. The second can still succeed
    // only if its own time does not run while it stands in line.
    spawn_call(io, *f.session, "ClearCache", {}, second);
    auto req1 = frame(co_await f.conn->next_sent());
    EXPECT_TRUE(co_await wait_until([&] { return first.done; }));
    EXPECT_TRUE(fails_with<ocpp::TimeoutError>(first.error));
    auto req2 = frame(co_await f.conn->next_sent());
    // Distinct ids are what lets the session tell a late answer from the current one.
    EXPECT_NE(req1[1], req2[1]);
    // A late answer to the first call is ignored; the second call takes its own.
    f.conn->push(R"([3,)" + json::serialize(req1[1]) + R"(,{"status":"Rejected"}])");
    f.conn->push(R"([3,)" + json::serialize(req2[1]) + R"(,{"status":"Accepted"}])");
    EXPECT_TRUE(co_await wait_until([&] { return second.done; }));
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.result.at("status"), "Accepted");
    co_await f.stop();
  });
}

TEST(Session, ConcurrentCallsGoOutOneAtATimeInOrder) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.start(io);
    CallOutcome out[4];
    for (int i = 0; i < 4; ++i)
      spawn_call(io, *f.session, "ChangeConfiguration",
                 json::object{{"key", "K" + std::to_string(i)}, {"value", "v"}}, out[i]);
    for (int i = 0; i < 4; ++i) {
      auto req = frame(co_await f.conn->next_sent());
      EXPECT_EQ(req[3].as_object().at("key").as_string(), "K" + std::to_string(i));
      EXPECT_EQ(f.conn->pending_out(), 0u);  // the next waits for this answer
      // Exactly the earlier calls are finished: in round 2, out[0] and out[1] are done, out[2] and
      // out[3] are not.
      for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j].done, j < i);
      f.conn->push(R"([3,)" + json::serialize(req[1]) + R"(,{"status":"Accepted"}])");
      EXPECT_TRUE(co_await wait_until([&] { return out[i].done; }));
      EXPECT_FALSE(out[i].error);
    }
    co_await f.stop();
  });
}

// Would hang until the handler's wait gave up if the receive loop ran handlers itself: the answer
// to TriggerMessage could then not be read while the BootNotification handler waits for it.
TEST(Session, AnswersArriveWhileARequestHandlerRuns) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    CallOutcome out;
    bool handler_saw_answer = false;
    // The handler starts a command and waits (without awaiting the command itself) until its
    // answer has come in through the receive loop.
    f.session->on<messages::BootNotificationRequest>(
        [&](messages::BootNotificationRequest, messages::BootNotificationConfirmation& c) -> asio::awaitable<void> {
          spawn_call(io, *f.session, "TriggerMessage", json::object{{"requested_message", "Heartbeat"}}, out);
          // wait_until says whether the condition came true or the time ran out, so a lost answer
          // shows as false instead of blocking the handler.
          handler_saw_answer = co_await wait_until([&] { return out.done; });
          c.current_time = "2024-05-01T10:00:00Z";
          c.interval = 300;
          c.status = messages::BootNotificationStatus::Accepted;
        });
    f.start(io);
    f.conn->push(R"([2,"b1","BootNotification",{"chargePointVendor":"A","chargePointModel":"B"}])");
    auto req = frame(co_await f.conn->next_sent());
    EXPECT_EQ(req[2], "TriggerMessage");
    EXPECT_EQ(req[3], json::parse(R"({"requestedMessage":"Heartbeat"})"));
    f.conn->push(R"([3,)" + json::serialize(req[1]) + R"(,{"status":"Accepted"}])");
    EXPECT_EQ(co_await f.conn->next_sent(),
              R"([3,"b1",{"status":"Accepted","currentTime":"2024-05-01T10:00:00Z","interval":300}])");
    EXPECT_TRUE(handler_saw_answer);
    co_await f.stop();
  });
}

TEST(Session, RequestsAreHandledOneAtATimeInArrivalOrder) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    std::vector<std::string> log;
    f.session->on<messages::DataTransferRequest>(
        [&](messages::DataTransferRequest req, messages::DataTransferConfirmation& c) -> asio::awaitable<void> {
          log.push_back("begin " + req.vendor_id);
          // A condition that is never true makes this a pause of 20 ms. It gives the requests
          // already in the queue the chance to start, which would put begin B before end A in the
          // log.
          co_await ocpp::testing::wait_until([] { return false; }, std::chrono::milliseconds(20));
          log.push_back("end " + req.vendor_id);
          c.status = messages::DataTransferStatus::Accepted;
        });
    f.start(io);
    for (const char* v : {"A", "B", "C"})
      f.conn->push(std::string(R"([2,")") + v + R"(","DataTransfer",{"vendorId":")" + v + "\"}]");
    for (const char* v : {"A", "B", "C"})
      EXPECT_EQ(frame(co_await f.conn->next_sent())[1], v);
    EXPECT_EQ(log, (std::vector<std::string>{"begin A", "end A", "begin B", "end B", "begin C", "end C"}));
    co_await f.stop();
  });
}

// A charge point that keeps sending while its first request is still being handled is read only
// as fast as it is answered: the session stops reading once the queue is full (by count or by
// size), and answers everything in order once the handler goes on.
struct FloodCase {
  int messages;
  std::size_t data_bytes;
  std::size_t most_read;  // messages the session may take in while the handler is blocked
};

class SessionFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(SessionFlood, StopsReadingWhileTheQueueIsFull) {
  const FloodCase c = GetParam();
  run_test([c](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    ocpp::testing::Signal go;
    f.session->on<messages::DataTransferRequest>(
        [&](messages::DataTransferRequest, messages::DataTransferConfirmation& c) -> asio::awaitable<void> {
          // Every handler call waits on the same signal. go is notified just once, so that one
          // notify has to let the later calls through as well.
          co_await go.wait();
          c.status = messages::DataTransferStatus::Accepted;
        });
    f.start(io);
    const std::string data(c.data_bytes, 'd');
    for (int i = 0; i < c.messages; ++i)
      f.conn->push(R"([2,")" + std::to_string(i) + R"(","DataTransfer",{"vendorId":"v","data":")" + data + R"("}])");
    co_await wait_until([] { return false; }, std::chrono::milliseconds(100));
    // What is no longer waiting in the connection has been read. With 200 pushed and 166 left,
    // read is 34, the highest value the first case allows.
    const std::size_t read = c.messages - f.conn->pending_in();
    // More than one, as the session is to read ahead of the request being handled and not stop at
    // it.
    EXPECT_GT(read, 1u);
    EXPECT_LE(read, c.most_read);
    go.notify();
    for (int i = 0; i < c.messages; ++i) {
      auto answer = frame(co_await f.conn->next_sent());
      // Three elements make a CALLRESULT; a CALLERROR has five. Leaving at the first odd one keeps
      // a failure from being repeated for the rest.
      EXPECT_EQ(answer.size(), 3u) << i;
      if (answer.size() != 3u) break;
      EXPECT_EQ(answer[1], json::value(std::to_string(i)));
    }
    EXPECT_EQ(f.conn->pending_in(), 0u);
    co_await f.stop();
  }, std::chrono::seconds(30));
}

// Each case can hit just one limit. 200 messages of 10 bytes carry 2000 bytes of data, far below
// the 5 times 400 KiB that the second case allows; 12 messages stay below the 34 of the first, so
// there the size must be what stops the reading.
INSTANTIATE_TEST_SUITE_P(Bounds, SessionFlood,
                         ::testing::Values(FloodCase{200, 10, 34},           // by count
                                           FloodCase{12, 400 * 1024, 5}));  // by size

TEST(Session, ClosedConnectionFailsPendingAndLaterCalls) {
  run_test([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f;
    f.start(io);
    // Reset Soft goes out; Reset Hard is still in line behind it, as calls go out one at a time.
    // The close has to fail both.
    CallOutcome pending, waiting;
    spawn_call(io, *f.session, "Reset", json::object{{"type", "Soft"}}, pending);
    spawn_call(io, *f.session, "Reset", json::object{{"type", "Hard"}}, waiting);
    co_await f.conn->next_sent();
    co_await f.stop();
    EXPECT_FALSE(f.loop.error);
    EXPECT_FALSE(f.loop.end.invalid_request);
    EXPECT_TRUE(co_await wait_until([&] { return pending.done && waiting.done; }));
    EXPECT_TRUE(fails_with<ocpp::ConnectionClosedError>(pending.error));
    EXPECT_TRUE(fails_with<ocpp::ConnectionClosedError>(waiting.error));
    // Made after the loop has ended: such a call must fail as well, with the same error, and not
    // wait for an answer.
    CallOutcome later;
    spawn_call(io, *f.session, "Reset", json::object{{"type", "Soft"}}, later);
    EXPECT_TRUE(co_await wait_until([&] { return later.done; }));
    EXPECT_TRUE(fails_with<ocpp::ConnectionClosedError>(later.error));
  });
}

// Requests are judged by reading them into their type, and the verdicts are the validator's: a
// refused request gets the CALLERROR the validator words, an accepted one is handed to the
// handler, which is given the owner its table was handed with.
TEST(Session, RequestsAreJudgedAsTheValidatorJudgesThem) {
  // t1 and t2 are valid, t2 with its keys in another order and the optional reservationId. The
  // other six are refused: a text for a number, an idTag of 26 characters, a missing idTag, a
  // fraction for a whole number, an unknown key and a snake_case key.
  const std::string_view requests[] = {
      R"([2,"t1","StartTransaction",{"connectorId":1,"idTag":"ABC","meterStart":1000,"timestamp":"2024-05-01T10:00:00Z"}])",
      R"([2,"t2","StartTransaction",{"timestamp":"yesterday","meterStart":7,"idTag":"A","connectorId":2,"reservationId":3}])",
      R"([2,"t3","StartTransaction",{"connectorId":"1","idTag":"ABC","meterStart":1000,"timestamp":"x"}])",
      R"([2,"t4","StartTransaction",{"connectorId":1,"idTag":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","meterStart":1,"timestamp":"x"}])",
      R"([2,"t5","StartTransaction",{"connectorId":1,"meterStart":1000,"timestamp":"x"}])",
      R"([2,"t6","StartTransaction",{"connectorId":1,"idTag":"A","meterStart":1.5,"timestamp":"x"}])",
      R"([2,"t7","StartTransaction",{"connectorId":1,"idTag":"A","meterStart":1,"timestamp":"x","extra":1}])",
      R"([2,"t8","StartTransaction",{"connector_id":1,"idTag":"A","meterStart":1,"timestamp":"x"}])",
  };
  const ocpp::ActionSchemas* schemas = ocpp::SchemaRegistry::instance().find("StartTransaction");
  ASSERT_NE(schemas, nullptr);
  int owner = 0;
  auto table = std::make_shared<ocpp::HandlerTable>();
  table->on<messages::StartTransactionRequest>(
      [&owner](void* given, messages::StartTransactionRequest r,
               messages::StartTransactionConfirmation& c) -> asio::awaitable<void> {
        EXPECT_EQ(given, &owner);
        c.id_tag_info.status = messages::IdTagInfoStatus::Accepted;
        // Makes the answer depend on what was read: t1 gives 1000 + 1 = 1001, t2 gives 7 + 2 = 9.
        c.transaction_id = r.meter_start + r.connector_id;
        co_return;
      });
  int refused = 0;
  for (const std::string_view request : requests) {
    const json::array sent = frame(request);
    const json::object& payload = sent[3].as_object();
    const std::string id(sent[1].as_string());
    std::string expected;
    // The expected answer comes from the validator: its code and message go into the CALLERROR.
    // For an accepted request the sum is worked out from the raw payload, apart from the typed
    // request the handler sees.
    if (auto v = ocpp::SchemaRegistry::check(*schemas->request_wire, payload)) {
      ++refused;
      expected = ocpp::write_call_error(id, v->code, "Invalid StartTransaction request: " + v->message, {});
    } else {
      expected = R"([3,")" + id + R"(",{"idTagInfo":{"status":"Accepted"},"transactionId":)" +
                 std::to_string(payload.at("meterStart").as_int64() + payload.at("connectorId").as_int64()) + "}]";
    }
    std::string answer;
    // A fresh session for each request, because a refusal ends the loop.
    run_test([&](asio::io_context& io) -> asio::awaitable<void> {
      Fixture f;
      f.session->use_handlers(table, &owner);
      f.start(io);
      f.conn->push(std::string(request));
      answer = co_await f.conn->next_sent();
      co_await f.stop();
    });
    EXPECT_EQ(answer, expected) << request;
  }
  // The expectations follow the validator, so a validator that accepted or refused too much would
  // go along unnoticed; the fixed number, t3 to t8, catches that.
  EXPECT_EQ(refused, 6);
}

// What a session that does not end on a refusal makes of a deviating request: an answering one
// refuses it and goes on; a tolerant one handles it normalised and says what it forgave, and
// refuses (and goes on after) what is not in the table.
TEST(Session, AnsweringAndTolerantSessionsGoOnAfterARefusal) {
  // Copies the deviations, since a span does not own what it shows and may not outlast the call.
  struct Heard final : ocpp::DeviationSink {
    std::vector<std::pair<std::string, ocpp::Deviation>> seen;
    void tolerated(std::string_view action, std::span<const ocpp::Deviation> deviations) override {
      for (const auto& d : deviations) seen.emplace_back(std::string(action), d);
    }
  };
  for (const auto mode : {ocpp::Validation::answer, ocpp::Validation::tolerant}) {
    run_test([mode](asio::io_context& io) -> asio::awaitable<void> {
      Fixture f;
      Heard heard;
      f.session->set_validation(mode, &heard);
      std::vector<messages::StatusNotificationRequest> handled;
      f.session->on<messages::StatusNotificationRequest>(
          [&](messages::StatusNotificationRequest r, messages::StatusNotificationConfirmation&) -> asio::awaitable<void> {
            handled.push_back(std::move(r));
            co_return;
          });
      f.session->on<messages::HeartbeatRequest>(heartbeat);
      f.start(io);
      // Error is not among the listed error codes. The tolerant mode knows what to make of it; the
      // answering one refuses it.
      f.conn->push(R"([2,"e1","StatusNotification",{"connectorId":1,"errorCode":"Error","status":"Faulted"}])");
      const auto first = frame(co_await f.conn->next_sent());
      // Broken is no listed status, and the tolerant mode has no replacement for it, so both modes
      // refuse this one.
      f.conn->push(R"([2,"e2","StatusNotification",{"connectorId":1,"errorCode":"NoError","status":"Broken"}])");
      const auto second = frame(co_await f.conn->next_sent());
      EXPECT_EQ(second[0], 4);
      EXPECT_EQ(second[2], "PropertyConstraintViolation");
      f.conn->push(R"([2,"h1","Heartbeat",{}])");
      EXPECT_EQ(co_await f.conn->next_sent(), R"([3,"h1",{"currentTime":"2024-05-01T10:00:00Z"}])");
      EXPECT_FALSE(f.loop.done);
      if (mode == ocpp::Validation::answer) {
        EXPECT_EQ(first[0], 4);
        EXPECT_TRUE(handled.empty());
        EXPECT_TRUE(heard.seen.empty());
      } else {
        EXPECT_EQ(json::serialize(first), R"([3,"e1",{}])");
        EXPECT_EQ(handled.size(), 1u);
        if (!handled.empty()) {
          // The unlisted text is not lost: it moves to vendor_error_code while error_code becomes
          // OtherError.
          EXPECT_EQ(handled[0].error_code, messages::StatusNotificationErrorCode::OtherError);
          EXPECT_EQ(handled[0].vendor_error_code, "Error");
        }
        // One entry, under the wire name errorCode: the refused Broken request reports nothing to
        // the sink.
        EXPECT_EQ(heard.seen, (std::vector<std::pair<std::string, ocpp::Deviation>>{
                                  {"StatusNotification", ocpp::Deviation{"errorCode", "unlisted_value"}}}));
      }
      co_await f.stop();
      // Stays false though a request was refused, because the refusal did not end the loop.
      EXPECT_FALSE(f.loop.end.invalid_request);
    });
  }
}

}  // namespace
