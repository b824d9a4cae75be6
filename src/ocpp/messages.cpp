#include "ocpp/messages.hpp"

#include <valijson/utils/utf8_utils.hpp>

#include <cmath>

#include "ocpp/message_reading.hpp"
#include "base/text_form.hpp"

namespace ocpp::messages {

namespace reading {

namespace {

// The general validator reads a text up to its first NUL character (its Boost.JSON adapter
// copies texts through c_str()), so "Accepted\u0000x" is the enumeration member Accepted to it,
// and the length and date-time checks see only what comes before the NUL. The typed reading
// judges the same part: its verdict must be the validator's, which every other check of the
// system has used so far. The text kept is the whole one.
std::string_view validator_text(const boost::json::string& s) {
  const std::string_view whole(s);
  return whole.substr(0, whole.find('\0'));
}

// The validator's length in characters: its own count, for texts whose bytes alone do not settle
// it (the count differs from the number of code points on byte sequences that are no UTF-8).
std::size_t validator_length(std::string_view s) {
  return static_cast<std::size_t>(valijson::utils::u8_strlen(std::string(s).c_str()));
}

}  // namespace

Rules rules_of(Form form) {
  switch (form) {
    case Form::wire: return {Keys::camel, false};
    case Form::received: return {Keys::snake, false};
    case Form::snake: return {Keys::snake, true};
    case Form::tolerant: return {Keys::camel, false, true};
  }
  return {};
}

int field_index(std::string_view key, std::span<const FieldName> fields, const Rules& rules) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if ((rules.keys == Keys::camel ? fields[i].camel : fields[i].snake) == key) return static_cast<int>(i);
  return -1;
}

bool read_text(const boost::json::value& v, std::string& out, std::size_t max_length, bool date_time,
               const Rules& rules) {
  const auto* s = v.if_string();
  if (!s) return false;
  if (max_length != kNoMaxLength || (date_time && rules.date_times)) {
    const std::string_view judged = validator_text(*s);
    // Bytes bound characters from above: most texts are settled without counting.
    if (judged.size() > max_length && validator_length(judged) > max_length) return false;
    if (date_time && rules.date_times && !is_rfc3339_date_time(judged)) return false;
  }
  out.assign(s->data(), s->size());
  return true;
}

bool read_integer(const boost::json::value& v, std::int32_t& out) {
  // Only a JSON integer is one: 5.0 is not, and neither is a count beyond the signed 64 bits.
  const auto* i = v.if_int64();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(*i);
  return true;
}

bool read_number(const boost::json::value& v, double& out, double multiple_of) {
  // A count beyond the signed 64 bits is no number to the validator (its JSON adapter knows
  // signed integers and doubles only): refused like a text.
  switch (v.kind()) {
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); break;
    case boost::json::kind::double_: out = v.get_double(); break;
    default: return false;
  }
  return multiple_of == 0 || is_multiple_of(out, multiple_of);
}

bool read_boolean(const boost::json::value& v, bool& out) {
  const auto* b = v.if_bool();
  if (!b) return false;
  out = *b;
  return true;
}

bool read_text(const boost::json::value& v, std::optional<std::string>& out, std::size_t max_length, bool date_time,
               const Rules& rules) {
  return read_text(v, out.emplace(), max_length, date_time, rules);
}

bool read_integer(const boost::json::value& v, std::optional<std::int32_t>& out) {
  return read_integer(v, out.emplace());
}

bool read_number(const boost::json::value& v, std::optional<double>& out, double multiple_of) {
  return read_number(v, out.emplace(), multiple_of);
}

bool read_boolean(const boost::json::value& v, std::optional<bool>& out) { return read_boolean(v, out.emplace()); }

bool read_texts(const boost::json::value& v, std::vector<std::string>& out, std::size_t min_items,
                std::size_t max_length, bool date_time, const Rules& rules) {
  const auto* a = read_list(v, min_items);
  if (!a) return false;
  out.resize(a->size());
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!read_text((*a)[i], out[i], max_length, date_time, rules)) return false;
  return true;
}

bool read_texts(const boost::json::value& v, std::optional<std::vector<std::string>>& out, std::size_t min_items,
                std::size_t max_length, bool date_time, const Rules& rules) {
  return read_texts(v, out.emplace(), min_items, max_length, date_time, rules);
}

const boost::json::array* read_list(const boost::json::value& v, std::size_t min_items) {
  const auto* a = v.if_array();
  return a && a->size() >= min_items ? a : nullptr;
}

int enum_index(const boost::json::value& v, std::span<const std::string_view> texts) {
  const auto* s = v.if_string();
  if (!s) return -1;
  const std::string_view judged = validator_text(*s);
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == judged) return static_cast<int>(i);
  return -1;
}

std::string_view text_at(std::span<const std::string_view> texts, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < texts.size() ? texts[static_cast<std::size_t>(index)]
                                                                       : std::string_view();
}

void write_field(JsonSink& out, const FieldName& name, std::string_view value) {
  out.key(name);
  out.text(value);
}

