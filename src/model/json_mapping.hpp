#pragma once
// One declaration per message record gives its JSON reading (with field-by-field errors), its
// written forms (HTTP API answers, backend bodies, history records) and its OpenAPI schema.
//
// A record is a plain struct described with OC_RECORD / OC_RECORD_NAMED (Boost.Describe); its
// fields are written in declaration order, base-record fields first. std::optional fields are
// optional (absent is written as null); every other field is required unless the record lists
// it with `has_default` in its `field_notes` (then a missing key keeps the member's initializer).
//
// Reading leniency (what a JSON value of another kind is accepted as):
//   - integer: a JSON integer; a decimal number without fraction (2.0); a text holding a whole
//     number ("2", surrounding blanks allowed). Truth values are refused.
//   - decimal number: a JSON integer or decimal number; a text holding a number ("1.5").
//     Truth values are refused, and so are NaN and the infinities ("nan", "inf", 1e400).
//   - truth value: true/false; the integers 0 and 1; the texts true/false, yes/no, on/off, 1/0,
//     t/f, y/n in any case.
//   - text: only a JSON string; numbers are not turned into text.
//   - date-time: a JSON string in any common written form (ISO 8601, blank separator, date
//     only); a zone is dropped except for UtcDateTime, which applies it.
//   - integer or text: a JSON integer stays an integer, a JSON string stays a text, a decimal
//     number without fraction becomes an integer.
//   - enumeration: its exact value (an integer enumeration also takes 2.0 or "2").
//   - list, mapping, nested record: only the JSON array / object.
// Keys a record does not declare are dropped; a JSON null counts as absent for optional fields.
#include <boost/describe.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/text_limits.hpp"
#include "base/datetime.hpp"
#include "base/text_form.hpp"

namespace model {

using ocpp_cs::DateTime;

// ---- value types beyond the plain C++ ones --------------------------------------------------

// Accepts a JSON integer or text and keeps the kind that was given.
using IntOrText = std::variant<std::int64_t, std::string>;

// A date-time in UTC ("date-time with zone"); written with its zone, read applying any offset.
struct UtcDateTime {
  DateTime utc;
  auto operator<=>(const UtcDateTime&) const = default;
  static UtcDateTime now();
};

// A local date-time written with the host's UTC offset for that moment and exactly six fraction
// digits ("2024-05-01T10:15:30.500000+02:00", "Z" for +00:00).
struct HostOffsetDateTime {
  DateTime local;
  HostOffsetDateTime() = default;
  HostOffsetDateTime(const DateTime& d) : local(d) {}  // NOLINT: a plain date-time converts
  auto operator<=>(const HostOffsetDateTime&) const = default;
};

// The host's UTC offset in seconds for a local wall-clock time.
long host_utc_offset_seconds(const DateTime& local);
std::string host_offset_form(const DateTime& local);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]" read with its zone applied; absent when not a date-time.
std::optional<DateTime> parse_datetime_as_utc(std::string_view text);

// Tag for map keys: plain text, no constraint.
struct TextKey {
  static boost::json::object key_schema() { return {{"type", "string"}}; }
};

// A mapping from text to V that keeps insertion order (JSON objects are written as given).
template <class V, class KeyKind = TextKey>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using Items = std::vector<value_type>;
  using iterator = typename Items::iterator;
  using const_iterator = typename Items::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
  }

  const V* find(std::string_view key) const {
    for (const auto& kv : items_) if (kv.first == key) return &kv.second;
    return nullptr;
  }
  V* find(std::string_view key) {
    for (auto& kv : items_) if (kv.first == key) return &kv.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const V& at(std::string_view key) const {
    if (auto* v = find(key)) return *v;
    throw std::out_of_range("no entry " + std::string(key));
  }
  V& operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    items_.emplace_back(std::string(key), V{});
    return items_.back().second;
  }
  void insert_or_assign(std::string key, V value) {
    if (auto* v = find(key)) *v = std::move(value);
    else items_.emplace_back(std::move(key), std::move(value));
  }
  bool erase(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) { items_.erase(it); return true; }
    return false;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  Items items_;
};

