/*
 * Walks a request payload alongside its JSON schema and rewrites in place the deviations that can
 * be forgiven, collecting one record for each. tolerate() finds the schema by action and hands it
 * to Walk, whose value() picks a handler by the schema's type and recurses through objects and
 * lists. The handlers share the path of property names walked so far, which names the field in
 * each record and decides some rules. An unlisted errorCode is remembered during the walk and used
 * only once the root object's members are done. Whatever no handler changes stays as it came.
 */
#include "ocpp/tolerance.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ocpp/schemas.hpp"

namespace ocpp {

namespace json = boost::json;

namespace {

// The kind names here are repeated as literals in the calls to Walk::found(), so renaming one
// means changing both places.
constexpr std::array<ToleratedKind, 9> kTolerated{{
    {"unknown_property", "a property the schema does not define, at any depth: left out, neither read nor stored"},
    {"unlisted_value",
     "a sampled value's context, measurand, unit, location, phase or format outside its enumeration: kept as "
     "text, and never used for energy, power or phases; a StatusNotification errorCode outside its "
     "enumeration: handled as OtherError, the charger's text kept as vendorErrorCode when that is empty"},
    {"text_too_long", "a descriptive text over its length (serial numbers, firmware version, meter type, info, "
                      "vendor error code...): cut to the length; never an id tag or an identifier"},
    {"empty_text", "an empty chargePointVendor or chargePointModel in BootNotification: the boot is accepted"},
    {"fraction_for_integer", "an integer field sent as a number with a fraction: rounded to the nearest integer "
                             "when finite and in range"},
    {"text_for_number", "an integer or number field sent as a numeric text: read as that number (an integer "
                        "rounded to the nearest one) when finite and in range"},
    {"number_for_text", "a text field sent as a number (a sampled value's value): its decimal text"},
    {"timestamp_without_zone", "a timestamp without a zone designator: read as UTC"},
    {"timestamp_precision", "a timestamp with more than three fractional digits: cut to three"},
}};

// Texts that only describe: cutting one loses detail, never identity.
constexpr std::array<std::string_view, 12> kDescriptive{
    "chargePointVendor", "chargePointModel", "chargePointSerialNumber", "chargeBoxSerialNumber",
    "firmwareVersion",   "iccid",            "imsi",                    "meterType",
    "meterSerialNumber", "info",             "vendorErrorCode",         "techInfo"};

constexpr std::size_t kVendorErrorCodeLength = 50;  // StatusNotification's maxLength

// An id tag has to arrive as it was written, or it names someone else.
bool is_id_tag(std::string_view key) { return key == "idTag" || key == "parentIdTag"; }

// The request schemas by action, parsed once.
const json::object* request_schema(std::string_view action) {
  // Built on the first call and never changed afterwards, so the pointers handed out below stay
  // valid for the life of the program. The transparent std::less<> lets find() take a string_view
  // without building a string.
  static const auto schemas = [] {
    std::map<std::string, json::object, std::less<>> out;
    for (const auto& [stem, text] : schemas::all()) {
      // Only request schemas are kept, so looking up a response's name gives nullptr and its
      // payload is left alone.
      if (stem.ends_with("Response")) continue;
      auto v = json::parse(text);
      if (v.is_object()) out.emplace(std::string(stem), std::move(v.get_object()));
    }
    return out;
  }();
  const auto it = schemas.find(action);
  return it == schemas.end() ? nullptr : &it->second;
}

// A whole text that is a finite decimal number ("12", "-3.5", "1e3").
std::optional<double> numeric_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up: "12 A" stops at the space and is refused. from_chars also
  // reads "inf" and "nan", which the finite test turns away.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> rounded_int32(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double r = std::round(d);
  if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "2024-05-01T10:00:00" and longer: the shape of a date-time up to its seconds.
bool has_date_time_shape(std::string_view t) {
  // Nineteen characters reach the last digit of the seconds, so every index read below exists.
  // Only the shape is checked, not the ranges: a month of 13 passes here.
  if (t.size() < 19) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!is_digit(t[i])) return false;
  return t[4] == '-' && t[7] == '-' && (t[10] == 'T' || t[10] == 't') && t[13] == ':' && t[16] == ':';
}

// One walk over one payload. It keeps references to the schema root and the result list, so both
// must outlive it, and it carries per-request state, so a new one is made for each request.
class Walk {
 public:
  Walk(const json::object& root, std::string_view action, std::vector<Deviation>& found)
      : root_(root), action_(action), found_(found) {
    path_.reserve(8);
  }

  // Dispatches on the schema's type, not the value's. A list or object schema met by another kind
  // of value matches no branch and the value is left unchanged, as it is when the schema names no
  // single type.
  void value(const json::object& schema_in, json::value& v) {
    const json::object& schema = resolve(schema_in);
    const json::value* type = schema.if_contains("type");
    const std::string_view t = type && type->is_string() ? std::string_view(type->get_string()) : std::string_view{};
    if (t == "object" && v.is_object()) object(schema, v.get_object());
    else if (t == "array" && v.is_array()) array(schema, v.get_array());
    else if (t == "integer") integer(v);
    else if (t == "number") number(v);
    else if (t == "string") text(schema, v);
  }

