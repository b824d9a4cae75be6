#pragma once
// UTF-8 as the JSON writers and the charge point id check need it: strict decoding (no overlong
// forms, no surrogates, nothing beyond U+10FFFF) and cuts that keep characters whole.
#include <cstddef>
#include <string>
#include <string_view>

namespace ocpp_cs::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

// The code point starting at s[i]; i moves past it. An ill-formed sequence gives kInvalid and
// i moves past its longest well-formed beginning (at least one byte), so that each ill-formed
// sequence stands for one replacement character, as Unicode recommends.
char32_t decode(std::string_view s, std::size_t& i);

bool is_valid(std::string_view s);

void append(std::string& out, char32_t c);

// At most `max_bytes` of `s`, ending on a character boundary.
std::string_view prefix(std::string_view s, std::size_t max_bytes);

// Characters (code points) of a UTF-8 text, as JSON Schema's `maxLength` and utf8mb4 columns
// count them: every byte but the continuation bytes starts one.
std::size_t length(std::string_view s);
// The first `max_characters` characters of `s` (all of it when it has no more).
std::string_view first_characters(std::string_view s, std::size_t max_characters);

}  // namespace ocpp_cs::utf8
