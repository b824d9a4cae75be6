/*
 * Runs a ChargePointScript with no network and no real clock: a test asks next() for a step at a
 * chosen time and outstanding count, then reports an answer through on_result() or on_error() and
 * looks at the following step. The drive() helper automates this loop against a simulated central
 * system that accepts everything, while the finer tests make the calls by hand to fix times and
 * window counts. The script learns the time and the number of open requests only from these
 * arguments, so the order of calls is the whole scenario. The closing tests cover the frame text
 * around the payloads: parsing, rejection and answers.
 */
#include "loadgen/frame.hpp"
#include "loadgen/script.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace loadgen {
namespace {
namespace json = boost::json;

// Every next() call gets this same text, so the meter value test can look for it unchanged in the
// payload.
constexpr std::string_view kStamp = "2024-05-01T12:00:00Z";

// Answers like a cooperative central system: everything accepted, transaction ids 1000, 1001...
json::value accepting_answer(Action a, std::int64_t& next_tx) {
    // Only a StartTransaction answer advances next_tx, so ids follow the number of started
    // transactions and not the number of requests. The empty object in the default case is enough
    // for heartbeats, statuses, meter values and stops.
    switch (a) {
        case Action::kBootNotification:
            return json::parse(R"({"status":"Accepted","currentTime":"2024-05-01T12:00:00Z","interval":300})");
        case Action::kAuthorize: return json::parse(R"({"idTagInfo":{"status":"Accepted"}})");
        case Action::kStartTransaction:
            return json::object{{"transactionId", next_tx++}, {"idTagInfo", {{"status", "Accepted"}}}};
        default: return json::object{};
    }
}

// Runs a script for `sends` requests with the given window, answering the oldest outstanding
// request whenever the script cannot go on. Returns the actions in the order sent and keeps
// the payloads.
struct Drive {
    // Both vectors grow together, so actions[i] and payloads[i] belong to the same request and
    // tests can pick a payload by its place in the sequence.
    std::vector<std::string> actions;
    std::vector<json::value> payloads;
};
// The result can hold fewer than `sends` entries when the script holds with nothing outstanding or
// the guard runs out, so callers compare the whole list or assert its size before indexing.
Drive drive(ChargePointScript& s, int sends, std::size_t window) {
    Drive d;
    std::deque<Action> outstanding;
    std::int64_t next_tx = 1000;
    double now = 0;
    // Each pass sends, sleeps, answers or leaves, so the guard bounds the work: 10 sends allow at
    // most 100 passes. A script that kept sleeping would end as a short list and a failed
    // comparison instead of a hanging test.
    for (int guard = 0; guard < 10 * sends && int(d.actions.size()) < sends; ++guard) {
        // With a full window next() is not asked at all and control falls through to answering. A
        // window of 1 therefore means strict request and answer turns.
        if (outstanding.size() < window) {
            Step st = s.next(now, kStamp, outstanding.size());
            if (st.kind == Step::Kind::kSend) {
                d.actions.emplace_back(action_name(st.call.action));
                d.payloads.push_back(json::parse(st.call.payload));
                outstanding.push_back(st.call.action);
                continue;
            }
            // Sleeping just moves the simulated clock forward. Requests still outstanding are not
            // answered before the jump.
            if (st.kind == Step::Kind::kSleepUntil) {
                now = st.until;
                continue;
            }
            // A hold with requests outstanding may still change once an answer arrives, so only a
            // hold with none left ends the run.
            if (st.kind == Step::Kind::kHold && outstanding.empty()) break;
        }
        // Reached with an empty queue when the script awaits answers that nobody owes. Leaving
        // here also keeps front() from being called on an empty deque, which is undefined.
        if (outstanding.empty()) break;
        // The answer arrives at the current simulated time, so latency is zero. The action is
        // popped only afterwards because both arguments still read it from the front.
        s.on_result(outstanding.front(), accepting_answer(outstanding.front(), next_tx), now);
        outstanding.pop_front();
    }
    return d;
}

// The result has n + 1 entries: n = 5 gives the head and five items, which makes drive() send six
// requests.
std::vector<std::string> repeat(std::string head, std::string item, int n) {
    std::vector<std::string> v{std::move(head)};
    for (int i = 0; i < n; ++i) v.push_back(item);
    return v;
}

TEST(Script, EachScenarioSendsItsSequence) {
    struct Case {
        Scenario scenario;
        std::uint32_t meters;
        std::vector<std::string> expected;
    };
    // With two meter values per session, the first session closes with StopTransaction and the
    // next begins at Authorize, without a second boot. The list ends one sample into that second
    // session.
    const std::vector<std::string> session{
        "BootNotification", "Authorize", "StartTransaction", "MeterValues", "MeterValues",
        "StopTransaction", "Authorize", "StartTransaction", "MeterValues"};
    for (const auto& c : {Case{Scenario::kHeartbeat, 0, repeat("BootNotification", "Heartbeat", 5)},
                          Case{Scenario::kStatus, 0, repeat("BootNotification", "StatusNotification", 5)},
                          Case{Scenario::kSession, 2, session},
                          Case{Scenario::kIdle, 0, {"BootNotification"}},
                          Case{Scenario::kArrival, 0, repeat("BootNotification", "StatusNotification", 3)}}) {
        ScriptConfig cfg;
        cfg.scenario = c.scenario;
        cfg.meters_per_session = c.meters;
        ChargePointScript s(cfg);
        // The length of the expected list sets how many requests are driven, so the comparison
        // covers exactly that opening stretch of the scenario.
        EXPECT_EQ(drive(s, int(c.expected.size()), 1).actions, c.expected) << scenario_name(c.scenario);
    }
}

// An arriving charge point reports the whole and each connector, and counts as booted only once
// all of it is answered (a CALLERROR counts as an answer: the charge point has arrived).
TEST(Script, ArrivalSettlesWhenItsStatusesAreAnswered) {
    ScriptConfig cfg;
    cfg.scenario = Scenario::kArrival;
    cfg.connectors = 1;
    ChargePointScript s(cfg);
    ASSERT_EQ(s.next(0, kStamp, 0).call.action, Action::kBootNotification);
    std::int64_t tx = 0;
    s.on_result(Action::kBootNotification, accepting_answer(Action::kBootNotification, tx), 0);
    // For this scenario an accepted boot alone is not enough, because the status reports are still
    // to come.
    EXPECT_FALSE(s.booted());
    // Connector 0 stands for the charge point as a whole, so one configured connector yields two
    // reports, with ids 0 and 1.
    for (int connector = 0; connector <= 1; ++connector) {
        const Step st = s.next(0, kStamp, 0);
        ASSERT_EQ(st.kind, Step::Kind::kSend);
        EXPECT_EQ(json::parse(st.call.payload).at("connectorId"), connector);
    }
    // Both reports are now unanswered, hence the count of 2. The script has nothing more to send
    // but has not settled yet.
    EXPECT_EQ(s.next(0, kStamp, 2).kind, Step::Kind::kAwaitAnswers);
    s.on_result(Action::kStatusNotification, json::object{}, 0);
    EXPECT_FALSE(s.booted());
    s.on_error(Action::kStatusNotification, 0);
    EXPECT_TRUE(s.booted());
    EXPECT_EQ(s.next(0, kStamp, 0).kind, Step::Kind::kHold);
}

TEST(Script, SessionUsesTheTransactionIdFromTheStartAnswer) {
    ScriptConfig cfg;
    cfg.scenario = Scenario::kSession;
    cfg.meters_per_session = 2;
    cfg.id_tag = "TAG42";
    ChargePointScript s(cfg);
    // Ten requests at window 1 reach the second meter value of the second session, so both
    // transaction ids show up in the payloads.
    auto d = drive(s, 10, 1);
    ASSERT_EQ(d.actions.size(), 10u);
    // Boot, Authorize, Start(1000), MV, MV, Stop, Authorize, Start(1001), MV, MV
    EXPECT_EQ(d.payloads[1].at("idTag"), "TAG42");
    EXPECT_EQ(d.payloads[2].at("idTag"), "TAG42");
    EXPECT_EQ(d.payloads[3].at("transactionId"), 1000);
    EXPECT_EQ(d.payloads[5].at("transactionId"), 1000);
    EXPECT_EQ(d.payloads[9].at("transactionId"), 1001);

    // Meter values: a rising energy register and current on three phases, stamped.
    const auto& mv = d.payloads[4].at("meterValue").at(0);
    EXPECT_EQ(mv.at("timestamp").as_string(), kStamp);
    const auto& sv = mv.at("sampledValue").as_array();
    ASSERT_EQ(sv.size(), 4u);
    EXPECT_EQ(sv[0].at("measurand"), "Energy.Active.Import.Register");
    EXPECT_EQ(sv[0].at("unit"), "Wh");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sv[i].at("measurand"), "Current.Import");
        // The digit is built from the index, so entries 1 to 3 must be L1, L2 and L3 in that
        // order, after the energy entry at 0.
        EXPECT_EQ(std::string(sv[i].at("phase").as_string()), std::string("L") + char('0' + i));
    }
    // Sampled values travel as JSON strings, unlike meterStart and meterStop, so they are
    // converted before comparing. The index k must name a MeterValues request, such as 3 or 4.
    const auto energy = [&](std::size_t k) {
        return std::stoll(std::string(d.payloads[k].at("meterValue").at(0).at("sampledValue").at(0).at("value").as_string()));
    };
    EXPECT_LT(energy(3), energy(4));
    // Start and stop readings bracket the transaction's samples.
    EXPECT_LE(d.payloads[2].at("meterStart").as_int64(), energy(3));
    // Request 4 is the last sample before the stop, and the stop repeats its reading exactly.
    EXPECT_EQ(d.payloads[5].at("meterStop").as_int64(), energy(4));
}

