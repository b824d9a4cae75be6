/*
 * Writes a history record out as JSON text by hand, with the keys in a fixed order and the request
 * and response each packed into one JSON string, whatever kind of value they hold.
 * make_history_record stamps and fills a record, set_entry amends a mapping, and
 * get_influx_ready_data renders the result without changing the record.
 */
#include "mqtt/influx_data.hpp"

namespace mqtt {

using ocpp_cs::TextValue;

std::string_view to_string(MqttTopicType t) { return t == MqttTopicType::HISTORY ? "history" : "lama"; }

namespace {
// Texts stand as they are; everything else in text form.
void append_field(std::string& out, const TextValue& v) {
  if (auto s = std::get_if<std::string>(&v.v)) {
    ocpp_cs::append_json_string(out, *s, true);
    return;
  }
  // A string held as a JSON value is written from its contents, just like a plain one.
  if (auto j = std::get_if<boost::json::value>(&v.v); j && j->is_string()) {
    ocpp_cs::append_json_string(out, j->get_string(), true);
    return;
  }
  std::string text;
  ocpp_cs::append_text_form(text, v);
  ocpp_cs::append_json_string(out, text, true);
}
}  // namespace

std::string MqttInfluxData::get_influx_ready_data() const {
  std::string out;
  out.reserve(256);
  out += "{\"measurement\": ";
  ocpp_cs::append_json_string(out, measurement, true);
  out += ", \"tags\": {\"infra_id\": ";
  // A missing id becomes a bare null, not a quoted text.
  if (infra_id) ocpp_cs::append_json_string(out, *infra_id, true);
  else out += "null";
  out += ", \"action\": ";
  ocpp_cs::append_json_string(out, action, true);
  out += "}, \"time\": ";
  ocpp_cs::append_json_string(out, time, true);
  out += ", \"fields\": {\"request\": ";
  append_field(out, request);
  out += ", \"response\": ";
  append_field(out, response);
  out += "}}";
  return out;
}

MqttInfluxData make_history_record(std::optional<std::string> infra_id, std::string action, TextValue request,
                                   TextValue response) {
  MqttInfluxData d;
  d.infra_id = std::move(infra_id);
  d.action = std::move(action);
  d.time = ocpp_cs::clock::now().space_form();
  d.request = std::move(request);
  d.response = std::move(response);
  return d;
}

void set_entry(TextValue& mapping, std::string key, TextValue value) {
  auto* m = std::get_if<ocpp_cs::TextMap>(&mapping.v);
  // A value of another kind is dropped and replaced by an empty mapping.
  if (!m) {
    mapping = ocpp_cs::TextMap{};
    m = std::get_if<ocpp_cs::TextMap>(&mapping.v);
  }
  // A replaced entry keeps its place; a new key goes last.
  for (auto& [k, v] : *m) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  m->emplace_back(std::move(key), std::move(value));
}

}  // namespace mqtt
