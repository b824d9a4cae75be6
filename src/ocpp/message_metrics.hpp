#pragma once
// Counts of the OCPP-J messages exchanged with charge points, and the time the answers to the
// system's own CALLs take. Action labels are the OCPP 1.6 actions the schema registry knows; any
// other name a charge point sends counts as "unknown", so outside input adds no label values.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace ocpp {

struct ActionSchemas;

enum class Direction { received, sent };
// The "result" label: the message type (CALL, CALLRESULT, CALLERROR), or "invalid" for a
// received text that is no readable frame.
enum class MessageKind { call, result, error, invalid };

inline constexpr std::string_view kUnknownAction = "unknown";

// The action's label value: its name when OCPP 1.6 has it, else "unknown".
std::string_view action_label(std::string_view action);

// The metrics of the messages of all sessions that share it, in its owner's families. A session
// reaches a metric it counted before without the family's lock: each is kept in a table of one
// row per action (and one for "unknown"), made on its first count.
class MessageMetrics {
 public:
  struct Families {
    prometheus::Family<prometheus::Counter>& messages;              // labels direction, action, result
    prometheus::Family<prometheus::Histogram>& call_durations;      // label action
    prometheus::Family<prometheus::Counter>& call_timeouts;         // label action
  };
  explicit MessageMetrics(Families families);
  ~MessageMetrics();
  MessageMetrics(const MessageMetrics&) = delete;
  MessageMetrics& operator=(const MessageMetrics&) = delete;

  // `action` nullptr: not an OCPP 1.6 action, or not known (an answer to no outstanding CALL).
  void count_message(const ActionSchemas* action, Direction direction, MessageKind kind);
  void observe_call_duration(const ActionSchemas& action, double seconds);
  void count_call_timeout(const ActionSchemas& action);

 private:
  struct Row;
  Row& row(const ActionSchemas* action);

  Families families_;
  std::size_t unknown_;  // the row of "unknown"
  std::unique_ptr<Row[]> rows_;
};

}  // namespace ocpp
