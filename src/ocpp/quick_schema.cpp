/*
 * Turns a prepared schema into a tree of plain nodes once, then walks JSON values against that
 * tree without building error messages. compile hands the document to a builder, which gives up on
 * the whole schema at the first thing it cannot judge; accepts follows the finished nodes
 * recursively. Nodes live in the QuickSchema's deque and point at each other by raw pointer, so
 * they last as long as the object that owns them. They copy the names and limits they need, so the
 * schema document may go once compile returns.
 */
#include "ocpp/quick_schema.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "ocpp/formats.hpp"

namespace ocpp {

namespace json = boost::json;

namespace {
// One bit per JSON Schema type name, so a list of types folds into a single mask: integer with
// null gives 8 + 64 = 72.
enum TypeBit : unsigned {
  kObject = 1u << 0,
  kArray = 1u << 1,
  kString = 1u << 2,
  kInteger = 1u << 3,
  kNumber = 1u << 4,
  kBoolean = 1u << 5,
  kNull = 1u << 6,
};

std::optional<unsigned> type_bit(std::string_view name) {
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  if (name == "number") return kNumber;
  if (name == "boolean") return kBoolean;
  if (name == "null") return kNull;
  return std::nullopt;
}

// Keywords that never change a verdict.
bool is_annotation(std::string_view key) {
  return key == "title" || key == "description" || key == "javaType" || key == "$comment" ||
         key == "comment" || key == "default" || key == "examples";
}
}  // namespace

// The keywords of one subschema in checked form. An optional left empty, or a null items, means
// the keyword was absent and nothing is checked for it.
struct QuickSchema::Node {
  unsigned types = 0;  // 0: any type
  struct Property {
    std::string name;
    const Node* schema;
    bool required = false;
  };
  std::vector<Property> properties;
  std::vector<std::string> required;
  // The required names split once: those among the properties are counted while the object's
  // keys are matched anyway, only the others are looked up.
  std::size_t required_properties = 0;
  std::vector<std::string> required_elsewhere;
  bool closed = false;  // additionalProperties: false
  // Kept apart from the list so that an empty enum refuses every value instead of counting as no
  // enum.
  bool has_enum = false;
  std::vector<std::string> enum_strings;
  std::optional<std::size_t> max_length;
  std::optional<std::size_t> min_items;
  std::optional<double> multiple_of;
  std::optional<double> minimum, maximum;
  bool date_time = false;
  const Node* items = nullptr;
  const Node* ref = nullptr;  // a $ref node stands for its target alone
};

// Lives only during compile. A nullptr from any step travels up through its callers, so a
// half-built tree is never used.
struct QuickSchemaBuilder {
  using Node = QuickSchema::Node;
  QuickSchema& out;
  const json::object* definitions = nullptr;
  std::map<std::string, Node*, std::less<>> resolved;

  // A deque does not move its elements when it grows at the end, so the pointers given out here
  // stay good while more nodes are added.
  Node* fresh() { return &out.nodes_.emplace_back(); }

