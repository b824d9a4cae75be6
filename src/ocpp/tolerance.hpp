#pragma once
// The deviations from the schemas that chargers in the field are known to make, and what the
// tolerant reading makes of each. One table: every kind a request may be forgiven, with its
// normalisation; whatever is not in it is refused as the schema asks.
#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ocpp {

// How a session treats a request its schema refuses.
enum class Validation : std::uint8_t {
  strict,    // answered with its CALLERROR, and the session ends
  answer,    // answered with its CALLERROR, and the session goes on
  tolerant,  // the deviations below normalised and the request handled; anything else as `answer`
};
// "strict", "answer", "tolerant"; false for any other text.
bool validation_from_text(std::string_view text, Validation& out);

struct ToleratedKind {
  std::string_view kind;           // the name counts and log lines give it
  std::string_view normalisation;  // what the tolerant reading does with it
};

// Every deviation the tolerant reading forgives, in one table.
std::span<const ToleratedKind> tolerated_kinds();

// One deviation found in a request: the field (its path in the wire form, without list
// positions: "meterValue.sampledValue.unit") and the kind, one of tolerated_kinds().
struct Deviation {
  std::string field;
  std::string_view kind;
  bool operator==(const Deviation&) const = default;
};

// Normalises the tolerated deviations of a request of `action` in its wire form (camelCase
// keys), in place, and says which it found. What is not tolerated is left as it is, for the
// schema to refuse: a missing field, a value that is no finite number, an id tag over its length.
// An action without a request schema is left alone.
std::vector<Deviation> tolerate(std::string_view action, boost::json::value& payload);

}  // namespace ocpp
