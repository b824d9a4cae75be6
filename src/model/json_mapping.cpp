/*
 * Does the non-template work behind the record codecs: text and number conversion, date-time
 * offsets, error reporting and schema wording. A codec passes a JSON value and its ReadCtx to one
 * of the read functions, which either sets the output and returns true, or records an error at the
 * context's current path, leaves the output untouched and returns false. Reading can therefore go
 * on after a failure, and from_json throws the gathered errors together as one ReadError. Invalid
 * JSON text takes the same exception route before any codec runs.
 */
#include "model/json_mapping.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/clock.hpp"

namespace model {

namespace {

// The result is a view into the caller's characters, so it must not outlive them. The casts are
// needed because std::isspace is undefined for negative char values, which non-ASCII bytes can be.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return out;
}

// The sign is stripped because std::from_chars refuses a leading plus. The whole text must be
// consumed, so " +1.5 " gives 1.5 while "1.5A" and blank text give nothing. "inf" and "nan" do
// pass here and are refused later by read_double.
std::optional<double> number_text(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// Joins the path with dots, list positions as plain numbers: "items", 0, "name" becomes
// "items.0.name".
void append_loc(std::string& out, const std::vector<LocItem>& loc) {
  bool first = true;
  for (const auto& item : loc) {
    if (!first) out += '.';
    first = false;
    if (auto s = std::get_if<std::string>(&item)) out += *s;
    else out += std::to_string(std::get<std::int64_t>(item));
  }
}

// Builds the what() text: a count line, then for each error its path and an indented message. The
// ReadError constructor calls this while initialising its base class, before the error list is
// moved into the member.
std::string error_text(std::string_view model_name, const std::vector<FieldError>& errors) {
  std::string s = fmt::format("{} validation error{} for {}", errors.size(), errors.size() == 1 ? "" : "s", model_name);
  for (const auto& e : errors) {
    s += '\n';
    append_loc(s, e.loc);
    s += fmt::format("\n  {} [type={}]", e.msg, e.type);
  }
  return s;
}

}  // namespace

// ---- date-times -------------------------------------------------------------------------------

UtcDateTime UtcDateTime::now() {
  // Cut to microseconds, the finest fraction the written forms carry.
  const auto t = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return UtcDateTime{DateTime::from_timeline(t)};
}

// The offset is the wall-clock time minus its UTC equivalent, so it is positive east of Greenwich:
// 10:00 local for 08:00 UTC gives 7200. It depends on the date given, since daylight saving can
// change it. The fraction is cleared first so that only whole seconds are compared.
long host_utc_offset_seconds(const DateTime& local) {
  const DateTime whole = local.with_microsecond(0);
  return std::lround(ocpp_cs::seconds_between(ocpp_cs::local_to_utc(whole), whole));
}

std::string host_offset_form(const DateTime& local) {
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}", local.year, local.month, local.day,
                              local.hour, local.minute, local.second, local.microsecond);
  const long off = host_utc_offset_seconds(local);
  if (off == 0) return s + "Z";
  // The sign is split off first, because dividing a negative offset would give negative hours and
  // minutes. For example, -12600 becomes 12600, then 3 and 30, written "-03:30".
  const long a = off < 0 ? -off : off;
  s += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return s;
}

