#pragma once
// Counts of the OCPP-J messages exchanged with charge points, and the time the answers to the
// system's own CALLs take. Action labels are the OCPP 1.6 actions the schema registry knows; any
// other name a charge point sends counts as "unknown", so outside input adds no label values.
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

// `action` nullptr: not an OCPP 1.6 action, or not known (an answer to no outstanding CALL).
void count_message(const ActionSchemas* action, Direction direction, MessageKind kind);
void observe_call_duration(const ActionSchemas& action, double seconds);
void count_call_timeout(const ActionSchemas& action);

}  // namespace ocpp