  // nullptr: a keyword or form this check does not judge.
  const Node* build(const json::value& schema, bool root) {
    const auto* o = schema.if_object();
    if (!o) return nullptr;
    Node* n = fresh();
    if (const auto* ref = o->if_contains("$ref")) {
      // Constraints beside $ref would be lost, since accepts jumps straight to the target; a
      // schema that has one is declined.
      for (const auto& kv : *o)
        if (kv.key() != "$ref" && !is_annotation(kv.key())) return nullptr;
      if (!ref->is_string()) return nullptr;
      n->ref = resolve(ref->get_string());
      return n->ref ? n : nullptr;
    }
    for (const auto& kv : *o) {
      const std::string_view key = kv.key();
      const json::value& v = kv.value();
      if (is_annotation(key)) continue;
      if (key == "$schema" || key == "$id" || key == "id" || key == "definitions") {
        if (!root) return nullptr;  // a nested base URI or definitions table would move $ref
        continue;
      }
      if (key == "type") {
        if (!add_types(*n, v)) return nullptr;
      } else if (key == "properties") {
        const auto* props = v.if_object();
        if (!props) return nullptr;
        for (const auto& p : *props) {
          const Node* child = build(p.value(), false);
          if (!child) return nullptr;
          n->properties.push_back(Node::Property{std::string(p.key()), child});
        }
      } else if (key == "required") {
        const auto* names = v.if_array();
        if (!names) return nullptr;
        for (const auto& r : *names) {
          if (!r.is_string()) return nullptr;
          n->required.emplace_back(r.get_string());
        }
      } else if (key == "additionalProperties") {
        // A schema as the value, which would judge the extra members, is declined; true is the
        // same as leaving the keyword out.
        if (!v.is_bool()) return nullptr;
        n->closed = !v.get_bool();
      } else if (key == "enum") {
        const auto* values = v.if_array();
        if (!values) return nullptr;
        n->has_enum = true;
        for (const auto& e : *values) {
          if (!e.is_string()) return nullptr;
          n->enum_strings.emplace_back(e.get_string());
        }
      } else if (key == "maxLength") {
        if (!v.is_int64() || v.get_int64() < 0) return nullptr;
        n->max_length = static_cast<std::size_t>(v.get_int64());
      } else if (key == "minItems") {
        if (!v.is_int64() || v.get_int64() < 0) return nullptr;
        n->min_items = static_cast<std::size_t>(v.get_int64());
      } else if (key == "x-ocpp-multipleOf") {
        if (!v.is_number() || !(v.to_number<double>() > 0)) return nullptr;
        n->multiple_of = v.to_number<double>();
      } else if (key == "minimum" || key == "maximum") {
        if (!v.is_number()) return nullptr;
        (key == "minimum" ? n->minimum : n->maximum) = v.to_number<double>();
      } else if (key == "x-ocpp-format") {
        // The value is not read: prepare in schema_registry.cpp adds this key for date-time alone.
        n->date_time = true;
      } else if (key == "items") {
        n->items = build(v, false);
        if (!n->items) return nullptr;
      } else {
        return nullptr;
      }
    }
    // Done after the loop because required may come before properties in the document. With
    // properties a and b and required a and c, a is flagged, required_properties is 1 and c goes
    // to required_elsewhere. Counting over the properties also keeps a name listed twice in
    // required from being counted twice.
    for (auto& p : n->properties) {
      p.required = std::find(n->required.begin(), n->required.end(), p.name) != n->required.end();
      if (p.required) ++n->required_properties;
    }
    for (const auto& r : n->required) {
      const bool declared = std::any_of(n->properties.begin(), n->properties.end(),
                                        [&](const Node::Property& p) { return p.name == r; });
      if (!declared) n->required_elsewhere.push_back(r);
    }
    return n;
  }

  bool add_types(Node& n, const json::value& v) {
    if (const auto* s = v.if_string()) {
      auto bit = type_bit(*s);
      if (!bit) return false;
      n.types |= *bit;
      return true;
    }
    const auto* list = v.if_array();
    // An empty list would leave the mask at 0, which means any type.
    if (!list || list->empty()) return false;
    for (const auto& t : *list)
      if (!t.is_string() || !add_types(n, t)) return false;
    return true;
  }