void write_field(JsonSink& out, const FieldName& name, const std::string& value) {
  write_field(out, name, std::string_view(value));
}

void write_field(JsonSink& out, const FieldName& name, const std::optional<std::string>& value) {
  if (value) write_field(out, name, std::string_view(*value));
}

void write_field(JsonSink& out, const FieldName& name, std::int32_t value) {
  out.key(name);
  out.integer(value);
}

void write_field(JsonSink& out, const FieldName& name, const std::optional<std::int32_t>& value) {
  if (value) write_field(out, name, *value);
}

void write_field(JsonSink& out, const FieldName& name, double value) {
  out.key(name);
  out.number(value);
}

void write_field(JsonSink& out, const FieldName& name, const std::optional<double>& value) {
  if (value) write_field(out, name, *value);
}

void write_field(JsonSink& out, const FieldName& name, bool value) {
  out.key(name);
  out.boolean(value);
}

void write_field(JsonSink& out, const FieldName& name, const std::optional<bool>& value) {
  if (value) write_field(out, name, *value);
}

void write_field(JsonSink& out, const FieldName& name, const std::vector<std::string>& value) {
  out.key(name);
  out.begin_array();
  for (const auto& s : value) out.text(s);
  out.end_array();
}

void write_field(JsonSink& out, const FieldName& name, const std::optional<std::vector<std::string>>& value) {
  if (value) write_field(out, name, *value);
}

SchemaViolation violation_of(const boost::json::value& payload, std::string_view action, bool request, Form form) {
  const ActionSchemas* schemas = SchemaRegistry::instance().find(action);
  if (schemas)
    if (auto v = SchemaRegistry::check(schema_of(*schemas, request, form), payload)) return std::move(*v);
  // The validator passes what the typed reading refused. The tests and the fuzzer compare both
  // readings over every schema, so this means they part on a form they have not met; the message
  // is refused (there is no typed value to give), under the validator's code for a malformed
  // payload.
  return SchemaViolation{"FormationViolation", "<root>: Payload does not fit the typed form of " +
                                                   std::string(action) + (request ? " request" : " confirmation")};
}

}  // namespace reading

const CompiledSchema& schema_of(const ActionSchemas& action, bool request, Form form) {
  switch (form) {
    case Form::received: return request ? *action.request_received : *action.response_received;
    case Form::snake: return request ? *action.request_snake : *action.response_snake;
    case Form::wire:
    case Form::tolerant: break;
  }
  return request ? *action.request_wire : *action.response_wire;
}

// ---- TextSink ---------------------------------------------------------------------------------

void TextSink::separate() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

void TextSink::begin_object() {
  separate();
  out_.push_back('{');
  first_ = true;
}

void TextSink::end_object() {
  out_.push_back('}');
  first_ = false;
}

void TextSink::key(const FieldName& name) {
  separate();
  ocpp_cs::append_json_string(out_, keys_ == Keys::camel ? name.camel : name.snake, ocpp_cs::kCompactJson.ascii_only);
  out_.push_back(':');
  first_ = true;  // the value follows without a comma
}

void TextSink::begin_array() {
  separate();
  out_.push_back('[');
  first_ = true;
}

void TextSink::end_array() {
  out_.push_back(']');
  first_ = false;
}

void TextSink::text(std::string_view s) {
  separate();
  ocpp_cs::append_json_string(out_, s, ocpp_cs::kCompactJson.ascii_only);
}

void TextSink::integer(std::int64_t i) {
  separate();
  out_ += std::to_string(i);
}

void TextSink::number(double d) {
  separate();
  // JSON has no literal for NaN or the infinities; the frame writers write null for them too.
  if (std::isfinite(d)) ocpp_cs::append_repr_double(out_, d);
  else out_ += "null";
}

void TextSink::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

// ---- ValueSink --------------------------------------------------------------------------------

ValueSink::ValueSink(Keys keys, boost::json::storage_ptr sp) : keys_(keys) { stack_.reset(std::move(sp)); }

// A member is counted at its key; an item as it is written.
void ValueSink::counted() {
  if (!open_.empty() && !open_.back().object) ++open_.back().size;
}

void ValueSink::begin_object() { open_.push_back({0, true}); }

void ValueSink::end_object() {
  stack_.push_object(open_.back().size);
  open_.pop_back();
  counted();
}

void ValueSink::key(const FieldName& name) {
  stack_.push_key(keys_ == Keys::camel ? name.camel : name.snake);
  ++open_.back().size;
}

void ValueSink::begin_array() { open_.push_back({0, false}); }

void ValueSink::end_array() {
  stack_.push_array(open_.back().size);
  open_.pop_back();
  counted();
}

void ValueSink::text(std::string_view s) {
  stack_.push_string(s);
  counted();
}

void ValueSink::integer(std::int64_t i) {
  stack_.push_int64(i);
  counted();
}

void ValueSink::number(double d) {
  stack_.push_double(d);
  counted();
}

void ValueSink::boolean(bool b) {
  stack_.push_bool(b);
  counted();
}

boost::json::value ValueSink::release() { return stack_.release(); }

}  // namespace ocpp::messages
