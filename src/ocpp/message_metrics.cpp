/*
 * Each recording method takes the same path: row() picks the action's row, the direction and kind
 * pick a cell where there are several, and the lambda given to the cell adds the labelled metric
 * to the owner's family.
 */
#include "ocpp/message_metrics.hpp"

#include <array>
#include <string>

#include "base/metrics.hpp"
#include "ocpp/schema_registry.hpp"

namespace ocpp {

namespace {

// Indexed by Direction's values, so the order must match the enumerators; kKinds follows
// MessageKind likewise.
constexpr std::array<std::string_view, 2> kDirections{"received", "sent"};
constexpr std::array<std::string_view, 4> kKinds{"call", "result", "error", "invalid"};

std::string name_of(const ActionSchemas* action) {
  return action ? action->action : std::string(kUnknownAction);
}

}  // namespace

using ocpp_cs::metrics::LazyMetric;

struct MessageMetrics::Row {
  std::array<std::array<LazyMetric<prometheus::Counter>, kKinds.size()>, kDirections.size()> messages;
  LazyMetric<prometheus::Histogram> duration;
  LazyMetric<prometheus::Counter> timeouts;
};

// With N known actions, rows 0 to N-1 are theirs and row N is "unknown". unknown_ must stay
// declared before rows_, whose size is computed from it.
MessageMetrics::MessageMetrics(Families families)
    : families_(families),
      unknown_(SchemaRegistry::instance().action_count()),
      rows_(std::make_unique<Row[]>(unknown_ + 1)) {}

// Defined here because deleting the rows needs the complete Row, which the header only declares.
MessageMetrics::~MessageMetrics() = default;

MessageMetrics::Row& MessageMetrics::row(const ActionSchemas* action) { return rows_[action ? action->index : unknown_]; }

std::string_view action_label(std::string_view action) {
  const ActionSchemas* s = SchemaRegistry::instance().find(action);
  return s ? std::string_view(s->action) : kUnknownAction;
}

// A received CALLERROR with a null action lands in messages[0][2] of the last row, labelled
// "received", "unknown", "error".
void MessageMetrics::count_message(const ActionSchemas* action, Direction direction, MessageKind kind) {
  const auto d = static_cast<std::size_t>(direction);
  const auto k = static_cast<std::size_t>(kind);
  row(action).messages[d][k].get([&]() -> prometheus::Counter& {
    return families_.messages.Add({{"direction", std::string(kDirections[d])},
                                   {"action", name_of(action)},
                                   {"result", std::string(kKinds[k])}});
  }).Increment();
}

void MessageMetrics::observe_call_duration(const ActionSchemas& action, double seconds) {
  row(&action).duration.get([&]() -> prometheus::Histogram& {
    return families_.call_durations.Add({{"action", action.action}}, ocpp_cs::metrics::duration_buckets());
  }).Observe(seconds);
}

void MessageMetrics::count_call_timeout(const ActionSchemas& action) {
  row(&action).timeouts.get([&]() -> prometheus::Counter& {
    return families_.call_timeouts.Add({{"action", action.action}});
  }).Increment();
}

}  // namespace ocpp
