/*
 * Compiles the OCPP JSON schemas once and judges payloads against them. The constructor parses
 * each source text and passes it through compile three times, where prepare rewrites keywords and
 * names before a quick checker and a valijson schema are built from the same document. The results
 * are grouped by action, and find hands out pointers to those groups. A validity check asks the
 * quick checker first and valijson after it; check then runs valijson again to word a refusal. The
 * functions here change nothing after construction, so those pointers last as long as the
 * registry.
 */
#include "ocpp/schema_registry.hpp"

#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <valijson/adapters/boost_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <cmath>
#include <stdexcept>

#include "ocpp/naming.hpp"
#include "ocpp/quick_schema.hpp"
#include "ocpp/schemas.hpp"

namespace ocpp {
namespace {

// valijson's own "format" check builds a std::regex for every string it checks, and its
// "multipleOf" check fails decimals such as 100.3 / 0.1 on binary rounding. Both keywords are
// renamed before parsing and served by the constraints below.
constexpr std::string_view kFormatKey = "x-ocpp-format";
// quick_schema.cpp spells both renamed keys as literals. Changing one only here makes
// QuickSchema::compile decline the schemas that carry it, so their payloads all take the slower
// full check.
constexpr std::string_view kMultipleOfKey = "x-ocpp-multipleOf";

class DateTimeConstraint : public valijson::constraints::PolyConstraint {
 public:
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;  // the "type" keyword judges other kinds
    if (is_rfc3339_date_time(target.getString())) return true;
    if (results) results->pushError(context, "String should be a valid date-time");
    return false;
  }

 private:
  // valijson copies a constraint into memory it allocates itself, sized by sizeOf; both overrides
  // must name this very class, or the copy would be of the wrong type or overrun its space.
  Constraint* cloneInto(void* p) const override { return new (p) DateTimeConstraint(*this); }
  std::size_t sizeOf() const override { return sizeof(DateTimeConstraint); }
};

// Uses the same is_multiple_of as QuickSchema::accepts, so the two checks agree on a number.
class MultipleOfConstraint : public valijson::constraints::PolyConstraint {
 public:
  explicit MultipleOfConstraint(double divisor) : divisor_(divisor) {}
  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    double d;
    if (target.isInteger()) {
      d = static_cast<double>(target.getInteger());
    } else if (target.isDouble()) {
      d = target.getDouble();
    } else {
      return true;
    }
    if (is_multiple_of(d, divisor_)) return true;
    if (results) results->pushError(context, "Value should be a multiple of " + std::to_string(divisor_));
    return false;
  }

 private:
  Constraint* cloneInto(void* p) const override { return new (p) MultipleOfConstraint(*this); }
  std::size_t sizeOf() const override { return sizeof(MultipleOfConstraint); }
  double divisor_;
};

struct FormatBuilder : valijson::ConstraintBuilder {
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter&) const override {
    return new DateTimeConstraint();
  }
};

struct MultipleOfBuilder : valijson::ConstraintBuilder {
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& v) const override {
    double d = 0;
    if (!v.asDouble(d) || !(d > 0)) throw std::runtime_error("multipleOf needs a positive number");
    return new MultipleOfConstraint(d);
  }
};

// Prepares one (sub)schema in place: renames the two keywords above and, for the snake_case copy,
// the property names in "properties" and "required".
// `formats`: whether the date-time format is checked (in what the system writes).
void prepare(boost::json::value& node, bool snake, bool formats);

// The keys of this map are names chosen by the schema, not keywords, so they must not go through
// prepare: a property called format or required would otherwise be taken for the keyword.
// rename_keys is false for definitions, whose names $ref still points to.
void prepare_schema_map(boost::json::value& node, bool snake, bool formats, bool rename_keys) {
  auto* o = node.if_object();
  if (!o) return;
  if (!rename_keys) {
    for (auto& kv : *o) prepare(kv.value(), snake, formats);
    return;
  }
  boost::json::object renamed;
  for (auto& kv : *o) {
    prepare(kv.value(), snake, formats);
    renamed.emplace(camel_to_snake(kv.key()), std::move(kv.value()));
  }
  *o = std::move(renamed);
}