// Per-field notes a record may give as `static constexpr model::FieldNote field_notes[]`.
struct FieldNote {
  std::string_view name;
  std::string_view description = {};
  bool has_default = false;
};

// ---- read errors ----------------------------------------------------------------------------

using LocItem = std::variant<std::string, std::int64_t>;

struct FieldError {
  std::vector<LocItem> loc;
  std::string msg;
  std::string type;
};

// A record could not be read; carries every failing field, in the order found.
class ReadError : public std::runtime_error {
 public:
  ReadError(std::string_view model_name, std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }
  // [{"loc": [prefix..., path...], "msg": ..., "type": ...}, ...] as a validation error answer.
  boost::json::array detail(const std::vector<LocItem>& loc_prefix = {}) const;

 private:
  std::vector<FieldError> errors_;
};

// ---- declaration macros ---------------------------------------------------------------------

// Record whose schema component is named as its type.
#define OC_RECORD(T, BASES, MEMBERS) OC_RECORD_NAMED(T, #T, BASES, MEMBERS)
// Record with an explicit component name (for the names that occur in two groups).
#define OC_RECORD_NAMED(T, NAME, BASES, MEMBERS)                                 \
  BOOST_DESCRIBE_STRUCT(T, BASES, MEMBERS)                                        \
  [[maybe_unused]] inline constexpr std::string_view model_name(const T*) { return NAME; }

// Enumeration written as the text of its member names (OCPP style).
#define OC_ENUM(E, ...)                                                          \
  BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)                                             \
  [[maybe_unused]] inline constexpr std::string_view model_name(E) { return #E; }
// Enumeration written as the integer values of its members.
#define OC_INT_ENUM(E, ...)                                                      \
  OC_ENUM(E, __VA_ARGS__)                                                         \
  [[maybe_unused]] inline constexpr bool model_enum_is_int(E) { return true; }
// The text values of an OC_ENUM, one per member in declaration order.
#define OC_ENUM_VALUES(E, ...)                                                   \
  [[maybe_unused]] inline constexpr auto model_enum_texts(E) {                   \
    return std::to_array<std::string_view>({__VA_ARGS__});                        \
  }

// ---- the codec of each value kind -------------------------------------------------------------

class SchemaRegistry;

namespace detail {

struct ReadCtx {
  std::vector<LocItem> path;
  std::vector<FieldError> errors;
  void fail(std::string type, std::string msg) { errors.push_back({path, std::move(msg), std::move(type)}); }
};

enum class Form { api, backend };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value && !std::is_union_v<T>;
template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;
template <class E>
concept IntEnum = DescribedEnum<E> && requires(E e) { model_enum_is_int(e); };
template <class E>
concept ValuedTextEnum = DescribedEnum<E> && requires(E e) { model_enum_texts(e); };

template <class T, class = void> struct Codec;  // specialised below

// Shared helpers (json_mapping.cpp).
bool read_text(const boost::json::value& v, ReadCtx& c, std::string& out);
bool read_bool(const boost::json::value& v, ReadCtx& c, bool& out);
bool read_int64(const boost::json::value& v, ReadCtx& c, std::int64_t& out);
bool read_double(const boost::json::value& v, ReadCtx& c, double& out);
bool read_datetime(const boost::json::value& v, ReadCtx& c, DateTime& out);
bool read_utc_datetime(const boost::json::value& v, ReadCtx& c, DateTime& out);
std::optional<std::int64_t> lenient_int(const boost::json::value& v);
std::string field_title(std::string_view name);
std::string enum_expected(const std::vector<boost::json::value>& values);

template <class T>
std::string_view name_of() {
  if constexpr (requires { model_name(static_cast<const T*>(nullptr)); })
    return model_name(static_cast<const T*>(nullptr));
  else
    return model_name(T{});
}

}  // namespace detail

// Collects the component schemas that records refer to ("#/components/schemas/<Name>").
class SchemaRegistry {
 public:
  // The reference to T's component, registering T (and what it refers to) on first use.
  template <class T>
  boost::json::object ref();
  bool contains(std::string_view name) const { return components_.contains(name); }
  const boost::json::object& components() const { return components_; }

 private:
  boost::json::object components_;
};

namespace detail {

template <>
struct Codec<std::string> {
  static bool read(const boost::json::value& v, ReadCtx& c, std::string& out) { return read_text(v, c, out); }
  static boost::json::value write(const std::string& x, Form) { return boost::json::string(x); }
  static ocpp_cs::TextValue tvalue(const std::string& x) { return x; }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "string"}}; }
};

