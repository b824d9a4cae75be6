#pragma once
// The two judgements of the schemas' vocabulary that JSON Schema validators make differently from
// what OCPP means: shared by the full validator and the fast check.
#include <string_view>

namespace ocpp {

// RFC 3339 date-time ("2024-05-01T10:00:00Z", "...T10:00:00.123+02:00"), as the schemas'
// "format": "date-time" asks.
bool is_rfc3339_date_time(std::string_view s);
// `value` is a whole multiple of `divisor`, judged on the decimals as written rather than on their
// binary approximations (16.3 is a multiple of 0.1).
bool is_multiple_of(double value, double divisor);

}  // namespace ocpp
