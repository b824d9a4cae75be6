#pragma once
// The OCPP 1.6 messages (with the security extension) as typed values, generated at build time
// from the published schemas by cmake/generate_messages.js (ocpp/message_types.hpp in the build
// folder):
//   - one struct per request (<Action>Request) and confirmation (<Action>Confirmation), nested
//     objects as structs, enumerations as enum classes (wire_text / from_wire_text give their
//     texts); field names are the snake_case forms of the wire names, in the schema's order.
//     Optional fields are std::optional, lists std::vector, integers std::int32_t, numbers
//     double, date-times their text as received (the wire form does not judge them, and the
//     handlers answer an odd one themselves). Every struct and enum is described with
//     Boost.Describe.
//   - one entry per action (messages::BootNotification: name, Request, Confirmation), all of
//     them in messages::Actions, and MessageTraits<Message> for the way back.
//
// Reading: read(payload, out, form) takes a parsed payload into its type while checking the
// schema's rules, and gives nullopt, or what is wrong with it exactly as SchemaRegistry::check
// words it (code and description) for the same payload and form. The typed reading alone decides
// that a payload is valid; only a refused one goes to the general validator for its wording.
//
// Writing: write(sink, message) in the schema's field order, absent optional fields left out; a
// message read from a payload lists its fields as the payload did (FieldOrder, message_io.hpp);
// to_json_text / to_json_object below give the text (camelCase keys, for frames) or the value
// (snake_case keys, as the history records and the handlers carry payloads).
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "ocpp/message_io.hpp"
#include "ocpp/message_types.hpp"

namespace ocpp::messages {

// Compact JSON text, written as the frame writers write payloads: texts as UTF-8, fractions
// with a decimal point (16.0), numbers JSON cannot hold (NaN, infinities) as null.
class TextSink final : public JsonSink {
 public:
  TextSink(std::string& out, Keys keys) : out_(out), keys_(keys) {}
  void begin_object() override;
  void end_object() override;
  void key(const FieldName& name) override;
  void begin_array() override;
  void end_array() override;
  void text(std::string_view s) override;
  void integer(std::int64_t i) override;
  void number(double d) override;
  void boolean(bool b) override;

 private:
  void separate();
  std::string& out_;
  Keys keys_;
  bool first_ = true;  // nothing written yet in the object or array being written
};

// A JSON value, its objects' fields in the order write gives them.
class ValueSink final : public JsonSink {
 public:
  explicit ValueSink(Keys keys, boost::json::storage_ptr sp = {});
  void begin_object() override;
  void end_object() override;
  void key(const FieldName& name) override;
  void begin_array() override;
  void end_array() override;
  void text(std::string_view s) override;
  void integer(std::int64_t i) override;
  void number(double d) override;
  void boolean(bool b) override;
  // The value written; the sink is empty afterwards.
  boost::json::value release();

 private:
  void counted();
  Keys keys_;
  boost::json::value_stack stack_;
  struct Open {
    std::size_t size;  // members or items so far
    bool object;
  };
  std::vector<Open> open_;
};

template <class Message>
void append_json_text(std::string& out, const Message& message, Keys keys = Keys::camel) {
  TextSink sink(out, keys);
  write(sink, message);
}

template <class Message>
std::string to_json_text(const Message& message, Keys keys = Keys::camel) {
  std::string out;
  append_json_text(out, message, keys);
  return out;
}

template <class Message>
boost::json::object to_json_object(const Message& message, Keys keys = Keys::snake,
                                   boost::json::storage_ptr sp = {}) {
  ValueSink sink(keys, std::move(sp));
  write(sink, message);
  return std::move(sink.release().as_object());
}

// The compiled schema that judges an action's request or confirmation in a form.
const CompiledSchema& schema_of(const ActionSchemas& action, bool request, Form form);

}  // namespace ocpp::messages