template <>
struct Codec<bool> {
  static bool read(const boost::json::value& v, ReadCtx& c, bool& out) { return read_bool(v, c, out); }
  static boost::json::value write(bool x, Form) { return x; }
  static ocpp_cs::TextValue tvalue(bool x) { return x; }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "boolean"}}; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(const boost::json::value& v, ReadCtx& c, I& out) {
    std::int64_t x = 0;
    if (!read_int64(v, c, x)) return false;
    if (x < std::int64_t(std::numeric_limits<I>::min()) || (x > 0 && std::uint64_t(x) > std::uint64_t(std::numeric_limits<I>::max()))) {
      c.fail("int_type", "Input should be a valid integer");
      return false;
    }
    out = static_cast<I>(x);
    return true;
  }
  static boost::json::value write(I x, Form) { return std::int64_t(x); }
  static ocpp_cs::TextValue tvalue(I x) { return std::int64_t(x); }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "integer"}}; }
};

template <>
struct Codec<double> {
  static bool read(const boost::json::value& v, ReadCtx& c, double& out) { return read_double(v, c, out); }
  static boost::json::value write(double x, Form) { return x; }
  static ocpp_cs::TextValue tvalue(double x) { return x; }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "number"}}; }
};

template <>
struct Codec<DateTime> {
  static bool read(const boost::json::value& v, ReadCtx& c, DateTime& out) { return read_datetime(v, c, out); }
  static boost::json::value write(const DateTime& x, Form f) {
    return boost::json::string(f == Form::api ? x.iso_form() : x.space_form());
  }
  static ocpp_cs::TextValue tvalue(const DateTime& x) { return x; }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "string"}, {"format", "date-time"}}; }
};

template <>
struct Codec<UtcDateTime> {
  static bool read(const boost::json::value& v, ReadCtx& c, UtcDateTime& out) { return read_utc_datetime(v, c, out.utc); }
  static boost::json::value write(const UtcDateTime& x, Form f) {
    return boost::json::string(f == Form::api ? x.utc.iso_form() + "Z" : x.utc.space_form() + "+00:00");
  }
  static ocpp_cs::TextValue tvalue(const UtcDateTime& x) { return x.utc; }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "string"}, {"format", "date-time"}}; }
};

template <>
struct Codec<HostOffsetDateTime> {
  static bool read(const boost::json::value& v, ReadCtx& c, HostOffsetDateTime& out) { return read_datetime(v, c, out.local); }
  static boost::json::value write(const HostOffsetDateTime& x, Form) { return boost::json::string(host_offset_form(x.local)); }
  static ocpp_cs::TextValue tvalue(const HostOffsetDateTime& x) { return x.local; }
  static boost::json::object schema(SchemaRegistry&) { return {{"type", "string"}, {"format", "date-time"}}; }
};

