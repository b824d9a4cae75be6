#pragma once
// The typed reading of every OCPP 1.6 message behind one signature, so that a test or a fuzz
// harness can hold it beside SchemaRegistry::check for any action named at run time.
// Header-only: the fuzz harnesses use it without the test support library.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocpp/messages.hpp"
#include "ocpp/schema_registry.hpp"

namespace typed_judge {

using ocpp::messages::Form;
using ocpp::messages::Keys;

struct Outcome {
  std::optional<ocpp::SchemaViolation> violation;
  // When read: the message written back under the form's key naming, and whether that text reads
  // back (in the same form) into an equal message.
  std::string written;
  bool reads_back = false;
};

using Judge = Outcome (*)(const boost::json::value& payload, Form form);

inline Keys keys_of(Form form) { return form == Form::wire ? Keys::camel : Keys::snake; }

template <class Message>
Outcome judge(const boost::json::value& payload, Form form) {
  Outcome out;
  Message message;
  out.violation = read(payload, message, form);
  if (out.violation) return out;
  out.written = ocpp::messages::to_json_text(message, keys_of(form));
  boost::system::error_code ec;
  const boost::json::value again_doc = boost::json::parse(out.written, ec);
  Message again;
  out.reads_back = !ec && !read(again_doc, again, form) && again == message;
  return out;
}

struct Entry {
  std::string_view action;
  Judge request;
  Judge confirmation;
};

inline const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
    boost::mp11::mp_for_each<ocpp::messages::Actions>([&](auto action) {
      using Action = decltype(action);
      v.push_back({Action::name, &judge<typename Action::Request>, &judge<typename Action::Confirmation>});
    });
    return v;
  }();
  return all;
}

inline const Entry* find(std::string_view action) {
  for (const auto& e : entries())
    if (e.action == action) return &e;
  return nullptr;
}

// Whether a message written from its typed form says what `original` said: the same members in
// any order, numbers by value (a number field read from 16 is written 16.0), texts equal. A text
// that holds a NUL is what the validator reads before it, and an enumeration member read from it
// is written as that part alone.
inline bool same_json(const boost::json::value& written, const boost::json::value& original) {
  if (written.is_number() && original.is_number())
    return written.to_number<double>() == original.to_number<double>();
  if (written.kind() != original.kind()) return false;
  if (const auto* o = original.if_object()) {
    const auto& w = written.get_object();
    if (w.size() != o->size()) return false;
    for (const auto& kv : *o) {
      const auto* x = w.if_contains(kv.key());
      if (!x || !same_json(*x, kv.value())) return false;
    }
    return true;
  }
  if (const auto* a = original.if_array()) {
    const auto& w = written.get_array();
    if (w.size() != a->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!same_json(w[i], (*a)[i])) return false;
    return true;
  }
  if (const auto* s = original.if_string()) {
    const std::string_view o(*s), w(written.get_string());
    return w == o || (o.find('\0') != std::string_view::npos && w == o.substr(0, o.find('\0')));
  }
  return written == original;
}

}  // namespace typed_judge
