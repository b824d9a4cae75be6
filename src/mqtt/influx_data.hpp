#pragma once
// The history record: one exchange of the service (an OCPP request or command with its answer,
// or a backend request) for the time-series store behind the MQTT broker.
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/text_form.hpp"

namespace mqtt {

enum class MqttTopicType { HISTORY, LAMA };
std::string_view to_string(MqttTopicType t);

struct MqttInfluxData {
  std::string measurement = "cp_history";
  // tags: "infra_id" then "action"
  std::optional<std::string> infra_id;
  std::string action;
  std::string time;  // YYYY-MM-DD HH:MM:SS[.ffffff]
  // A mapping (the usual case) or, for backend requests, the body as text / the decoded answer.
  ocpp_cs::TextValue request = ocpp_cs::TextMap{};
  ocpp_cs::TextValue response = ocpp_cs::TextMap{};

  // The JSON form: {"measurement", "tags", "time", "fields": {"request", "response"}}.
  std::string get_influx_ready_data() const;
};

// A record stamped with the current local time.
MqttInfluxData make_history_record(std::optional<std::string> infra_id, std::string action,
                                   ocpp_cs::TextValue request = ocpp_cs::TextMap{},
                                   ocpp_cs::TextValue response = ocpp_cs::TextMap{});

// Adds (or replaces) an entry of a mapping-valued request or response.
void set_entry(ocpp_cs::TextValue& mapping, std::string key, ocpp_cs::TextValue value);

}  // namespace mqtt
