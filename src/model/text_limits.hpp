#pragma once
// Upper bounds on the length of text fields. The transaction store keeps some texts in sized
// columns (`emp_id` VARCHAR(10), `external_ref` VARCHAR(40), ...): MariaDB refuses a longer text
// where SQLite keeps it, so a text that would end up there is refused where it enters, when its
// record is read, and its bound is published in the record's schema as `maxLength`. A record
// lists its bounds beside its declaration:
//
//   static constexpr model::TextLimit text_limits[] = {{.name = "emp_id", .max_length = 10}};
//
// Lengths count characters (Unicode code points), as the utf8mb4 columns and `maxLength` do.
#include <boost/describe/bases.hpp>
#include <boost/json/object.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace model {

struct TextLimit {
  std::string_view name;
  std::size_t max_length = 0;
};

namespace detail {

// The bound that a record (or one of its bases) gives for a field.
template <class T>
std::optional<std::size_t> text_limit_of(std::string_view field) {
  std::optional<std::size_t> found;
  if constexpr (requires { T::text_limits; }) {
    for (const auto& l : T::text_limits)
      if (l.name == field) found = l.max_length;
  }
  if (!found) {
    boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto B) {
      if (!found) found = text_limit_of<typename decltype(B)::type>(field);
    });
  }
  return found;
}

template <class F>
const std::string* text_of_field(const F&) { return nullptr; }
inline const std::string* text_of_field(const std::string& s) { return &s; }
inline const std::string* text_of_field(const std::optional<std::string>& s) { return s ? &*s : nullptr; }

// False, with the error noted in the reading context, when a field of record T holds a longer
// text than T allows.
template <class T, class F, class Ctx>
bool within_text_limit(std::string_view field, const F& value, Ctx& c) {
  const auto limit = text_limit_of<T>(field);
  const std::string* text = text_of_field(value);
  if (!limit || !text || ocpp_cs::utf8::length(*text) <= *limit) return true;
  c.fail("string_too_long",
         "String should have at most " + std::to_string(*limit) + (*limit == 1 ? " character" : " characters"));
  return false;
}

// Publishes the bound of a field of record T in the field's schema.
template <class T>
void add_text_limit(std::string_view field, boost::json::object& schema) {
  if (const auto limit = text_limit_of<T>(field)) schema["maxLength"] = static_cast<std::int64_t>(*limit);
}

}  // namespace detail
}  // namespace model
