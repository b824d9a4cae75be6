/*
 * Plays one simulated charge point as a state machine that does no input or output itself. The
 * caller asks next() what to do and gets a Step: send a call, sleep, wait for answers or hold.
 * Answers come back through on_result() or on_error(), which choose the following state, so a
 * state that awaits an answer is left only through them. Time is passed in as seconds, and
 * not_before_ delays the next step after a failure or between meter samples.
 */
#include "loadgen/script.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace loadgen {
namespace json = boost::json;

namespace {
// Indexed by the Action value, so the order must match the enum; these strings also label the rows
// and keys of the report.
constexpr std::array<std::string_view, kActionCount> kActionNames{
    "BootNotification", "Heartbeat",   "StatusNotification", "Authorize",
    "StartTransaction", "MeterValues", "StopTransaction"};
// The position is the Scenario value in both directions: "idle" at index 3 parses to Scenario(3),
// and scenario_name reads the same slot.
constexpr std::array<std::string_view, 5> kScenarioNames{"heartbeat", "status", "session", "idle", "arrival"};
// A plausible cycle a connector goes through, so status handling sees changes, not repeats.
constexpr std::array<std::string_view, 4> kStatusCycle{"Available", "Preparing", "Charging",
                                                       "Finishing"};
// Counted in Wh, as register_wh_ is: ten samples raise the register by 250 Wh.
constexpr std::uint64_t kWhPerSample = 25;

// Yields an empty view if the payload is no object or has no string status, so malformed answers
// compare unequal to "Accepted". The view points into payload and must not outlive it.
std::string_view status_of(const json::value& payload) {
    if (const auto* o = payload.if_object())
        if (const auto* s = o->if_contains("status"); s && s->is_string()) return s->get_string();
    return {};
}

std::string_view id_tag_status(const json::value& payload) {
    if (const auto* o = payload.if_object())
        if (const auto* info = o->if_contains("idTagInfo"); info && info->is_object())
            return status_of(*info);
    return {};
}
}  // namespace

std::string_view action_name(Action a) { return kActionNames[std::size_t(a)]; }

std::optional<Scenario> parse_scenario(std::string_view name) {
    for (std::size_t i = 0; i < kScenarioNames.size(); ++i)
        if (kScenarioNames[i] == name) return Scenario(i);
    return std::nullopt;
}

std::string_view scenario_name(Scenario s) { return kScenarioNames[std::size_t(s)]; }

// Goes by has_tx_, because tx_ keeps its old number after a transaction has ended.
std::optional<std::int64_t> ChargePointScript::transaction_id() const {
    return has_tx_ ? std::optional<std::int64_t>(tx_) : std::nullopt;
}

// Leaves the state alone; callers that must wait for the answer change state_ before calling it.
Step ChargePointScript::send(Action action, std::string payload) {
    Step s;
    s.kind = Step::Kind::kSend;
    s.call = Call{action, std::move(payload)};
    return s;
}

// The delay takes effect in next(): with now 12 and delay 5 it answers kSleepUntil 17 until then.
void ChargePointScript::retry(State state, double now, double delay) {
    state_ = state;
    not_before_ = now + delay;
}