TEST(Script, WindowPipelinesMeterValuesButStopWaitsForAllAnswers) {
    ScriptConfig cfg;
    cfg.scenario = Scenario::kSession;
    cfg.meters_per_session = 3;
    ChargePointScript s(cfg);
    std::int64_t tx = 7;
    // Time stays at 0 throughout, so the outstanding count and the answers given are all that can
    // change a step.
    auto send = [&](std::size_t outstanding) { return s.next(0, kStamp, outstanding); };
    ASSERT_EQ(send(0).call.action, Action::kBootNotification);
    EXPECT_EQ(send(1).kind, Step::Kind::kAwaitAnswers);  // nothing before the boot answer
    s.on_result(Action::kBootNotification, accepting_answer(Action::kBootNotification, tx), 0);
    ASSERT_EQ(send(0).call.action, Action::kAuthorize);
    s.on_result(Action::kAuthorize, accepting_answer(Action::kAuthorize, tx), 0);
    ASSERT_EQ(send(0).call.action, Action::kStartTransaction);
    EXPECT_EQ(send(1).kind, Step::Kind::kAwaitAnswers);  // meter values need the transaction id
    s.on_result(Action::kStartTransaction, accepting_answer(Action::kStartTransaction, tx), 0);
    EXPECT_EQ(s.transaction_id(), 7);
    // Three samples go out with 0, 1 and 2 requests open, none waiting for the one before.
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(send(i).call.action, Action::kMeterValues);
    EXPECT_EQ(send(3).kind, Step::Kind::kAwaitAnswers);
    // One open request is enough to hold back the stop. No meter answer is reported to the script
    // here: the count passed in alone releases the stop once it is 0.
    EXPECT_EQ(send(1).kind, Step::Kind::kAwaitAnswers);
    EXPECT_EQ(send(0).call.action, Action::kStopTransaction);
}

