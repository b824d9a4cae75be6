#pragma once
// The typed messages as the history records and debug lines show them: a request's fields under
// snake_case keys, an enumeration member by the name the records have always given its type.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/text_form.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/naming.hpp"

namespace ocpp_cs {

template <class Message>
TextValue record_of(const Message& message) {
  return TextValue(boost::json::value(ocpp::messages::to_json_object(message)));
}

// The message's fields but `left_out`, in the order the charge point listed them (which
// json::object::erase would not keep: it moves the last member into the gap).
template <class Message>
boost::json::object fields_except(const Message& message, std::initializer_list<std::string_view> left_out) {
  boost::json::object rest;
  for (auto& kv : ocpp::messages::to_json_object(message))
    if (std::find(left_out.begin(), left_out.end(), kv.key()) == left_out.end())
      rest.emplace(kv.key(), std::move(kv.value()));
  return rest;
}

template <class Message>
std::string text_of(const Message& message) {
  return text_form(record_of(message));
}

// <RegistrationStatus.accepted: 'Accepted'>
template <class Enum>
TextEnum record_enum(std::string enum_name, Enum value) {
  const std::string_view text = ocpp::messages::wire_text(value);
  return TextEnum{std::move(enum_name), ocpp::camel_to_snake(text), std::string(text)};
}

}  // namespace ocpp_cs