 private:
  // Follows one "$ref" into the root's definitions: "#/definitions/X" looks up X there. A
  // reference of another form, or one with no such definition, gives back the schema it came in.
  const json::object& resolve(const json::object& schema) const {
    const json::value* ref = schema.if_contains("$ref");
    if (!ref || !ref->is_string()) return schema;
    const std::string_view r = ref->get_string();
    constexpr std::string_view kPrefix = "#/definitions/";
    if (!r.starts_with(kPrefix)) return schema;
    const json::value* defs = root_.if_contains("definitions");
    const json::value* d = defs && defs->is_object() ? defs->get_object().if_contains(r.substr(kPrefix.size())) : nullptr;
    return d && d->is_object() ? d->get_object() : schema;
  }

  // The name of the property walked (an item of a list goes by its list's); empty at the root.
  std::string_view name() const { return path_.empty() ? std::string_view{} : path_.back(); }

  // The field's path, written out only for a deviation: most requests have none.
  std::string path_text(std::string_view last = {}) const {
    // Joins the names with dots: a path of meterValue and sampledValue with the last name "foo"
    // gives "meterValue.sampledValue.foo". The last name serves a member that was never pushed on
    // the path, such as an unknown property.
    std::string out;
    for (const auto key : path_) {
      if (!out.empty()) out += '.';
      out += key;
    }
    if (!last.empty()) {
      if (!out.empty()) out += '.';
      out += last;
    }
    return out;
  }

  // The kind is stored as a view, so it must be a string literal or other text that outlives the
  // returned list.
  void found(std::string field, std::string_view kind) { found_.push_back({std::move(field), kind}); }

  // Drops unknown members first, then walks the rest, then applies the rules that need the whole
  // root object. A schema without properties makes every member unknown.
  void object(const json::object& schema, json::object& o) {
    static const json::object kNone;
    const json::value* p = schema.if_contains("properties");
    const json::object& properties = p && p->is_object() ? p->get_object() : kNone;
    bool unknown = false;
    for (const auto& kv : o) unknown = unknown || !properties.contains(kv.key());
    if (unknown) {
      // Rebuilt rather than erased from: erasing moves the last member into the gap, and the
      // order the charger wrote is kept for the records.
      json::object kept(o.storage());
      for (auto& kv : o) {
        if (properties.contains(kv.key())) kept.emplace(kv.key(), std::move(kv.value()));
        else found(path_text(kv.key()), "unknown_property");
      }
      // Both objects use the same storage, so this takes over the rebuilt contents without copying
      // them. It must come before the walk below, since the path holds views of this object's
      // keys.
      o = std::move(kept);
    }
    for (auto& kv : o) {
      // at() cannot fail here: members without a schema property were removed above.
      const json::value& member = properties.at(kv.key());
      if (!member.is_object()) continue;
      path_.push_back(kv.key());
      value(member.get_object(), kv.value());
      path_.pop_back();
    }
    // Nested objects stop here; the rules below concern only the request's top level.
    if (!path_.empty()) return;
    // Done after the loop because adding a member while iterating could move the members, and
    // because vendorErrorCode may come before or after errorCode. With errorCode "Foo" and no
    // vendor code, the payload ends with "OtherError" and vendorErrorCode "Foo"; a vendor code
    // that has text is kept.
    if (action_ == "StatusNotification" && unlisted_error_code_) {
      json::value* vendor = o.if_contains("vendorErrorCode");
      if (!vendor || (vendor->is_string() && vendor->get_string().empty()))
        o["vendorErrorCode"] = ocpp_cs::utf8::first_characters(*unlisted_error_code_, kVendorErrorCodeLength);
    }
    // Only recorded: the empty text stays in the payload as it was sent.
    if (action_ == "BootNotification")
      for (std::string_view k : {"chargePointVendor", "chargePointModel"})
        if (const json::value* x = o.if_contains(k); x && x->is_string() && x->get_string().empty()) found(std::string(k), "empty_text");
  }

  void array(const json::object& schema, json::array& a) {
    const json::value* items = schema.if_contains("items");
    if (!items || !items->is_object()) return;
    // The path gains no entry for an item, so the same deviation in two items gives two records
    // with the same field.
    for (auto& item : a) value(items->get_object(), item);
  }

  void integer(json::value& v) {
    if (v.is_double()) {
      // 16.4 becomes 16. A double that is out of range stays a double and is not recorded.
      if (const auto i = rounded_int32(v.get_double())) {
        v = *i;
        found(path_text(), "fraction_for_integer");
      }
    } else if (v.is_string()) {
      // "16.5" becomes 17 and is recorded once, as text_for_number, with no second record for the
      // fraction. A text that is no number stays a text.
      if (const auto d = numeric_text(v.get_string()))
        if (const auto i = rounded_int32(*d)) {
          v = *i;
          found(path_text(), "text_for_number");
        }
    }
  }