Step ChargePointScript::next(double now, std::string_view timestamp, std::size_t outstanding) {
    // Tested before the state, so one timer serves retries and meter spacing alike. Holding is
    // exempt because nothing is left to send.
    if (now < not_before_ && state_ != State::kHold) {
        Step s;
        s.kind = Step::Kind::kSleepUntil;
        s.until = not_before_;
        return s;
    }
    switch (state_) {
        // The state changes before the call is handed out; otherwise a second next() before the
        // answer would send another BootNotification. Authorize, StartTransaction and
        // StopTransaction follow the same pattern.
        case State::kBoot:
            state_ = State::kAwaitBoot;
            return send(Action::kBootNotification,
                        R"({"chargePointVendor":"LoadGen","chargePointModel":"Simulated"})");
        // The state stays put, so each call yields another request. Limiting how many are
        // unanswered is left to the caller.
        case State::kRepeat:
            if (config_->scenario == Scenario::kStatus) {
                auto status = kStatusCycle[status_index_];
                // Wraps after the last entry: index 3 becomes (3 + 1) % 4 = 0.
                status_index_ = std::uint8_t((status_index_ + 1) % kStatusCycle.size());
                return send(Action::kStatusNotification,
                            fmt::format(R"({{"connectorId":1,"errorCode":"NoError","status":"{}","timestamp":"{}"}})",
                                        status, timestamp));
            }
            return send(Action::kHeartbeat, "{}");
        case State::kAuthorize:
            state_ = State::kAwaitAuthorize;
            return send(Action::kAuthorize, fmt::format(R"({{"idTag":"{}"}})", config_->id_tag));
        case State::kStart:
            state_ = State::kAwaitStart;
            // register_wh_ is not reset between transactions, so meterStart continues from the
            // previous meterStop, like a real energy meter.
            return send(Action::kStartTransaction,
                        fmt::format(R"({{"connectorId":1,"idTag":"{}","meterStart":{},"timestamp":"{}"}})",
                                    config_->id_tag, register_wh_, timestamp));
        case State::kMeter: {
            // Zero meters per session skips this test, and the transaction never ends. The
            // recursion is one level deep, since kStop doesn't lead back here within the same
            // call.
            if (config_->meters_per_session > 0 && meters_sent_ >= config_->meters_per_session) {
                state_ = State::kStop;
                return next(now, timestamp, outstanding);
            }
            ++meters_sent_;
            register_wh_ += kWhPerSample;
            // Counted from this send, so a late call shifts later samples too. The last sample
            // also sets it, so StopTransaction waits one more interval.
            if (config_->meter_interval > 0) not_before_ = now + config_->meter_interval;
            // Varies the current in a cycle of four: samples 1 to 4 give 15.5, 15.0, 14.5 and 16.0
            // A.
            const double amps = 16.0 - double(meters_sent_ % 4) * 0.5;
            return send(Action::kMeterValues,
                        fmt::format(R"({{"connectorId":1,"transactionId":{},"meterValue":[{{"timestamp":"{}","sampledValue":[)"
                                    R"({{"value":"{}","context":"Sample.Periodic","measurand":"Energy.Active.Import.Register","unit":"Wh"}},)"
                                    R"({{"value":"{:.1f}","context":"Sample.Periodic","measurand":"Current.Import","phase":"L1","unit":"A"}},)"
                                    R"({{"value":"{:.1f}","context":"Sample.Periodic","measurand":"Current.Import","phase":"L2","unit":"A"}},)"
                                    R"({{"value":"{:.1f}","context":"Sample.Periodic","measurand":"Current.Import","phase":"L3","unit":"A"}}]}}]}})",
                                    tx_, timestamp, register_wh_, amps, amps, amps));
        }
        // The state remains kStop while answers are pending, so next() has to be called again once
        // outstanding has dropped to 0.
        case State::kStop:
            // Every meter value of the transaction is answered before it ends.
            if (outstanding > 0) return Step{Step::Kind::kAwaitAnswers};
            state_ = State::kAwaitStop;
            return send(Action::kStopTransaction,
                        fmt::format(R"({{"transactionId":{},"idTag":"{}","meterStop":{},"timestamp":"{}","reason":"Local"}})",
                                    tx_, config_->id_tag, register_wh_, timestamp));
        case State::kReport:
            // Connector 0 stands for the charge point as a whole in OCPP, so the bound is
            // inclusive: connectors = 2 sends statuses for 0, 1 and 2.
            if (statuses_sent_ <= config_->connectors) {
                const auto connector = statuses_sent_++;
                return send(Action::kStatusNotification,
                            fmt::format(R"({{"connectorId":{},"errorCode":"NoError","status":"Available","timestamp":"{}"}})",
                                        connector, timestamp));
            }
            return Step{Step::Kind::kAwaitAnswers};
        case State::kAwaitBoot:
        case State::kAwaitAuthorize:
        case State::kAwaitStart:
        case State::kAwaitStop:
            return Step{Step::Kind::kAwaitAnswers};
        case State::kHold:
            return Step{Step::Kind::kHold};
    }
    return Step{Step::Kind::kHold};
}

