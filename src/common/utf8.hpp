// Reading UTF-8 one character at a time: for the names in result records and the text of
// the coverage map, which must stay well-formed JSON and XML whatever bytes they are handed.
#pragma once

#include <cstddef>
#include <string_view>

namespace dmcheck {

struct utf8_character {
  char32_t code;
  std::size_t length;  // bytes; 0 when the bytes at that place are no UTF-8 character
};

// The character that starts at text[at] (at < text.size()). Overlong forms, surrogates,
// values past U+10FFFF and sequences cut short are none.
utf8_character utf8_at(std::string_view text, std::size_t at);

}  // namespace dmcheck
