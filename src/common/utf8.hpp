// UTF-8 one character at a time: read for the names in result records and the text of the
// coverage map, which must stay well-formed JSON and XML whatever bytes they are handed, and
// written for the \u escapes of the JSON they read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dmcheck {

struct utf8_character {
  char32_t code;
  std::size_t length;  // bytes; 0 when the bytes at that place are no UTF-8 character
};

// The character that starts at text[at] (at < text.size()). Overlong forms, surrogates,
// values past U+10FFFF and sequences cut short are none.
utf8_character utf8_at(std::string_view text, std::size_t at);

// The UTF-8 bytes of code (at most U+10FFFF) onto out: 1 to 4 bytes, the shortest form.
void append_utf8(std::string& out, char32_t code);

}  // namespace dmcheck