TEST(Script, MeterIntervalSpacesMeterValues) {
    ScriptConfig cfg;
    cfg.scenario = Scenario::kSession;
    // With 0 the session is not closed after a sample: the step after the first MeterValues is
    // another one, not StopTransaction.
    cfg.meters_per_session = 0;
    cfg.meter_interval = 5;
    ChargePointScript s(cfg);
    std::int64_t tx = 1;
    for (Action a : {Action::kBootNotification, Action::kAuthorize, Action::kStartTransaction}) {
        ASSERT_EQ(s.next(0, kStamp, 0).call.action, a);
        s.on_result(a, accepting_answer(a, tx), 0);
    }
    ASSERT_EQ(s.next(10, kStamp, 0).call.action, Action::kMeterValues);
    auto st = s.next(11, kStamp, 0);
    EXPECT_EQ(st.kind, Step::Kind::kSleepUntil);
    // The interval counts from the previous sample, sent at 10, so the next is due at 10 + 5 = 15.
    // Asking early at 11 does not shift it, and 15 itself is already due.
    EXPECT_DOUBLE_EQ(st.until, 15);
    EXPECT_EQ(s.next(15, kStamp, 0).call.action, Action::kMeterValues);
}

TEST(Script, RefusalsAndErrorsAreRetriedAfterADelay) {
    ScriptConfig cfg;
    cfg.scenario = Scenario::kSession;
    cfg.retry_delay = 2;
    ChargePointScript s(cfg);
    std::int64_t tx = 1;
    ASSERT_EQ(s.next(0, kStamp, 0).call.action, Action::kBootNotification);
    // A pending boot is repeated after the interval in the answer, 0 + 10 = 10, and not after
    // retry_delay, which would give 2.
    s.on_result(Action::kBootNotification, json::parse(R"({"status":"Pending","currentTime":"x","interval":10})"), 0);
    EXPECT_FALSE(s.booted());
    EXPECT_EQ(s.next(1, kStamp, 0).kind, Step::Kind::kSleepUntil);
    ASSERT_EQ(s.next(10, kStamp, 0).call.action, Action::kBootNotification);  // after the given interval
    // An error carries no interval, so retry_delay applies: 10 + 2 = 12.
    s.on_error(Action::kBootNotification, 10);
    ASSERT_EQ(s.next(12, kStamp, 0).call.action, Action::kBootNotification);
    s.on_result(Action::kBootNotification, accepting_answer(Action::kBootNotification, tx), 12);
    EXPECT_TRUE(s.booted());

    ASSERT_EQ(s.next(12, kStamp, 0).call.action, Action::kAuthorize);
    // A refused tag comes as a normal result, yet it is delayed like an error: refused at 12,
    // asleep at 13, tried again at 14.
    s.on_result(Action::kAuthorize, json::parse(R"({"idTagInfo":{"status":"Invalid"}})"), 12);
    EXPECT_EQ(s.next(13, kStamp, 0).kind, Step::Kind::kSleepUntil);
    ASSERT_EQ(s.next(14, kStamp, 0).call.action, Action::kAuthorize);
    s.on_result(Action::kAuthorize, accepting_answer(Action::kAuthorize, tx), 14);
    ASSERT_EQ(s.next(14, kStamp, 0).call.action, Action::kStartTransaction);
    s.on_error(Action::kStartTransaction, 14);  // no transaction: authorize again
    EXPECT_FALSE(s.transaction_id());
    EXPECT_EQ(s.next(16, kStamp, 0).call.action, Action::kAuthorize);
}

