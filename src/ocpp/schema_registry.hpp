#pragma once
// Every OCPP 1.6 schema compiled once per process; checking a message is then one tree walk.
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ocpp/formats.hpp"

namespace valijson {
class Schema;
}

namespace ocpp {

class QuickSchema;

// One compiled schema. Two copies exist of each published schema: one with the OCPP camelCase
// field names (messages as they travel) and one with their snake_case forms (payloads as the
// system builds them), so outgoing payloads are checked without renaming them first.
class CompiledSchema {
 public:
  CompiledSchema(std::unique_ptr<valijson::Schema> s, std::unique_ptr<QuickSchema> quick);
  ~CompiledSchema();
  const valijson::Schema& get() const { return *schema_; }
  // The fast acceptance check, or nullptr when the schema uses keywords it does not judge.
  const QuickSchema* quick() const { return quick_.get(); }

 private:
  std::unique_ptr<valijson::Schema> schema_;
  std::unique_ptr<QuickSchema> quick_;
};

struct ActionSchemas {
  std::string action;
  std::size_t index = 0;  // 0 to action_count() - 1: the action's row in tables kept per action
  const CompiledSchema* request_wire = nullptr;
  const CompiledSchema* response_wire = nullptr;
  const CompiledSchema* request_snake = nullptr;
  const CompiledSchema* response_snake = nullptr;
  // What a charge point sends, read with snake_case keys: judged exactly as the wire form is
  // (the snake_case forms above also check what the system itself writes, such as timestamps).
  const CompiledSchema* request_received = nullptr;
  const CompiledSchema* response_received = nullptr;
};

// What is wrong with a message, with the OCPP-J error code that fits it best.
struct SchemaViolation {
  std::string_view code;  // FormationViolation, OccurenceConstraintViolation, ...
  std::string message;    // where and what, e.g. "<root> [meterValue] [0]: Missing required ..."
};

class SchemaRegistry {
 public:
  // The process-wide registry, built on first use from the embedded schemas.
  static const SchemaRegistry& instance();

  // Builds from (file stem, schema text) pairs; throws std::runtime_error on an unusable schema.
  explicit SchemaRegistry(
      const std::vector<std::pair<std::string_view, std::string_view>>& sources);
  ~SchemaRegistry();
  SchemaRegistry(const SchemaRegistry&) = delete;
  SchemaRegistry& operator=(const SchemaRegistry&) = delete;

  // The schemas of an action ("BootNotification"), or nullptr for an action OCPP 1.6 lacks.
  const ActionSchemas* find(std::string_view action) const;
  std::size_t action_count() const { return actions_.size(); }

  static bool is_valid(const CompiledSchema& schema, const boost::json::value& v);
  // The general validator's verdict alone, without the fast acceptance check.
  static bool is_valid_full(const CompiledSchema& schema, const boost::json::value& v);
  // nullopt when `v` satisfies the schema.
  static std::optional<SchemaViolation> check(const CompiledSchema& schema,
                                              const boost::json::value& v);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::unique_ptr<CompiledSchema>> compiled_;
  std::unordered_map<std::string, ActionSchemas, Hash, std::equal_to<>> actions_;
};

}  // namespace ocpp