  void number(json::value& v) {
    if (!v.is_string()) return;
    if (const auto d = numeric_text(v.get_string())) {
      // The result is a double even for a whole number: "12" becomes 12.0.
      v = *d;
      found(path_text(), "text_for_number");
    }
  }

  void text(const json::object& schema, json::value& v) {
    const std::string_view key = name();
    // A number becomes text first and then goes through the checks below like any other text. An
    // id tag sent as a number is left as a number.
    if ((v.is_int64() || v.is_uint64() || v.is_double()) && !is_id_tag(key)) {
      if (v.is_int64()) v = std::to_string(v.get_int64());
      else if (v.is_uint64()) v = std::to_string(v.get_uint64());
      else if (std::isfinite(v.get_double())) v = fmt::format("{}", v.get_double());
      else return;
      found(path_text(), "number_for_text");
    }
    if (!v.is_string()) return;
    json::string& s = v.get_string();
    if (const json::value* e = schema.if_contains("enum"); e && e->is_array()) {
      bool listed = false;
      for (const auto& member : e->get_array()) listed = listed || member == v;
      if (!listed) unlisted(v);
      // A field with an enumeration ends here, so its length and format are not looked at.
      return;
    }
    if (const json::value* m = schema.if_contains("maxLength"); m && m->is_int64() && std::ranges::find(kDescriptive, key) != kDescriptive.end()) {
      const auto max = static_cast<std::size_t>(m->get_int64());
      // The limit counts characters while resize() counts bytes, so the cut is made at the byte
      // size of the first max characters and never splits one. Fields outside kDescriptive keep
      // their full length.
      if (ocpp_cs::utf8::length(s) > max) {
        s.resize(ocpp_cs::utf8::first_characters(s, max).size());
        found(path_text(), "text_too_long");
      }
    }
    if (const json::value* f = schema.if_contains("format"); f && *f == "date-time") date_time(s);
  }

  // Called for a text that is not in its field's enumeration. Only StatusNotification's errorCode
  // is replaced; the listed sampled-value fields are recorded but unchanged, and other fields are
  // neither changed nor recorded.
  void unlisted(json::value& v) {
    const std::string path = path_text();
    if (action_ == "StatusNotification" && path == "errorCode") {
      // Copied before v is overwritten on the next line, which destroys the charger's text.
      unlisted_error_code_ = std::string(v.get_string());
      v = "OtherError";
      found(path, "unlisted_value");
      return;
    }
    // Kept as written: the tolerant reading holds such a text beside the enumeration.
    static constexpr std::array<std::string_view, 6> kSampled{"context", "format", "measurand",
                                                              "phase",   "location", "unit"};
    const bool sampled_value =
        path.starts_with("meterValue.sampledValue.") || path.starts_with("transactionData.sampledValue.");
    if (sampled_value && std::ranges::find(kSampled, name()) != kSampled.end()) found(path, "unlisted_value");
  }

  // Trims the fraction first, then tests for a missing zone, so both may be recorded.
  // "2024-05-01T10:00:00.123456" has six digits: three are erased from position 23, end becomes
  // 23, which is the new size, and "Z" is appended. With a zone after the fraction, end falls
  // short of the size and nothing is appended.
  void date_time(json::string& s) {
    const std::string_view t(s);
    if (!has_date_time_shape(t)) return;
    std::size_t end = 19;
    if (end < t.size() && t[end] == '.') {
      std::size_t digits = 0;
      while (end + 1 + digits < t.size() && is_digit(t[end + 1 + digits])) ++digits;
      if (digits > 3) {
        s.erase(end + 4, digits - 3);
        found(path_text(), "timestamp_precision");
      }
      end += 1 + std::min<std::size_t>(digits, 3);
    }
    if (end == s.size()) {
      s.append("Z");
      found(path_text(), "timestamp_without_zone");
    }
  }

  const json::object& root_;
  std::string_view action_;
  std::vector<Deviation>& found_;
  // Set by unlisted() and read when the root object finishes; empty when errorCode was in its
  // enumeration.
  std::optional<std::string> unlisted_error_code_;
  std::vector<std::string_view> path_;  // the property names from the root to the value walked
};

}  // namespace

// The match is exact, including case, and `out` keeps its old value when false is returned.
bool validation_from_text(std::string_view text, Validation& out) {
  if (text == "strict") out = Validation::strict;
  else if (text == "answer") out = Validation::answer;
  else if (text == "tolerant") out = Validation::tolerant;
  else return false;
  return true;
}

std::span<const ToleratedKind> tolerated_kinds() { return kTolerated; }

std::vector<Deviation> tolerate(std::string_view action, json::value& payload) {
  std::vector<Deviation> found;
  const json::object* schema = request_schema(action);
  if (!schema) return found;
  // The schema is passed twice: as the root where references are looked up, and as the schema of
  // the payload itself.
  Walk(*schema, action, found).value(*schema, payload);
  return found;
}

}  // namespace ocpp