// MeterValues and Heartbeat answers change nothing here; the other actions drive the script
// forward.
void ChargePointScript::on_result(Action action, const json::value& payload, double now) {
    switch (action) {
        case Action::kBootNotification: {
            if (status_of(payload) != "Accepted") {
                double interval = 0;
                if (const auto* o = payload.if_object())
                    if (const auto* i = o->if_contains("interval"); i && i->is_int64())
                        interval = double(i->get_int64());
                // A missing or non-integer interval counts as 0 and becomes retry_delay, while 300
                // is cut to 30 s. std::clamp requires retry_delay to be at most 30.
                retry(State::kBoot, now, std::clamp(interval, config_->retry_delay, 30.0));
                return;
            }
            // booted_ stays false here: an arriving charge point counts as booted only when
            // status_answered() has seen all its statuses.
            if (config_->scenario == Scenario::kArrival) {
                state_ = State::kReport;
                return;
            }
            booted_ = true;
            switch (config_->scenario) {
                case Scenario::kHeartbeat:
                case Scenario::kStatus: state_ = State::kRepeat; break;
                case Scenario::kSession: state_ = State::kAuthorize; break;
                case Scenario::kIdle:
                case Scenario::kArrival: state_ = State::kHold; break;
            }
            return;
        }
        case Action::kAuthorize:
            if (id_tag_status(payload) == "Accepted")
                state_ = State::kStart;
            else
                retry(State::kAuthorize, now, config_->retry_delay);
            return;
        case Action::kStartTransaction: {
            const auto* o = payload.if_object();
            const auto* id = o ? o->if_contains("transactionId") : nullptr;
            // Without an integer id the meter values and the stop could not name their
            // transaction, so the session starts over from Authorize.
            if (!id || !id->is_int64()) {
                retry(State::kAuthorize, now, config_->retry_delay);
                return;
            }
            tx_ = id->get_int64();
            has_tx_ = true;
            // Without this reset the next session would find its sample quota already used up and
            // stop at once.
            meters_sent_ = 0;
            state_ = State::kMeter;
            return;
        }
        // The answer's content is not examined; the session loops straight back to Authorize.
        case Action::kStopTransaction:
            has_tx_ = false;
            state_ = State::kAuthorize;
            return;
        case Action::kStatusNotification:
            status_answered();
            return;
        case Action::kHeartbeat:
        case Action::kMeterValues:
            return;
    }
}

// An arriving charge point is settled once every status it reports is answered, either way.
void ChargePointScript::status_answered() {
    // The status scenario gets the same answers while in kRepeat, and they must not move it to
    // kHold.
    if (state_ != State::kReport) return;
    // Increments before comparing, so with connectors = 2 the third answer makes 3 > 2 and settles
    // the charge point.
    if (++statuses_answered_ > config_->connectors) {
        booted_ = true;
        state_ = State::kHold;
    }
}

// A failed StartTransaction goes back to Authorize, not to kStart. A failed StopTransaction drops
// the transaction without a retry, and a failed meter value is not resent although it counts
// toward the session's quota.
void ChargePointScript::on_error(Action action, double now) {
    switch (action) {
        case Action::kBootNotification: retry(State::kBoot, now, config_->retry_delay); return;
        case Action::kAuthorize:
        case Action::kStartTransaction: retry(State::kAuthorize, now, config_->retry_delay); return;
        case Action::kStopTransaction:
            has_tx_ = false;
            state_ = State::kAuthorize;
            return;
        case Action::kStatusNotification:
            status_answered();
            return;
        case Action::kHeartbeat:
        case Action::kMeterValues:
            return;
    }
}

}  // namespace loadgen