template <>
struct Codec<IntOrText> {
  static bool read(const boost::json::value& v, ReadCtx& c, IntOrText& out) {
    if (v.is_string()) { out = std::string(v.get_string()); return true; }
    if (!v.is_bool() && !v.is_string()) {
      if (auto i = lenient_int(v)) { out = *i; return true; }
    }
    c.path.emplace_back(std::string("int"));
    c.fail("int_type", "Input should be a valid integer");
    c.path.back() = std::string("str");
    c.fail("string_type", "Input should be a valid string");
    c.path.pop_back();
    return false;
  }
  static boost::json::value write(const IntOrText& x, Form) {
    if (auto i = std::get_if<std::int64_t>(&x)) return *i;
    return boost::json::string(std::get<std::string>(x));
  }
  static ocpp_cs::TextValue tvalue(const IntOrText& x) {
    if (auto i = std::get_if<std::int64_t>(&x)) return *i;
    return std::get<std::string>(x);
  }
  static boost::json::object schema(SchemaRegistry&) {
    return {{"anyOf", boost::json::array{boost::json::object{{"type", "integer"}}, boost::json::object{{"type", "string"}}}}};
  }
};

// Enumerations: integer ones carry their numeric value, text ones their text (member name
// unless OC_ENUM_VALUES gives another).
template <class E>
struct Codec<E, std::enable_if_t<DescribedEnum<E>>> {
  static boost::json::value value_of(E e) {
    if constexpr (IntEnum<E>) {
      return static_cast<std::int64_t>(e);
    } else {
      boost::json::value out;
      std::size_t i = 0;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (D.value == e) {
          if constexpr (ValuedTextEnum<E>) out = boost::json::string(model_enum_texts(E{})[i]);
          else out = boost::json::string(D.name);
        }
        ++i;
      });
      return out;
    }
  }
  static std::vector<boost::json::value> all_values() {
    std::vector<boost::json::value> vs;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) { vs.push_back(value_of(D.value)); });
    return vs;
  }
  static std::string_view member_name(E e) {
    std::string_view n;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
      if (D.value == e) n = D.name;
    });
    return n;
  }

  static bool read(const boost::json::value& v, ReadCtx& c, E& out) {
    bool found = false;
    if constexpr (IntEnum<E>) {
      if (!v.is_bool()) {
        if (auto i = lenient_int(v)) {
          boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
            if (!found && static_cast<std::int64_t>(D.value) == *i) { out = D.value; found = true; }
          });
        }
      }
    } else if (v.is_string()) {
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (!found && value_of(D.value) == v) { out = D.value; found = true; }
      });
    }
    if (!found) c.fail("enum", "Input should be " + enum_expected(all_values()));
    return found;
  }
  static boost::json::value write(E e, Form) { return value_of(e); }
  static ocpp_cs::TextValue tvalue(E e) {
    ocpp_cs::TextEnum t{std::string(name_of<E>()), std::string(member_name(e)), std::string()};
    const auto v = value_of(e);
    if (v.is_int64()) t.value = v.get_int64();
    else t.value = std::string(v.get_string());
    return t;
  }
  static boost::json::object own_schema(SchemaRegistry&) {
    boost::json::array vs;
    for (auto& v : all_values()) vs.push_back(v);
    return {{"title", name_of<E>()}, {"type", IntEnum<E> ? "integer" : "string"}, {"enum", std::move(vs)}};
  }
  static boost::json::object schema(SchemaRegistry& r) { return r.ref<E>(); }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(const boost::json::value& v, ReadCtx& c, std::optional<X>& out) {
    if (v.is_null()) { out.reset(); return true; }
    X x{};
    if (!Codec<X>::read(v, c, x)) return false;
    out = std::move(x);
    return true;
  }
  static boost::json::value write(const std::optional<X>& x, Form f) {
    if (!x) return nullptr;
    return Codec<X>::write(*x, f);
  }
  static ocpp_cs::TextValue tvalue(const std::optional<X>& x) {
    if (!x) return nullptr;
    return Codec<X>::tvalue(*x);
  }
  // The description is OpenAPI 3.1, whose schemas are JSON Schema 2020-12: null is one more
  // choice there, not a "nullable" flag (that keyword is OpenAPI 3.0's and means nothing in 3.1).
  static boost::json::object schema(SchemaRegistry& r) {
    auto s = Codec<X>::schema(r);
    const boost::json::object null_type{{"type", "null"}};
    if (s.size() == 1 && s.contains("anyOf")) {
      s["anyOf"].as_array().push_back(null_type);
      return s;
    }
    return {{"anyOf", boost::json::array{std::move(s), null_type}}};
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(const boost::json::value& v, ReadCtx& c, std::vector<X>& out) {
    const auto* a = v.if_array();
    if (!a) { c.fail("list_type", "Input should be a valid list"); return false; }
    out.clear();
    bool ok = true;
    for (std::size_t i = 0; i < a->size(); ++i) {
      c.path.emplace_back(std::int64_t(i));
      X x{};
      if (Codec<X>::read((*a)[i], c, x)) out.push_back(std::move(x));
      else ok = false;
      c.path.pop_back();
    }
    return ok;
  }
  static boost::json::value write(const std::vector<X>& xs, Form f) {
    boost::json::array a;
    for (const auto& x : xs) a.push_back(Codec<X>::write(x, f));
    return a;
  }
  static ocpp_cs::TextValue tvalue(const std::vector<X>& xs) {
    ocpp_cs::TextList l;
    for (const auto& x : xs) l.push_back(Codec<X>::tvalue(x));
    return l;
  }
  static boost::json::object schema(SchemaRegistry& r) { return {{"type", "array"}, {"items", Codec<X>::schema(r)}}; }
};

