#pragma once
// Bodies of the LAMA group API; each carries the group's secret.
#include "model/backend/lama/types.hpp"

namespace model::backend::lama::requests {

struct GetGroupInfo : LamaGroupType {};
OC_RECORD_NAMED(GetGroupInfo, "GetGroupInfoRequest", (LamaGroupType), ())

struct SetLimits : LamaGroupType {
  EvseMap<LimitValues> limits;
};
OC_RECORD_NAMED(SetLimits, "SetLimitsRequest", (LamaGroupType), (limits))

struct GetValues : LamaGroupType {};
OC_RECORD_NAMED(GetValues, "GetValuesRequest", (LamaGroupType), ())

}  // namespace model::backend::lama::requests
