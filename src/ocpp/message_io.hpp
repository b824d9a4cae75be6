#pragma once
// What the generated message types (ocpp/message_types.hpp) are read and written with. Most code
// includes ocpp/messages.hpp instead, which adds the types themselves and the convenience forms.
#include <cstdint>
#include <string_view>

#include "ocpp/schema_registry.hpp"

namespace ocpp::messages {

// Which of an action's compiled schemas a reading judges by, as ActionSchemas names them:
//   wire:     camelCase keys, as messages travel; date-times are texts the handler judges.
//   received: the same rules under snake_case keys (a payload read by read_frame_snake).
//   snake:    snake_case keys with date-times checked: payloads the system builds itself.
enum class Form { wire, received, snake };

// The key naming a payload is written with: camelCase for frames, snake_case for the history
// records and everything else that carries a payload as the handlers see it.
enum class Keys { camel, snake };

// A field's two names.
struct FieldName {
  std::string_view camel;
  std::string_view snake;
};

// Receives a message as it is written, in order: fields in the schema's property order, absent
// optional fields left out. ocpp/messages.hpp has the sinks for JSON text and for a JSON value.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void key(const FieldName& name) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void text(std::string_view s) = 0;
  virtual void integer(std::int64_t i) = 0;
  virtual void number(double d) = 0;
  virtual void boolean(bool b) = 0;
};

// For each request and confirmation type: `Action` (its action's entry: name, Request,
// Confirmation) and `is_request`.
template <class Message>
struct MessageTraits;

}  // namespace ocpp::messages
