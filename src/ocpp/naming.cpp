/*
 * Renames JSON object keys between camelCase and snake_case, either into a new value or straight
 * into JSON text. Two character-level routines do the renaming. convert and convert_object call
 * each other to copy nested objects and lists, while append_camel_object and append_camel_value
 * walk the same way but write as they go. The public functions at the end are thin entries into
 * these, and no state is kept between calls.
 */
#include "ocpp/naming.hpp"

#include "base/text_form.hpp"

namespace ocpp {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Each capital starts its own word, so a run of them is split up: idURL becomes id_u_r_l. A
// capital in first place is lowered without an underscore before it.
void append_snake(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (is_upper(c)) {
      if (i != 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
}

// An underscore is dropped and raises the next character if that is a lowercase letter; a_1
// becomes a1, from which the snake_case form cannot be recovered. A leading underscore stays, so
// _a is unchanged.
void append_camel(std::string& out, std::string_view name) {
  bool up = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' && i != 0) {
      up = true;
      continue;
    }
    out.push_back(up && is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
}

bool needs_snake(std::string_view name) {
  for (std::size_t i = 1; i < name.size(); ++i)
    if (is_upper(name[i])) return true;
  return !name.empty() && is_upper(name[0]);
}

bool needs_camel(std::string_view name) { return name.find('_') != std::string_view::npos; }

template <bool kToSnake>
boost::json::value convert(const boost::json::value& v, const boost::json::storage_ptr& sp);

template <bool kToSnake>
boost::json::object convert_object(const boost::json::object& o, const boost::json::storage_ptr& sp) {
  boost::json::object out(sp);
  out.reserve(o.size());
  std::string buf;
  for (const auto& kv : o) {
    std::string_view key = kv.key();
    if (kToSnake ? needs_snake(key) : needs_camel(key)) {
      buf.clear();
      if constexpr (kToSnake) append_snake(buf, key); else append_camel(buf, key);
      // The view now points into buf, which holds until the next key clears it; emplace copies the
      // text before then.
      key = buf;
    }
    // emplace keeps the first of two keys that end up equal: with a_b then aB, the camelCase copy
    // holds the value of a_b.
    out.emplace(key, convert<kToSnake>(kv.value(), sp));
  }
  return out;
}

template <bool kToSnake>
boost::json::value convert(const boost::json::value& v, const boost::json::storage_ptr& sp) {
  if (const auto* o = v.if_object()) return convert_object<kToSnake>(*o, sp);
  if (const auto* a = v.if_array()) {
    boost::json::array out(sp);
    out.reserve(a->size());
    for (const auto& x : *a) out.push_back(convert<kToSnake>(x, sp));
    return out;
  }
  // Passing sp here, and to each object and array above, puts the whole copy in one memory
  // resource, so finished parts are moved into their parents rather than copied again.
  return boost::json::value(v, sp);
}

void append_camel_value(std::string& out, const boost::json::value& v);

void append_camel_object(std::string& out, const boost::json::object& o) {
  out.push_back('{');
  bool first = true;
  std::string buf;
  for (const auto& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    std::string_view key = kv.key();
    if (needs_camel(key)) {
      buf.clear();
      append_camel(buf, key);
      key = buf;
    }
    ocpp_cs::append_json_string(out, key, ocpp_cs::kCompactJson.ascii_only);
    out.push_back(':');
    append_camel_value(out, kv.value());
  }
  out.push_back('}');
}

void append_camel_value(std::string& out, const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    append_camel_object(out, *o);
  } else if (const auto* a = v.if_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(',');
      append_camel_value(out, (*a)[i]);
    }
    out.push_back(']');
  } else {
    ocpp_cs::append_json(out, v, ocpp_cs::kCompactJson);
  }
}

}  // namespace

void append_snake_case(std::string& out, std::string_view name) { append_snake(out, name); }

std::string camel_to_snake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  append_snake(out, name);
  return out;
}

std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  append_camel(out, name);
  return out;
}

boost::json::object to_snake_case(const boost::json::object& o, boost::json::storage_ptr sp) {
  return convert_object<true>(o, sp);
}
boost::json::object to_camel_case(const boost::json::object& o) { return convert_object<false>(o, {}); }
boost::json::value to_snake_case(const boost::json::value& v) { return convert<true>(v, {}); }
boost::json::value to_camel_case(const boost::json::value& v) { return convert<false>(v, {}); }

void append_camel_json(std::string& out, const boost::json::object& o) { append_camel_object(out, o); }

}  // namespace ocpp