// Rebuilds the object instead of editing it, which keeps the key order while some keys change. A
// keyword not named below is moved over untouched, so enum texts and defaults keep their spelling
// in each form.
void prepare(boost::json::value& node, bool snake, bool formats) {
  auto* o = node.if_object();
  if (!o) {
    if (auto* a = node.if_array())
      for (auto& x : *a) prepare(x, snake, formats);
    return;
  }
  boost::json::object out;
  for (auto& kv : *o) {
    std::string_view key = kv.key();
    boost::json::value& v = kv.value();
    if (key == "properties") {
      prepare_schema_map(v, snake, formats, snake);
    } else if (key == "definitions" || key == "patternProperties") {
      prepare_schema_map(v, snake, formats, false);
    } else if (key == "items" || key == "additionalProperties" || key == "not" ||
               key == "allOf" || key == "anyOf" || key == "oneOf") {
      prepare(v, snake, formats);
    } else if (key == "required" && snake && v.is_array()) {
      // These must be renamed together with the properties, or the snake_case forms would demand
      // connectorId while the payload carries connector_id.
      for (auto& r : v.as_array())
        if (r.is_string()) r = camel_to_snake(r.as_string());
    } else if (key == "format") {
      // Only date-time is checked, and only in what we send: a charge point's odd timestamp is
      // the handler's to judge (it answers a CALLERROR), not a reason to drop the connection.
      // Other formats ("uri") are annotations, as JSON Schema allows.
      if (formats && v.is_string() && v.as_string() == "date-time") out.emplace(kFormatKey, true);
      continue;
    } else if (key == "multipleOf") {
      out.emplace(kMultipleOfKey, std::move(v));
      continue;
    }
    out.emplace(key, std::move(v));
  }
  // OCPP's integers are 32 bits wide, but the published schemas leave them unbounded: without the
  // bounds a connectorId of 4294967297 would pass and be read as connector 1.
  if (const auto* t = out.if_contains("type"); t && t->is_string() && t->get_string() == "integer") {
    // A bound the schema sets itself is kept. Otherwise the range becomes -2147483648 to
    // 2147483647, which refuses 4294967297.
    if (!out.contains("minimum")) out.emplace("minimum", std::numeric_limits<std::int32_t>::min());
    if (!out.contains("maximum")) out.emplace("maximum", std::numeric_limits<std::int32_t>::max());
  }
  *o = std::move(out);
}

std::unique_ptr<CompiledSchema> compile(std::string_view stem, boost::json::value doc, bool snake, bool formats) {
  // Stands when $schema is absent, is not a string or names draft-04; any other text selects
  // draft-07.
  auto version = valijson::SchemaParser::kDraft4;
  if (const auto* o = doc.if_object())
    if (auto it = o->find("$schema"); it != o->end() && it->value().is_string() &&
                                      it->value().as_string().find("draft-04") ==
                                          boost::json::string::npos)
      version = valijson::SchemaParser::kDraft7;  // the published schemas declare draft-07
  // Must come before both compilations below: QuickSchema declines a plain format or multipleOf,
  // and the two builders are registered under the renamed keys.
  prepare(doc, snake, formats);
  auto quick = QuickSchema::compile(doc);
  valijson::SchemaParser parser(version);
  parser.addConstraintBuilder(std::string(kFormatKey), new FormatBuilder());
  parser.addConstraintBuilder(std::string(kMultipleOfKey), new MultipleOfBuilder());
  auto schema = std::make_unique<valijson::Schema>();
  try {
    parser.populateSchema(valijson::adapters::BoostJsonAdapter(doc), *schema);
  } catch (const std::exception& e) {
    throw std::runtime_error("OCPP schema " + std::string(stem) + " unusable: " + e.what());
  }
  return std::make_unique<CompiledSchema>(std::move(schema), std::move(quick));
}

// Sorts by how valijson's message begins, so a change of wording there would send the error to the
// last line. The texts of the two constraints above match none of the three and get
// PropertyConstraintViolation.
std::string_view violation_code(const std::string& description) {
  auto starts = [&](std::string_view p) { return description.compare(0, p.size(), p) == 0; };
  // OCPP 1.6 itself spells this code with a single r, so the spelling must stay.
  if (starts("Missing required property")) return "OccurenceConstraintViolation";
  if (starts("Value type not permitted")) return "TypeConstraintViolation";
  if (starts("Object contains a property that could not be validated")) return "FormationViolation";
  return "PropertyConstraintViolation";
}

}  // namespace

