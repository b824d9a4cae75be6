#include "ocpp/message_metrics.hpp"

#include <array>
#include <memory>
#include <string>

#include "base/metrics.hpp"
#include "ocpp/schema_registry.hpp"

namespace ocpp {

namespace {

constexpr std::array<std::string_view, 2> kDirections{"received", "sent"};
constexpr std::array<std::string_view, 4> kKinds{"call", "result", "error", "invalid"};

using ocpp_cs::metrics::LazyMetric;

// One row per action and one for "unknown".
struct Row {
  std::array<std::array<LazyMetric<prometheus::Counter>, kKinds.size()>, kDirections.size()> messages;
  LazyMetric<prometheus::Histogram> duration;
  LazyMetric<prometheus::Counter> timeouts;
};

struct Table {
  std::size_t unknown = SchemaRegistry::instance().action_count();
  std::unique_ptr<Row[]> rows = std::make_unique<Row[]>(unknown + 1);

  Row& row(const ActionSchemas* action) { return rows[action ? action->index : unknown]; }
};

Table& table() {
  static Table t;
  return t;
}

std::string name_of(const ActionSchemas* action) {
  return action ? action->action : std::string(kUnknownAction);
}

}  // namespace

std::string_view action_label(std::string_view action) {
  const ActionSchemas* s = SchemaRegistry::instance().find(action);
  return s ? std::string_view(s->action) : kUnknownAction;
}

void count_message(const ActionSchemas* action, Direction direction, MessageKind kind) {
  const auto d = static_cast<std::size_t>(direction);
  const auto k = static_cast<std::size_t>(kind);
  table().row(action).messages[d][k].get([&]() -> prometheus::Counter& {
    return ocpp_cs::metrics::ocpp_messages().Add({{"direction", std::string(kDirections[d])},
                                                  {"action", name_of(action)},
                                                  {"result", std::string(kKinds[k])}});
  }).Increment();
}

void observe_call_duration(const ActionSchemas& action, double seconds) {
  table().row(&action).duration.get([&]() -> prometheus::Histogram& {
    return ocpp_cs::metrics::ocpp_call_durations().Add({{"action", action.action}},
                                                       ocpp_cs::metrics::duration_buckets());
  }).Observe(seconds);
}

void count_call_timeout(const ActionSchemas& action) {
  table().row(&action).timeouts.get([&]() -> prometheus::Counter& {
    return ocpp_cs::metrics::ocpp_call_timeouts().Add({{"action", action.action}});
  }).Increment();
}

}  // namespace ocpp
