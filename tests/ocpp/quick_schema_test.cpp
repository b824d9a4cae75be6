// The fast acceptance check against the general validator, over every OCPP 1.6 schema: a message
// built to fit each schema, and many damaged copies of it. The fast check may decline what is
// valid (the general validator then decides), but must never accept what the validator rejects.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "ocpp/naming.hpp"
#include "ocpp/quick_schema.hpp"
#include "ocpp/schema_registry.hpp"
#include "ocpp/schemas.hpp"
#include "support/schema_samples.hpp"

namespace json = boost::json;
using ocpp::CompiledSchema;
using ocpp::SchemaRegistry;
using schema_samples::damaged;
using schema_samples::sample;

namespace {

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