CompiledSchema::CompiledSchema(std::unique_ptr<valijson::Schema> s, std::unique_ptr<QuickSchema> quick)
    : schema_(std::move(s)), quick_(std::move(quick)) {}
CompiledSchema::~CompiledSchema() = default;

SchemaRegistry::SchemaRegistry(
    const std::vector<std::pair<std::string_view, std::string_view>>& sources) {
  constexpr std::string_view kResponse = "Response";
  for (const auto& [stem, text] : sources) {
    boost::json::value doc;
    try {
      doc = boost::json::parse(text);
    } catch (const std::exception& e) {
      throw std::runtime_error("OCPP schema " + std::string(stem) + " is not JSON: " + e.what());
    }
    // BootNotificationResponse gives the action BootNotification and its response half;
    // BootNotification alone gives the request half. Either may come first, as actions_ creates
    // the entry on demand.
    bool response = stem.size() > kResponse.size() && stem.ends_with(kResponse);
    std::string action(response ? stem.substr(0, stem.size() - kResponse.size()) : stem);
    auto& entry = actions_[action];
    entry.action = action;
    // wire keeps the camelCase names and received has snake_case ones; neither checks date-times.
    // snake has snake_case names and does check them.
    auto wire = compile(stem, doc, false, false);
    auto received = compile(stem, doc, true, false);
    auto snake = compile(stem, std::move(doc), true, true);
    (response ? entry.response_wire : entry.request_wire) = wire.get();
    (response ? entry.response_snake : entry.request_snake) = snake.get();
    (response ? entry.response_received : entry.request_received) = received.get();
    // compiled_ owns the schemas while the entries hold plain pointers; moving a unique_ptr does
    // not move the schema it points to.
    compiled_.push_back(std::move(wire));
    compiled_.push_back(std::move(snake));
    compiled_.push_back(std::move(received));
  }
  // An action needs both halves. The three forms of a half are set together, so testing the wire
  // form speaks for the others.
  for (auto it = actions_.begin(); it != actions_.end();) {
    const auto& e = it->second;
    if (!e.request_wire || !e.response_wire) it = actions_.erase(it); else ++it;
  }
  // Numbered after the erasing, so the indexes run from 0 without gaps.
  std::size_t index = 0;
  for (auto& [name, e] : actions_) e.index = index++;
}

SchemaRegistry::~SchemaRegistry() = default;

// Built on the first call, with concurrent first callers waiting for it; if a schema is unusable
// the exception reaches the caller and the next call tries again.
const SchemaRegistry& SchemaRegistry::instance() {
  static const SchemaRegistry registry([] {
    auto all = schemas::all();
    return std::vector<std::pair<std::string_view, std::string_view>>(all.begin(), all.end());
  }());
  return registry;
}

const ActionSchemas* SchemaRegistry::find(std::string_view action) const {
  auto it = actions_.find(action);
  return it == actions_.end() ? nullptr : &it->second;
}

bool SchemaRegistry::is_valid(const CompiledSchema& schema, const boost::json::value& v) {
  if (schema.quick() && schema.quick()->accepts(v)) return true;
  return is_valid_full(schema, v);
}

bool SchemaRegistry::is_valid_full(const CompiledSchema& schema, const boost::json::value& v) {
  valijson::Validator validator;
  return validator.validate(schema.get(), valijson::adapters::BoostJsonAdapter(v), nullptr);
}

std::optional<SchemaViolation> SchemaRegistry::check(const CompiledSchema& schema,
                                                     const boost::json::value& v) {
  if (is_valid(schema, v)) return std::nullopt;
  // The verdict above collected no errors, so a refused value is validated once more to get them;
  // accepted values do not pay for this.
  valijson::Validator validator;
  valijson::ValidationResults results;
  validator.validate(schema.get(), valijson::adapters::BoostJsonAdapter(v), &results);
  valijson::ValidationResults::Error first;
  if (!results.popError(first)) return SchemaViolation{"FormationViolation", "invalid"};
  std::string where;
  for (const auto& c : first.context) {
    if (!where.empty()) where += ' ';
    where += c;
  }
  return SchemaViolation{violation_code(first.description), where + ": " + first.description};
}

}  // namespace ocpp
