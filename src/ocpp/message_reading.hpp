#pragma once
// The pieces the generated reading functions (ocpp_message_types.cpp, from
// cmake/generate_messages.js) are made of. Each judges one JSON value exactly as the general
// validator judges it under the compiled schemas of SchemaRegistry, so that a message the typed
// reading takes is one the validator passes and the other way round; messages.cpp says where the
// validator's ways are followed on purpose.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ocpp/message_io.hpp"

namespace ocpp::messages::reading {

struct Rules {
  Keys keys = Keys::camel;
  bool date_times = false;  // whether "format": "date-time" is checked
  bool keep_unlisted = false;  // a sampled value's enumeration text outside the enumeration is kept
};
Rules rules_of(Form form);

constexpr std::size_t kNoMaxLength = std::numeric_limits<std::size_t>::max();

// The row of `key` among `fields` under the rules' key naming; -1 when none has that name.
int field_index(std::string_view key, std::span<const FieldName> fields, const Rules& rules);

// Each returns false when `v` does not fit; `out` is then left partly written. The forms with
// an optional fill it (a field is optional only in that it may be absent: present, its value has
// to fit as a required one's).
bool read_text(const boost::json::value& v, std::string& out, std::size_t max_length, bool date_time,
               const Rules& rules);
bool read_text(const boost::json::value& v, std::optional<std::string>& out, std::size_t max_length,
               bool date_time, const Rules& rules);
bool read_integer(const boost::json::value& v, std::int32_t& out);
bool read_integer(const boost::json::value& v, std::optional<std::int32_t>& out);
// multiple_of: 0 when the schema asks for none.
bool read_number(const boost::json::value& v, double& out, double multiple_of);
bool read_number(const boost::json::value& v, std::optional<double>& out, double multiple_of);
bool read_boolean(const boost::json::value& v, bool& out);
bool read_boolean(const boost::json::value& v, std::optional<bool>& out);
// A list of texts, each under the rules of read_text.
bool read_texts(const boost::json::value& v, std::vector<std::string>& out, std::size_t min_items,
                std::size_t max_length, bool date_time, const Rules& rules);
bool read_texts(const boost::json::value& v, std::optional<std::vector<std::string>>& out, std::size_t min_items,
                std::size_t max_length, bool date_time, const Rules& rules);
// The array when `v` is one with at least `min_items` items, else nullptr.
const boost::json::array* read_list(const boost::json::value& v, std::size_t min_items);
// The row of `v`'s text among `texts`; -1 when `v` is none of them.
int enum_index(const boost::json::value& v, std::span<const std::string_view> texts);

template <class Enum>
bool read_enum(const boost::json::value& v, std::span<const std::string_view> texts, Enum& out) {
  const int i = enum_index(v, texts);
  if (i < 0) return false;
  out = static_cast<Enum>(i);
  return true;
}

// An enumeration member's text; empty for a value outside the enumeration.
std::string_view text_at(std::span<const std::string_view> texts, int index);

template <class Enum>
bool from_text(std::span<const std::string_view> texts, std::string_view text, Enum& out) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) {
      out = static_cast<Enum>(i);
      return true;
    }
  return false;
}

// A field and its value; an absent optional field is left out.
void write_field(JsonSink& out, const FieldName& name, std::string_view value);
void write_field(JsonSink& out, const FieldName& name, const std::string& value);
void write_field(JsonSink& out, const FieldName& name, const std::optional<std::string>& value);
void write_field(JsonSink& out, const FieldName& name, std::int32_t value);
void write_field(JsonSink& out, const FieldName& name, const std::optional<std::int32_t>& value);
void write_field(JsonSink& out, const FieldName& name, double value);
void write_field(JsonSink& out, const FieldName& name, const std::optional<double>& value);
void write_field(JsonSink& out, const FieldName& name, bool value);
void write_field(JsonSink& out, const FieldName& name, const std::optional<bool>& value);
void write_field(JsonSink& out, const FieldName& name, const std::vector<std::string>& value);
void write_field(JsonSink& out, const FieldName& name, const std::optional<std::vector<std::string>>& value);

// What the validator finds wrong with a payload the typed reading refused.
SchemaViolation violation_of(const boost::json::value& payload, std::string_view action, bool request,
                             Form form);

}  // namespace ocpp::messages::reading