TEST(Frame, ReadsTheThreeMessageTypes) {
    // One Frame is reused for all texts, so its accessors describe the latest parse and each group
    // of checks must precede the next parse() call.
    Frame f;
    ASSERT_TRUE(f.parse(R"([2,"abc-1","ChangeConfiguration",{"key":"K","value":"1"}])"));
    EXPECT_EQ(f.type(), MessageType::kCall);
    EXPECT_EQ(f.uid(), "abc-1");
    EXPECT_EQ(f.action(), "ChangeConfiguration");
    EXPECT_EQ(f.payload().at("key"), "K");

    ASSERT_TRUE(f.parse(R"([3,"17",{"currentTime":"2024-05-01T12:00:00Z"}])"));
    EXPECT_EQ(f.type(), MessageType::kCallResult);
    EXPECT_EQ(f.uid(), "17");
    EXPECT_TRUE(f.payload().as_object().contains("currentTime"));

    ASSERT_TRUE(f.parse(R"([4,"18","FormationViolation","bad",{}])"));
    EXPECT_EQ(f.type(), MessageType::kCallError);
    EXPECT_EQ(f.error_code(), "FormationViolation");

    // In order: empty text, not an array, unknown type 5, a call with no action, a numeric id, an
    // array as call payload, and an unclosed array. Each gives false, not an exception.
    for (std::string_view bad : {"", "{}", "[5,\"1\",{}]", "[2,\"1\",{}]", "[3,1,{}]", "[2,\"1\",\"A\",[]]", "[3,\"1\""})
        EXPECT_FALSE(f.parse(bad)) << bad;
}

TEST(Frame, AnswersCentralSystemRequests) {
    struct Case { std::string_view action, payload; };
    // Payloads are compared as exact text, so spacing and key order count. An unknown action still
    // gets an answer, the empty object.
    for (const auto& c : {Case{"ChangeConfiguration", R"({"status":"Accepted"})"},
                          Case{"SetChargingProfile", R"({"status":"Accepted"})"},
                          Case{"RemoteStartTransaction", R"({"status":"Accepted"})"},
                          Case{"GetConfiguration", R"({"configurationKey":[]})"},
                          Case{"UnlockConnector", R"({"status":"Unlocked"})"},
                          Case{"GetLocalListVersion", R"({"listVersion":0})"},
                          Case{"GetDiagnostics", "{}"},
                          Case{"SomethingNew", "{}"}})
        EXPECT_EQ(answer_payload(c.action), c.payload) << c.action;
    // The central system's message id comes back verbatim, escaped as JSON.
    EXPECT_EQ(result_frame("a\"b", answer_payload("Reset")), R"([3,"a\"b",{"status":"Accepted"}])");
    // The numeric id is written as a JSON string, while the payload text goes in as it is.
    EXPECT_EQ(call_frame(5, "Heartbeat", "{}"), R"([2,"5","Heartbeat",{}])");
}

}  // namespace
}  // namespace loadgen
