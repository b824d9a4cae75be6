#pragma once
// A fast acceptance check for the small JSON Schema vocabulary of the OCPP 1.6 schemas (type,
// properties, required, additionalProperties, enum, maxLength, items, minItems, multipleOf,
// date-time, $ref into definitions). It only ever answers "certainly valid" or "ask the full
// validator": every keyword it does not know makes it decline, and every judgement it is unsure of
// (an integer written as 5.0, a string whose length in characters it would have to count) is left
// to the full validator. Messages that pass skip the general validator's per-node virtual calls
// and allocations; the rare message that fails gets the full validator's verdict and wording.
#include <boost/json/value.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ocpp {

class QuickSchema {
 public:
  // Compiles a prepared schema document; nullptr when it uses a keyword this check lacks.
  static std::unique_ptr<QuickSchema> compile(const boost::json::value& schema);

  // True only when `v` certainly satisfies the schema.
  bool accepts(const boost::json::value& v) const;

  ~QuickSchema();
  QuickSchema(const QuickSchema&) = delete;
  QuickSchema& operator=(const QuickSchema&) = delete;

 private:
  QuickSchema();
  struct Node;
  const Node* root_ = nullptr;
  std::deque<Node> nodes_;

  friend struct QuickSchemaBuilder;
};

}  // namespace ocpp