// A fixed sequence of differently typed items (a JSON array of exactly that length).
template <class... X>
struct Codec<std::tuple<X...>> {
  static bool read(const boost::json::value& v, ReadCtx& c, std::tuple<X...>& out) {
    const auto* a = v.if_array();
    if (!a) { c.fail("tuple_type", "Input should be a valid tuple"); return false; }
    constexpr std::size_t n = sizeof...(X);
    if (a->size() < n) { c.fail("missing", "Field required"); return false; }
    if (a->size() > n) {
      c.fail("too_long", "Tuple should have at most " + std::to_string(n) + " items after validation, not " + std::to_string(a->size()));
      return false;
    }
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((c.path.emplace_back(std::int64_t(I)),
        ok = Codec<std::tuple_element_t<I, std::tuple<X...>>>::read((*a)[I], c, std::get<I>(out)) && ok,
        c.path.pop_back()), ...);
    }(std::index_sequence_for<X...>{});
    return ok;
  }
  static boost::json::value write(const std::tuple<X...>& t, Form f) {
    boost::json::array a;
    std::apply([&](const auto&... x) { (a.push_back(Codec<std::remove_cvref_t<decltype(x)>>::write(x, f)), ...); }, t);
    return a;
  }
  static ocpp_cs::TextValue tvalue(const std::tuple<X...>& t) {
    ocpp_cs::TextList l;
    std::apply([&](const auto&... x) { (l.push_back(Codec<std::remove_cvref_t<decltype(x)>>::tvalue(x)), ...); }, t);
    return l;
  }
  static boost::json::object schema(SchemaRegistry& r) {
    boost::json::array items{Codec<X>::schema(r)...};
    return {{"type", "array"}, {"items", boost::json::object{{"oneOf", std::move(items)}}},
            {"minItems", sizeof...(X)}, {"maxItems", sizeof...(X)}};
  }
};

