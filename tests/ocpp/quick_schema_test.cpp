// The fast acceptance check against the general validator, over every OCPP 1.6 schema: a message
// built to fit each schema, and many damaged copies of it. The fast check may decline what is
// valid (the general validator then decides), but must never accept what the validator rejects.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>

#include "ocpp/naming.hpp"
#include "ocpp/quick_schema.hpp"
#include "ocpp/schema_registry.hpp"
#include "ocpp/schemas.hpp"

namespace json = boost::json;
using ocpp::CompiledSchema;
using ocpp::SchemaRegistry;

namespace {

// A message that fits `schema` (the published camelCase form); `all` includes optional fields.
json::value sample(const json::value& schema, const json::object& root, bool all) {
  const auto& o = schema.as_object();
  if (const auto* ref = o.if_contains("$ref")) {
    std::string_view name = ref->as_string();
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
    return o.contains("maxLength") ? "idX" : "some text";
  }
  if (type == "integer") return 3;
  if (type == "number") return o.contains("multipleOf") ? 16.3 : 2.5;
  if (type == "boolean") return true;
  return nullptr;
}

// Calls `visit` with copies of `doc` in which one place has been damaged.
void damaged(const json::value& doc, const std::function<void(const json::value&)>& visit) {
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
        here = saved;
        if (auto* o = here.if_object()) {
          for (auto& kv : *o) walk(kv.value(), emit);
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
  walk(copy, [&] { visit(copy); });
}

struct Counts {
  int checked = 0, declined = 0;
};

void compare(const CompiledSchema& schema, const json::value& valid, const std::string& what, Counts& counts) {
  ASSERT_NE(schema.quick(), nullptr) << what << ": every OCPP schema should have the fast check";
  EXPECT_TRUE(SchemaRegistry::is_valid_full(schema, valid)) << what << " sample " << json::serialize(valid);
  EXPECT_TRUE(schema.quick()->accepts(valid)) << what << " sample " << json::serialize(valid);
  damaged(valid, [&](const json::value& v) {
    ++counts.checked;
    const bool full = SchemaRegistry::is_valid_full(schema, v);
    const bool quick = schema.quick()->accepts(v);
    if (quick) {
      EXPECT_TRUE(full) << what << ": fast check accepted " << json::serialize(v);
    }
    if (full && !quick) ++counts.declined;
  });
}

TEST(QuickSchema, NeverAcceptsWhatTheValidatorRejects) {
  Counts counts;
  for (const auto& [stem, text] : ocpp::schemas::all()) {
    const json::value doc = json::parse(text);
    const auto& root = doc.as_object();
    std::string_view name = stem;
    const bool response = name.ends_with("Response");
    if (response) name.remove_suffix(std::string_view("Response").size());
    const auto* s = SchemaRegistry::instance().find(name);
    if (!s) continue;  // a schema without its pair is not served
    for (bool all : {false, true}) {
      const json::value wire = sample(doc, root, all);
      const std::string what = std::string(stem) + (all ? " (all fields)" : " (required fields)");
      compare(response ? *s->response_wire : *s->request_wire, wire, what + " camelCase", counts);
      const json::value snake = ocpp::to_snake_case(wire);
      compare(response ? *s->response_snake : *s->request_snake, snake, what + " snake_case", counts);
    }
  }
  EXPECT_GT(counts.checked, 10000);
  // Declining is allowed but should stay the exception (5.0 as an integer, long non-ASCII texts).
  EXPECT_LT(counts.declined * 20, counts.checked) << counts.declined << " of " << counts.checked;
}

TEST(QuickSchema, DeclinesKeywordsItDoesNotJudge) {
  for (const char* schema : {R"({"type":"string","pattern":"^a"})", R"({"anyOf":[{"type":"string"}]})",
                             R"({"type":"object","additionalProperties":{"type":"string"}})",
                             R"({"$ref":"http://example.com/x"})"}) {
    EXPECT_EQ(ocpp::QuickSchema::compile(json::parse(schema)), nullptr) << schema;
  }
  auto q = ocpp::QuickSchema::compile(json::parse(R"({"type":"integer"})"));
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->accepts(json::value(5)));
  EXPECT_FALSE(q->accepts(json::value(5.0)));  // left to the general validator
}

TEST(QuickSchema, RequiredNamesDeclaredOrNot) {
  // "b" is required without being among the properties.
  auto q = ocpp::QuickSchema::compile(
      json::parse(R"({"type":"object","properties":{"a":{"type":"string"},"c":{"type":"string"}},"required":["a","b"]})"));
  ASSERT_NE(q, nullptr);
  const struct {
    const char* doc;
    bool accepted;
  } cases[] = {
      {R"({"a":"x","b":1})", true},         {R"({"b":1,"a":"x","c":"y"})", true},
      {R"({"a":"x"})", false},              {R"({"b":1})", false},
      {R"({"b":1,"c":"y"})", false},        {R"({})", false},
  };
  for (const auto& k : cases) EXPECT_EQ(q->accepts(json::parse(k.doc)), k.accepted) << k.doc;
}

}  // namespace
