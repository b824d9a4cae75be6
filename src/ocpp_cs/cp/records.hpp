#pragma once
// The typed messages as the history records and debug lines show them: a request's fields under
// snake_case keys, an enumeration member by the name the records have always given its type.
#include <boost/describe/members.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

template <class T>
TextValue record_object(const T& object);

namespace records_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
TextValue record_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? record_value(*v) : TextValue(nullptr);
  } else if constexpr (is_vector<T>::value) {
    TextList items;
    for (const auto& item : v) items.push_back(record_value(item));
    return TextValue(std::move(items));
  } else if constexpr (std::is_enum_v<T>) {
    return TextValue(std::string(ocpp::messages::wire_text(v)));
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    return record_object(v);
  } else {
    return TextValue(v);
  }
}
}  // namespace records_detail

// An object of the message layer as the records write one the service sent: Kind(field=value, ...),
// its required fields first and then its optional ones, each in the schema's order, an unset one
// as None, an enumeration member as its text.
template <class T>
TextValue record_object(const T& object) {
  TextObject out{std::string(T::type_name), {}};
  for (const bool optional : {false, true})
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
      using Field = std::remove_cvref_t<decltype(object.*member.pointer)>;
      if (records_detail::is_optional<Field>::value == optional)
        out.fields.emplace_back(member.name, records_detail::record_value(object.*member.pointer));
    });
  return TextValue(std::move(out));
}

// <RegistrationStatus.accepted: 'Accepted'>
template <class Enum>
TextEnum record_enum(std::string enum_name, Enum value) {
  const std::string_view text = ocpp::messages::wire_text(value);
  return TextEnum{std::move(enum_name), ocpp::camel_to_snake(text), std::string(text)};
}

}  // namespace ocpp_cs