template <class X, class K>
struct Codec<OrderedMap<X, K>> {
  static bool read(const boost::json::value& v, ReadCtx& c, OrderedMap<X, K>& out) {
    const auto* o = v.if_object();
    if (!o) { c.fail("dict_type", "Input should be a valid dictionary"); return false; }
    out = {};
    bool ok = true;
    for (const auto& kv : *o) {
      c.path.emplace_back(std::string(kv.key()));
      X x{};
      if (Codec<X>::read(kv.value(), c, x)) out.insert_or_assign(std::string(kv.key()), std::move(x));
      else ok = false;
      c.path.pop_back();
    }
    return ok;
  }
  static boost::json::value write(const OrderedMap<X, K>& m, Form f) {
    boost::json::object o;
    for (const auto& [k, x] : m) o[k] = Codec<X>::write(x, f);
    return o;
  }
  static ocpp_cs::TextValue tvalue(const OrderedMap<X, K>& m) {
    ocpp_cs::TextMap t;
    for (const auto& [k, x] : m) t.emplace_back(k, Codec<X>::tvalue(x));
    return t;
  }
  static boost::json::object schema(SchemaRegistry& r) {
    boost::json::object s{{"type", "object"}, {"additionalProperties", Codec<X>::schema(r)}};
    if constexpr (!std::is_same_v<K, TextKey>) s["propertyNames"] = K::key_schema();
    return s;
  }
};

// The note a record (or one of its bases) gives for a field.
template <class T>
const FieldNote* find_note(std::string_view field) {
  const FieldNote* found = nullptr;
  if constexpr (requires { T::field_notes; }) {
    for (const auto& n : T::field_notes)
      if (n.name == field) found = &n;
  }
  if (!found) {
    boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto B) {
      if (!found) found = find_note<typename decltype(B)::type>(field);
    });
  }
  return found;
}

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
struct Codec<T, std::enable_if_t<DescribedRecord<T>>> {
  static bool read(const boost::json::value& v, ReadCtx& c, T& out) {
    const auto* o = v.if_object();
    if (!o) {
      c.fail("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
      return false;
    }
    bool ok = true;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      using F = std::remove_cvref_t<decltype(out.*D.pointer)>;
      c.path.emplace_back(std::string(D.name));
      const auto* it = o->if_contains(D.name);
      if (!it) {
        if constexpr (is_optional<F>::value) {
          (out.*D.pointer).reset();
        } else {
          const auto* note = find_note<T>(D.name);
          if (!note || !note->has_default) { c.fail("missing", "Field required"); ok = false; }
        }
      } else if (!Codec<F>::read(*it, c, out.*D.pointer) || !within_text_limit<T>(D.name, out.*D.pointer, c)) {
        ok = false;
      }
      c.path.pop_back();
    });
    return ok;
  }
  static boost::json::value write(const T& x, Form f) {
    boost::json::object o;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      using F = std::remove_cvref_t<decltype(x.*D.pointer)>;
      o[D.name] = Codec<F>::write(x.*D.pointer, f);
    });
    return o;
  }
  static ocpp_cs::TextValue tvalue(const T& x) {
    ocpp_cs::TextMap m;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      using F = std::remove_cvref_t<decltype(x.*D.pointer)>;
      m.emplace_back(D.name, Codec<F>::tvalue(x.*D.pointer));
    });
    return m;
  }
  static boost::json::object own_schema(SchemaRegistry& r) {
    boost::json::object props;
    boost::json::array required;
    const T defaults{};
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      using F = std::remove_cvref_t<decltype(defaults.*D.pointer)>;
      auto s = Codec<F>::schema(r);
      const auto* note = find_note<T>(D.name);
      if (s.contains("$ref") && note && !note->description.empty()) s = {{"allOf", boost::json::array{std::move(s)}}};
      s["title"] = field_title(D.name);
      add_text_limit<T>(D.name, s);
      if (note && !note->description.empty()) s["description"] = note->description;
      if (note && note->has_default) s["default"] = Codec<F>::write(defaults.*D.pointer, Form::api);
      else if (!is_optional<F>::value) required.push_back(boost::json::string(D.name));
      props[D.name] = std::move(s);
    });
    boost::json::object s{{"title", name_of<T>()}, {"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
  }
  static boost::json::object schema(SchemaRegistry& r) { return r.ref<T>(); }
};

}  // namespace detail

