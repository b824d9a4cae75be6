#pragma once
// What the generated message types (ocpp/message_types.hpp) are read and written with. Most code
// includes ocpp/messages.hpp instead, which adds the types themselves and the convenience forms.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "ocpp/schema_registry.hpp"

namespace ocpp::messages {

// Which of an action's compiled schemas a reading judges by, as ActionSchemas names them:
//   wire:     camelCase keys, as messages travel; date-times are texts the handler judges.
//   received: the same rules under snake_case keys (a payload read by read_frame_snake).
//   snake:    snake_case keys with date-times checked: payloads the system builds itself.
//   tolerant: as wire, and a sampled value's enumeration field may hold a text outside its
//             enumeration, kept in UnlistedTexts (what a tolerant session has forgiven).
enum class Form { wire, received, snake, tolerant };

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

// The texts a tolerant reading kept for enumeration fields whose value is none of the
// enumeration's (by the field's snake_case name); the field itself stays unset. Not part of a
// message's value, like FieldOrder.
class UnlistedTexts {
 public:
  void set(std::string_view field, std::string_view text) { texts_.emplace_back(field, std::string(text)); }
  const std::string* find(std::string_view field) const {
    for (const auto& [f, t] : texts_)
      if (f == field) return &t;
    return nullptr;
  }
  bool empty() const { return texts_.empty(); }
  friend bool operator==(const UnlistedTexts&, const UnlistedTexts&) { return true; }

 private:
  std::vector<std::pair<std::string_view, std::string>> texts_;
};

// The order a received object listed its fields in (their rows in the schema's order), kept so
// that what is written from a received message (the history records, the debug lines) lists the
// fields as the charge point sent them, as it always has. Empty for a message built here, which is
// written in the schema's order. Not part of a message's value: messages with the same fields are
// equal whatever order they came in.
class FieldOrder {
 public:
  void add(int field) {
    if (size_ < kMax) rows_[size_++] = static_cast<std::uint8_t>(field);
  }
  std::span<const std::uint8_t> rows() const { return {rows_.data(), size_}; }
  void clear() { size_ = 0; }
  friend bool operator==(const FieldOrder&, const FieldOrder&) { return true; }

 private:
  // More than any object of OCPP 1.6 has; fields past it are written after, in the schema's order.
  static constexpr std::size_t kMax = 15;
  std::array<std::uint8_t, kMax> rows_{};
  std::uint8_t size_ = 0;
};

// Calls `field(row)` once for each of an object's `count` fields: first in `order`, then the rest
// in the schema's order.
template <class Field>
void in_order(const FieldOrder& order, int count, Field&& field) {
  std::uint32_t done = 0;
  for (const int row : order.rows()) {
    done |= std::uint32_t{1} << row;
    field(row);
  }
  for (int row = 0; row < count; ++row)
    if (!(done & (std::uint32_t{1} << row))) field(row);
}

// For each request and confirmation type: `Action` (its action's entry: name, Request,
// Confirmation) and `is_request`.
template <class Message>
struct MessageTraits;

}  // namespace ocpp::messages