  const Node* resolve(std::string_view ref) {
    constexpr std::string_view kPrefix = "#/definitions/";
    if (!ref.starts_with(kPrefix) || !definitions) return nullptr;
    const std::string_view name = ref.substr(kPrefix.size());
    // Names with these characters need JSON Pointer or percent decoding, or point deeper than one
    // definition.
    if (name.find_first_of("/~%") != std::string_view::npos) return nullptr;
    if (auto it = resolved.find(name); it != resolved.end()) return it->second;
    const json::value* target = definitions->if_contains(name);
    if (!target) return nullptr;
    // Placeholder first, so a definition that refers to itself ends the recursion.
    Node* alias = fresh();
    resolved.emplace(std::string(name), alias);
    // On failure the alias is left without a target; the nullptr makes compile drop the whole tree
    // with it.
    const Node* body = build(*target, false);
    if (!body) return nullptr;
    // Filled in last: references met while the body was being built already hold the alias and
    // reach the body through it.
    alias->ref = body;
    return alias;
  }
};

QuickSchema::QuickSchema() = default;
QuickSchema::~QuickSchema() = default;

std::unique_ptr<QuickSchema> QuickSchema::compile(const json::value& schema) {
  auto q = std::unique_ptr<QuickSchema>(new QuickSchema());
  QuickSchemaBuilder b{*q, nullptr, {}};
  if (const auto* o = schema.if_object())
    if (const auto* d = o->if_contains("definitions")) {
      b.definitions = d->if_object();
      if (!b.definitions) return nullptr;
    }
  q->root_ = b.build(schema, true);
  if (!q->root_) return nullptr;
  return q;
}

namespace {
// An int64 fits integer as well as number, while a double fits number alone.
bool matches_type(unsigned types, const json::value& v) {
  if (types == 0) return true;
  switch (v.kind()) {
    case json::kind::object: return types & kObject;
    case json::kind::array: return types & kArray;
    case json::kind::string: return types & kString;
    case json::kind::int64: return types & (kInteger | kNumber);
    case json::kind::double_: return types & kNumber;  // 5.0 as an integer: the full check decides
    case json::kind::bool_: return types & kBoolean;
    case json::kind::null: return types & kNull;
    default: return false;  // uint64 beyond int64: the full check decides
  }
}
}  // namespace

// A false result is not a refusal but leaves the value undecided. Limits are tried by the value's
// kind, so a maxLength has no effect on a number, as JSON Schema defines it.
bool QuickSchema::accepts(const json::value& v) const {
  struct Walk {
    static bool node(const Node* n, const json::value& v) {
      while (n->ref) n = n->ref;
      if (!matches_type(n->types, v)) return false;
      // The builder takes only string enums, so a value of another kind cannot match, even when no
      // type is given.
      if (n->has_enum) {
        const auto* s = v.if_string();
        if (!s) return false;
        bool found = false;
        for (const auto& e : n->enum_strings)
          if (e == std::string_view(*s)) {
            found = true;
            break;
          }
        if (!found) return false;
      }
      switch (v.kind()) {
        case json::kind::object: return object(n, v.get_object());
        case json::kind::array: {
          const auto& a = v.get_array();
          if (n->min_items && a.size() < *n->min_items) return false;
          if (n->items)
            for (const auto& x : a)
              if (!node(n->items, x)) return false;
          return true;
        }
        // With max_length 20, eleven two-byte characters make 22 bytes and are declined here,
        // though 11 characters are within the limit.
        case json::kind::string: {
          const auto& s = v.get_string();
          // Bytes bound characters from above; a longer byte count is left to the full check.
          if (n->max_length && s.size() > *n->max_length) return false;
          if (n->date_time && !is_rfc3339_date_time(s)) return false;
          return true;
        }
        case json::kind::int64:
        case json::kind::double_: {
          const double x = v.to_number<double>();
          if ((n->minimum && x < *n->minimum) || (n->maximum && x > *n->maximum)) return false;
          return !n->multiple_of || is_multiple_of(x, *n->multiple_of);
        }
        default: return true;
      }
    }

    static bool object(const Node* n, const json::object& o) {
      for (const auto& r : n->required_elsewhere)
        if (!o.contains(r)) return false;
      std::size_t required_seen = 0;  // the object's keys are distinct
      for (const auto& kv : o) {
        const Node::Property* match = nullptr;
        for (const auto& p : n->properties)
          if (p.name == std::string_view(kv.key())) {
            match = &p;
            break;
          }
        if (!match) {
          if (n->closed) return false;
          continue;
        }
        if (match->required) ++required_seen;
        if (!node(match->schema, kv.value())) return false;
      }
      // Each required property adds at most one, so reaching required_properties means that none
      // is missing, with no separate lookup per name.
      return required_seen == n->required_properties;
    }
  };
  return Walk::node(root_, v);
}

}  // namespace ocpp