std::optional<DateTime> parse_datetime_as_utc(std::string_view text) {
  text = trimmed(text);
  auto wall = ocpp_cs::parse_datetime(text);
  if (!wall) return std::nullopt;
  // A trailing +HH:MM / -HH:MM / +HHMM (after the time part) is applied; "Z" and none mean UTC.
  const auto tpos = text.find_first_of("Tt ");
  // Without a time part there can be no zone. Going on would take the last hyphen of "2024-05-01"
  // for a sign and "01" for an offset of one hour.
  if (tpos == std::string_view::npos) return wall;
  const auto sign = text.find_last_of("+-");
  // A sign before the time part is a hyphen of the date, so no offset was given.
  if (sign == std::string_view::npos || sign < tpos) return wall;
  std::string digits;
  for (char ch : text.substr(sign + 1))
    if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
  // Two digits are hours alone and four are hours and minutes; with any other count the time is
  // kept as it was read.
  if (digits.size() != 2 && digits.size() != 4) return wall;
  const int hh = std::stoi(digits.substr(0, 2));
  const int mm = digits.size() == 4 ? std::stoi(digits.substr(2, 2)) : 0;
  const auto offset = std::chrono::minutes(hh * 60 + mm);
  // A plus offset is ahead of UTC and so is subtracted: 2024-05-01T01:00:00+02:00 becomes
  // 2024-04-30 23:00:00.
  const DateTime utc = text[sign] == '+' ? wall->plus(-offset) : wall->plus(offset);
  // Moved out of the years 1 to 9999 by its offset, it is no date-time the service can write.
  if (!ocpp_cs::is_valid_date(utc.year, utc.month, utc.day)) return std::nullopt;
  return utc;
}

// ---- read errors --------------------------------------------------------------------------------

ReadError::ReadError(std::string_view model_name, std::vector<FieldError> errors)
    : std::runtime_error(error_text(model_name, errors)), errors_(std::move(errors)) {}

// The prefix goes in front of each error's own path, so "body" and "limits", 0 give ["body",
// "limits", 0]. List positions stay JSON numbers.
boost::json::array ReadError::detail(const std::vector<LocItem>& loc_prefix) const {
  boost::json::array out;
  for (const auto& e : errors_) {
    boost::json::array loc;
    for (const auto* part : {&loc_prefix, &e.loc})
      for (const auto& item : *part) {
        if (auto s = std::get_if<std::string>(&item)) loc.push_back(boost::json::string(*s));
        else loc.push_back(std::get<std::int64_t>(item));
      }
    out.push_back(boost::json::object{{"loc", std::move(loc)}, {"msg", e.msg}, {"type", e.type}});
  }
  return out;
}

// Uses the error-code form of the parser, so bad text surfaces as a ReadError with an empty path
// and callers handle one exception type for both syntax and field errors.
boost::json::value parse_json_or_throw(std::string_view text, std::string_view model_name) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) throw ReadError(model_name, {FieldError{{}, "Invalid JSON: " + ec.message(), "json_invalid"}});
  return v;
}

// ---- readers ----------------------------------------------------------------------------------

