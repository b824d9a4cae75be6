/*
 * Produces test documents from JSON schemas. sample() recurses through a schema and builds a value
 * for it, with either all properties or just the required ones. damaged() takes a document and
 * hands the visitor variants of it: values swapped for others, fields left out or added, arrays
 * emptied or doubled up.
 */
#include "support/schema_samples.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace schema_samples {

namespace json = boost::json;

// `root` is the whole schema and stays the same through the recursion, since references are looked
// up there. A definition that contains itself through included properties would never end.
json::value sample(const json::value& schema, const json::object& root, bool all) {
  const auto& o = schema.as_object();
  if (const auto* ref = o.if_contains("$ref")) {
    std::string_view name = ref->as_string();
    // "#/definitions/Foo" becomes "Foo"; references must have this form, and at() throws for an
    // unknown name.
    name.remove_prefix(std::string_view("#/definitions/").size());
    return sample(root.at("definitions").at(name), root, all);
  }
  if (const auto* e = o.if_contains("enum")) return e->as_array().back();
  std::string_view type = o.contains("type") ? std::string_view(o.at("type").as_string()) : "object";
  if (type == "object") {
    json::object out;
    const auto* props = o.if_contains("properties");
    const auto* req = o.if_contains("required");
    if (props)
      for (const auto& kv : props->as_object()) {
        bool required = false;
        if (req)
          for (const auto& r : req->as_array()) required = required || r.as_string() == kv.key();
        if (all || required) out[kv.key()] = sample(kv.value(), root, all);
      }
    return out;
  }
  if (type == "array") {
    json::array a;
    a.push_back(sample(o.at("items"), root, all));
    return a;
  }
  if (type == "string") {
    if (o.contains("format")) return "2024-05-01T10:00:00.5+02:00";
    // Three characters, so that it fits any maxLength from 3 up.
    return o.contains("maxLength") ? "idX" : "some text";
  }
  if (type == "integer") return 3;
  // 16.3 has one decimal place, which suits a multipleOf of 0.1.
  if (type == "number") return o.contains("multipleOf") ? 16.3 : 2.5;
  if (type == "boolean") return true;
  return nullptr;
}

// For {"a": 1} and no extras this makes 36 visits: 17 replacements of the root, 17 of a, one
// without a and one with an added field. A replacement may equal the original or still be valid,
// so visitors can't expect each document to be rejected. They get a reference to the working copy
// and must copy what they keep.
void damaged(const json::value& doc, const std::function<void(const json::value&)>& visit,
             std::span<const json::value> extra) {
  const json::value replacements[] = {
      json::value(1), json::value(-7), json::value(5.0), json::value(16.35), json::value(1e300),
      json::value(std::uint64_t(18446744073709551615ull)), json::value(""), json::value("x"),
      json::value(std::string(600, 'a')), json::value("Accepted"), json::value("2024-02-30T00:00:00Z"),
      json::value("2024-05-01T10:00:00"), json::value("\xc3\xa9\xc3\xa9\xc3\xa9"), json::value(true),
      json::value(nullptr), json::value(json::object()), json::value(json::array())};
  // Paths are lists of steps: a key or an index.
  std::function<void(json::value&, const std::function<void()>&)> walk =
      [&](json::value& here, const std::function<void()>& emit) {
        const json::value saved = here;
        for (const auto& r : replacements) {
          here = r;
          emit();
        }
        for (const auto& r : extra) {
          here = r;
          emit();
        }
        here = saved;
        if (auto* o = here.if_object()) {
          for (auto& kv : *o) walk(kv.value(), emit);
          // Collected first, because erasing and re-adding fields would upset a loop over the
          // object itself.
          std::vector<std::string> keys;
          for (const auto& kv : *o) keys.emplace_back(kv.key());
          for (const auto& k : keys) {  // each field left out
            json::value gone = o->at(k);
            o->erase(k);
            emit();
            (*o)[k] = gone;
          }
          (*o)["unexpectedField"] = 1;
          emit();
          o->erase("unexpectedField");
        } else if (auto* a = here.if_array()) {
          for (auto& x : *a) walk(x, emit);
          // [7, 8] is shown as [] and then as [7, 7]; an empty array gives [] and [null, null].
          json::value first = a->empty() ? json::value(nullptr) : (*a)[0];
          a->clear();
          emit();
          a->push_back(first);
          a->push_back(first);
          emit();
          a->clear();
          a->push_back(first);
        }
      };
  json::value copy = doc;
  // Whatever the depth of the change, the visitor gets the document from its root.
  walk(copy, [&] { visit(copy); });
}

}  // namespace schema_samples
