#pragma once
// Values as the history records and log lines write them, and the JSON writer used for every
// body the service sends (fractions keep ".0", separators and ASCII escaping are selectable).
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/datetime.hpp"

namespace ocpp_cs {

struct TextValue;
using TextList = std::vector<TextValue>;
using TextMap = std::vector<std::pair<std::string, TextValue>>;  // keeps insertion order

// A member of an enumeration: <Name.member: value>.
struct TextEnum {
  std::string enum_name;
  std::string member_name;
  std::variant<std::string, std::int64_t> value;
};

// An object of the OCPP message layer: Kind(field=value, ...).
struct TextObject {
  std::string type_name;
  std::vector<std::pair<std::string, TextValue>> fields;
};

struct TextValue {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, TextList, TextMap,
                               DateTime, TextEnum, TextObject, boost::json::value>;
  Storage v;

  TextValue() = default;
  TextValue(std::nullptr_t) {}
  TextValue(bool b) : v(b) {}
  TextValue(int i) : v(std::int64_t{i}) {}
  TextValue(long i) : v(std::int64_t{i}) {}
  TextValue(long long i) : v(std::int64_t{i}) {}
  TextValue(unsigned i) : v(std::int64_t{i}) {}
  TextValue(double d) : v(d) {}
  TextValue(const char* s) : v(std::string(s)) {}
  TextValue(std::string s) : v(std::move(s)) {}
  TextValue(std::string_view s) : v(std::string(s)) {}
  TextValue(TextList l) : v(std::move(l)) {}
  TextValue(TextMap m) : v(std::move(m)) {}
  TextValue(DateTime d) : v(d) {}
  TextValue(TextEnum e) : v(std::move(e)) {}
  TextValue(TextObject o) : v(std::move(o)) {}
  TextValue(boost::json::value j) : v(std::move(j)) {}
  template <class T>
  TextValue(const std::optional<T>& o) {
    if (o) *this = TextValue(*o);
  }

  bool is_none() const { return std::holds_alternative<std::monostate>(v); }
  bool is_text() const { return std::holds_alternative<std::string>(v); }
};

// The text form of a value (quoted texts, True/False/None, shortest round-trip fractions, ...).
std::string text_form(const TextValue& v);
void append_text_form(std::string& out, const TextValue& v);
void append_text_form(std::string& out, const boost::json::value& v);
// Bytes that are no UTF-8 are written as \xNN escapes.
std::string quote_text(std::string_view s);

// Shortest decimal text that reads back to the same double, ".0" for whole values,
// exponent form below 1e-4 and from 1e16 on; inf, -inf, nan.
std::string repr_double(double d);
void append_repr_double(std::string& out, double d);

// Plain text of a value as "%s" writes it: texts unquoted, everything else in text form.
std::string plain_text(const TextValue& v);

struct JsonStyle {
  bool spaced = true;       // ", " and ": " between items and after keys
  bool ascii_only = true;   // non-ASCII as \uXXXX (surrogate pairs beyond the basic plane)
};
constexpr JsonStyle kPyJson{true, true};
constexpr JsonStyle kCompactJson{false, false};

std::string dump_json(const boost::json::value& v, JsonStyle style = kPyJson);
void append_json(std::string& out, const boost::json::value& v, JsonStyle style = kPyJson);
// Always valid UTF-8: ill-formed byte sequences of `s` are written as U+FFFD.
void append_json_string(std::string& out, std::string_view s, bool ascii_only);

// The value as JSON (mappings become objects, date-times and enumerations their written values).
boost::json::value to_json(const TextValue& v);

}  // namespace ocpp_cs
