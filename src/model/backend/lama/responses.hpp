#pragma once
// Answers of the LAMA group API and the backend's group table answer.
#include "model/backend/lama/types.hpp"
#include "model/backend/responses.hpp"

namespace model::backend::lama::responses {

using backend::responses::StandardResponse;

// The backend's answer to the group table request.
struct FetchGroupInfo : StandardResponse {
  OrderedMap<GroupInfo> groups;
};
OC_RECORD(FetchGroupInfo, (StandardResponse), (groups))

struct GetGroupInfo : StandardResponse {
  EvseMap<EvseInfo> evse_ids;
  static constexpr FieldNote field_notes[] = {{.name = "evse_ids", .has_default = true}};
};
OC_RECORD_NAMED(GetGroupInfo, "GetGroupInfoResponse", (StandardResponse), (evse_ids))

struct GetValues : StandardResponse {
  std::optional<EvseMap<EvseValues>> values;
};
OC_RECORD_NAMED(GetValues, "GetValuesResponse", (StandardResponse), (values))

struct SetLimits : StandardResponse {};
OC_RECORD_NAMED(SetLimits, "SetLimitsResponse", (StandardResponse), ())

}  // namespace model::backend::lama::responses