template <class T>
boost::json::object SchemaRegistry::ref() {
  const std::string_view name = detail::name_of<T>();
  if (!components_.contains(name)) {
    components_[name] = boost::json::object{};  // placeholder: a record may refer to itself
    auto s = detail::Codec<T>::own_schema(*this);
    components_[name] = std::move(s);
  }
  return {{"$ref", "#/components/schemas/" + std::string(name)}};
}

// ---- public operations ------------------------------------------------------------------------

// Reads a record (or any supported value) from JSON; throws ReadError naming every failing field.
template <class T>
T from_json(const boost::json::value& v) {
  detail::ReadCtx c;
  T out{};
  if (!detail::Codec<T>::read(v, c, out)) {
    std::string_view name = "value";
    if constexpr (detail::DescribedRecord<T>) name = detail::name_of<T>();
    throw ReadError(name, std::move(c.errors));
  }
  return out;
}

// Parses JSON text, then reads it; text that is not JSON is a ReadError of type "json_invalid".
boost::json::value parse_json_or_throw(std::string_view text, std::string_view model_name);
template <class T>
T from_json_text(std::string_view text) {
  std::string_view name = "value";
  if constexpr (detail::DescribedRecord<T>) name = detail::name_of<T>();
  return from_json<T>(parse_json_or_throw(text, name));
}

// The answer form of the HTTP API: every field, absent as null, date-times with "T".
template <class T>
boost::json::value to_api_json(const T& x) {
  return detail::Codec<T>::write(x, detail::Form::api);
}

// The backend body form: date-times "YYYY-MM-DD HH:MM:SS[.ffffff]", enumerations as values,
// nested records as objects in field order.
template <class T>
boost::json::value to_backend_json(const T& x) {
  return detail::Codec<T>::write(x, detail::Form::backend);
}

// How a backend body is encoded. All three give the same object for the records they are used
// with; they are kept apart so each call site states which one the exchange uses.
enum class BodyEncoding { plain, text_fallback, nested_records };

template <class T>
std::string encode_backend_body(const T& x, BodyEncoding = BodyEncoding::plain) {
  return ocpp_cs::dump_json(to_backend_json(x), ocpp_cs::kPyJson);
}
inline std::string encode_plain(const auto& x) { return encode_backend_body(x, BodyEncoding::plain); }
inline std::string encode_text_fallback(const auto& x) { return encode_backend_body(x, BodyEncoding::text_fallback); }
inline std::string encode_nested(const auto& x) { return encode_backend_body(x, BodyEncoding::nested_records); }
// The raw request body of the periodic dispatch: ", " and ": " separators, non-ASCII as \uXXXX.
inline std::string encode_raw_text(const auto& x) {
  return ocpp_cs::dump_json(to_backend_json(x), ocpp_cs::JsonStyle{true, true});
}

// The field mapping for history records (enumerations as TextEnum, date-times as DateTime).
template <class T>
ocpp_cs::TextValue to_tvalue(const T& x) {
  return detail::Codec<T>::tvalue(x);
}

// The schema of T itself (for a record: its object schema; nested records as $ref into `r`).
template <class T>
boost::json::object json_schema(SchemaRegistry& r) {
  if constexpr (detail::DescribedRecord<T> || detail::DescribedEnum<T>) return detail::Codec<T>::own_schema(r);
  else return detail::Codec<T>::schema(r);
}
template <class T>
boost::json::object json_schema() {
  SchemaRegistry r;
  return json_schema<T>(r);
}

// The component name of a record or enumeration.
template <class T>
std::string_view schema_name() {
  return detail::name_of<T>();
}

// Text value of any described enumeration ("ABL", "Charging", ...); the number for integer ones.
template <class E>
std::string enum_text(E e) {
  const auto v = detail::Codec<E>::value_of(e);
  if (v.is_string()) return std::string(v.get_string());
  return ocpp_cs::dump_json(v);
}

// The member whose value is `text`, absent when none.
template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  std::optional<E> out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (!out && enum_text(D.value) == text) out = D.value;
  });
  return out;
}

}  // namespace model
