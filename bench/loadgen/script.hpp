#pragma once
// What one simulated charge point says, and when: a state machine with no I/O. The connection
// code asks it for the next step, sends what it is given, and feeds the answers back.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

enum class Action : std::uint8_t {
    kBootNotification,
    kHeartbeat,
    kStatusNotification,
    kAuthorize,
    kStartTransaction,
    kMeterValues,
    kStopTransaction,
};
inline constexpr std::size_t kActionCount = 7;
std::string_view action_name(Action a);

// kArrival: a charge point arriving (as in a reconnect storm): boots, reports the status of the
// charge point and of each connector, answers whatever it is asked, then stays idle. It counts as
// booted once all of that is answered.
enum class Scenario : std::uint8_t { kHeartbeat, kStatus, kSession, kIdle, kArrival };
std::optional<Scenario> parse_scenario(std::string_view name);
std::string_view scenario_name(Scenario s);

struct ScriptConfig {
    Scenario scenario = Scenario::kHeartbeat;
    std::string id_tag = "LOADGEN";
    double meter_interval = 0;            // seconds between MeterValues of one charge point
    std::uint32_t meters_per_session = 10;  // 0: the transaction never stops
    double retry_delay = 1.0;             // after a refusal or a CALLERROR where it matters
    std::uint32_t connectors = 2;         // kArrival: statuses of connectors 0 (the whole) to this
};

struct Call {
    Action action;
    std::string payload;
};

struct Step {
    enum class Kind : std::uint8_t { kSend, kAwaitAnswers, kSleepUntil, kHold };
    Kind kind = Kind::kHold;
    double until = 0;  // kSleepUntil
    Call call{};       // kSend
};

class ChargePointScript {
public:
    explicit ChargePointScript(const ScriptConfig& config) : config_(&config) {}

    // The next thing to do at `now` (seconds, any steady origin). A kSend step is taken as
    // sent. `outstanding` is how many of this charge point's CALLs are still unanswered;
    // the caller enforces its own window on top.
    Step next(double now, std::string_view timestamp, std::size_t outstanding);

    void on_result(Action action, const boost::json::value& payload, double now);
    void on_error(Action action, double now);

    bool booted() const { return booted_; }
    std::optional<std::int64_t> transaction_id() const;
    std::uint64_t meter_register_wh() const { return register_wh_; }

private:
    enum class State : std::uint8_t {
        kBoot, kAwaitBoot, kRepeat, kAuthorize, kAwaitAuthorize, kStart, kAwaitStart,
        kMeter, kStop, kAwaitStop, kHold, kReport,
    };
    void retry(State state, double now, double delay);
    void status_answered();
    Step send(Action action, std::string payload);

    const ScriptConfig* config_;
    State state_ = State::kBoot;
    bool booted_ = false;
    bool has_tx_ = false;
    std::uint8_t status_index_ = 0;
    std::uint32_t meters_sent_ = 0;
    std::uint32_t statuses_sent_ = 0, statuses_answered_ = 0;
    std::int64_t tx_ = 0;
    std::uint64_t register_wh_ = 0;
    double not_before_ = 0;
};

}  // namespace loadgen