namespace detail {

std::optional<std::int64_t> lenient_int(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A larger value would wrap to a negative number in the cast below.
    if (v.get_uint64() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(v.get_uint64());
  }
  double d = 0;
  if (v.is_double()) d = v.get_double();
  else if (v.is_string()) {
    std::string_view s = trimmed(v.get_string());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    // The text must be a whole number to its last character, so "2" is read but "2.0" is refused,
    // although the JSON number 2.0 is accepted.
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return i;
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The bound lies just under 2^63, about 9.223e18, beyond which the cast to a 64-bit integer
  // would be undefined.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
  return std::int64_t(d);
}

bool read_text(const boost::json::value& v, ReadCtx& c, std::string& out) {
  if (!v.is_string()) {
    c.fail("string_type", "Input should be a valid string");
    return false;
  }
  out = v.get_string();
  return true;
}

// The error type tells the cases apart: an unknown text such as "maybe" gives bool_parsing, while
// another kind of value, 1.0 included, gives bool_type.
bool read_bool(const boost::json::value& v, ReadCtx& c, bool& out) {
  if (v.is_bool()) { out = v.get_bool(); return true; }
  if ((v.is_int64() || v.is_uint64()) && (v.to_number<std::int64_t>() == 0 || v.to_number<std::int64_t>() == 1)) {
    out = v.to_number<std::int64_t>() == 1;
    return true;
  }
  if (v.is_string()) {
    const auto s = lower(trimmed(v.get_string()));
    for (const char* t : {"true", "yes", "on", "1", "t", "y"}) if (s == t) { out = true; return true; }
    for (const char* f : {"false", "no", "off", "0", "f", "n"}) if (s == f) { out = false; return true; }
    c.fail("bool_parsing", "Input should be a valid boolean, unable to interpret input");
    return false;
  }
  c.fail("bool_type", "Input should be a valid boolean");
  return false;
}

// Conversion is left to lenient_int, which gives no reason for a refusal, so the kind of value is
// looked at again afterwards to choose the error. Narrower integer types have their range checked
// by their codec.
bool read_int64(const boost::json::value& v, ReadCtx& c, std::int64_t& out) {
  if (v.is_bool() || v.is_null() || v.is_array() || v.is_object()) {
    c.fail("int_type", "Input should be a valid integer");
    return false;
  }
  if (auto i = lenient_int(v)) { out = *i; return true; }
  if (v.is_string()) c.fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
  else if (v.is_double() && std::isfinite(v.get_double()))
    c.fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
  else c.fail("int_type", "Input should be a valid integer");
  return false;
}

bool read_double(const boost::json::value& v, ReadCtx& c, double& out) {
  std::optional<double> d;
  if (v.is_double() || v.is_int64() || v.is_uint64()) {
    d = v.to_number<double>();
  } else if (v.is_string()) {
    d = number_text(v.get_string());
    if (!d) {
      c.fail("float_parsing", "Input should be a valid number, unable to parse string as a number");
      return false;
    }
  } else {
    c.fail("float_type", "Input should be a valid number");
    return false;
  }
  // "inf" and "nan" read as numbers, but no limit, current or energy can be one, and JSON cannot
  // carry them on to a charge point or a backend.
  if (!std::isfinite(*d)) {
    c.fail("finite_number", "Input should be a finite number");
    return false;
  }
  out = *d;
  return true;
}

// Takes the wall-clock time as parse_datetime gives it and applies no offset; read_utc_datetime is
// the variant that does.
bool read_datetime(const boost::json::value& v, ReadCtx& c, DateTime& out) {
  if (!v.is_string()) {
    c.fail("datetime_type", "Input should be a valid datetime");
    return false;
  }
  auto d = ocpp_cs::parse_datetime(v.get_string());
  if (!d) {
    c.fail("datetime_parsing", "Input should be a valid datetime");
    return false;
  }
  out = *d;
  return true;
}

// A date-time that its offset moves out of the valid years is reported as datetime_parsing too,
// just like unreadable text.
bool read_utc_datetime(const boost::json::value& v, ReadCtx& c, DateTime& out) {
  if (!v.is_string()) {
    c.fail("datetime_type", "Input should be a valid datetime");
    return false;
  }
  auto d = parse_datetime_as_utc(v.get_string());
  if (!d) {
    c.fail("datetime_parsing", "Input should be a valid datetime");
    return false;
  }
  out = *d;
  return true;
}

// Makes the schema title of a field: "max_current" becomes "Max Current". Capitals inside a word
// are kept.
std::string field_title(std::string_view name) {
  std::string out;
  bool start = true;
  for (char ch : name) {
    if (ch == '_') { out += ' '; start = true; continue; }
    out += start ? char(std::toupper(static_cast<unsigned char>(ch))) : ch;
    start = false;
  }
  return out;
}

// Lists the allowed values for an enum error, with texts quoted and numbers bare: three texts read
// 'a', 'b' or 'c', and the integers 1 and 2 read 1 or 2.
std::string enum_expected(const std::vector<boost::json::value>& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += i + 1 == values.size() ? " or " : ", ";
    if (values[i].is_string()) {
      s += '\'';
      s += values[i].get_string();
      s += '\'';
    }
    else s += ocpp_cs::dump_json(values[i]);
  }
  return s;
}

}  // namespace detail

}  // namespace model
